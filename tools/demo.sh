#!/usr/bin/env bash
# Builds the extension into ${QUORVEL_BUILD:-build}/venv and runs the demo.
# Arguments go to examples/demo.py (--help lists them).
set -euo pipefail
if [[ -z ${PY314:-} ]]; then
  exec bash "$(dirname "$0")/py314.sh" bash tools/demo.sh "$@"
fi
b=${QUORVEL_BUILD:-build}
[[ -x $b/venv/bin/python ]] || "$PY314" -m venv --system-site-packages $b/venv
$b/venv/bin/python -m pip install --quiet --no-build-isolation --no-deps \
  -C build-dir=$b/wheel -C cmake.define.QUORVEL_WERROR=ON .
exec $b/venv/bin/python examples/demo.py "$@"

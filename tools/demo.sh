#!/usr/bin/env bash
# Builds the extension into ${QUORVEL_BUILD:-build}/venv and runs the demo.
# Arguments go to examples/demo.py (--help lists them).
set -euo pipefail
if [[ -z ${PY314:-} ]]; then
  exec bash "$(dirname "$0")/py314.sh" bash tools/demo.sh "$@"
fi
b=${QUORVEL_BUILD:-build}
. tools/lib.sh
say_interpreter demo
install_extension "$b"
exec "$b/venv/bin/python" examples/demo.py "$@"

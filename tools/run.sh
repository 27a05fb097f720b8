#!/usr/bin/env bash
# Runs Python with the extension installed and examples/ importable (the
# executor, pipeline and wait group that README presents as the way to use
# the classes): `tools/run.sh script.py args...`, `tools/run.sh -c CODE`,
# `tools/run.sh -m mypy FILE`, or a REPL with no arguments.  Paths are taken
# from the directory the command was typed in.  In the build root only the
# checkout is visible, so that directory and the files named must lie in it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -z ${PY314:-} ]]; then
  exec bash "$here/tools/py314.sh" bash tools/run.sh --from "$PWD" "$@"
fi

from=$PWD
if [[ ${1:-} == --from ]]; then
  from=$2
  shift 2
fi
if [[ ${QUORVEL_IN_ROOT:-0} == 1 && $from/ != "$here"/* ]]; then
  echo "run: $from is outside the checkout $here, and the build root sees only the checkout;" \
    "run this from inside the checkout, with your files in it" >&2
  exit 2
fi

b=${QUORVEL_BUILD:-build}
[[ $b == /* ]] || b=$here/$b
cd "$here"
. tools/lib.sh
# stderr: what the script prints is its own.
say_interpreter run >&2
install_extension "$b"
cd "$from"
# MYPYPATH as well: mypy finds the examples' types through it.
export PYTHONPATH=$here/examples${PYTHONPATH:+:$PYTHONPATH}
export MYPYPATH=$here/examples${MYPYPATH:+:$MYPYPATH}
exec "$b/venv/bin/python" "$@"

#!/usr/bin/env bash
# Makes the sdist, and the wheel from it, in dist/ with `python -m build`.
# Both come from a copy of the files git tracks, as they are in the working
# tree, so nothing untracked gets in.  Needs git; the build itself runs in
# the 3.14 toolchain (see py314.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
stage=${QUORVEL_BUILD:-build}/dist-src
if [[ -z ${PY314:-} ]]; then
  rm -rf "$stage"
  mkdir -p "$stage"
  git ls-files -z | xargs -0 cp --parents -t "$stage"
  exec bash tools/py314.sh bash tools/dist.sh
fi
# -P: the checkout's build/ folder must not pass for the build package.
if ! "$PY314" -P -c "import build" 2>/dev/null; then
  echo "dist: $PY314 lacks the 'build' package; install it" \
    "(Debian: apt-get install python3-build; in a venv: python -m pip install build)" >&2
  exit 1
fi
isolation=()
"$PY314" -c "import scikit_build_core" 2>/dev/null && isolation=(--no-isolation)
log=${QUORVEL_BUILD:-build}/dist.log
echo "dist: making the sdist, then the wheel from it (seconds to a minute); log: $log" >&2
if ! "$PY314" -P -m build "${isolation[@]}" --outdir dist "$stage" >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "dist: python -m build failed; the full log is in $log" >&2
  exit 1
fi
grep '^Successfully built' "$log" | sed 's|^|dist: |; s|$| (in dist/)|'
# The wheel's extension is checked like the installed one in checks.sh.
if command -v objdump >/dev/null; then
  wheel=$(sed -n 's/^Successfully built .* and \(.*\.whl\)$/\1/p' "$log")
  unpacked=${QUORVEL_BUILD:-build}/dist-wheel
  rm -rf "$unpacked"
  "$PY314" -m zipfile -e "dist/$wheel" "$unpacked"
  bash tools/abi_check.sh "$unpacked"/quorvel/_quorvel_core.*.so
else
  echo "dist: skipped the check of the wheel's symbol versions: objdump (binutils) not found"
fi

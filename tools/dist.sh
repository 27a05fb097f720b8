#!/usr/bin/env bash
# Makes the sdist, and the wheel from it, in dist/ with `python -m build`;
# where the interpreter lacks the build package, the wheel alone with
# `pip wheel`.  Both come from a copy of the files git tracks, as they are in
# the working tree, so nothing untracked gets in.  The wheel is then checked
# by auditwheel and given the manylinux tag it meets, and its extension's
# symbol versions are checked against Debian 12's.  Needs git; the build
# itself runs in the 3.14 toolchain (see py314.sh).
#
#   bash tools/dist.sh                 the sdist and the wheel
#   bash tools/dist.sh --tag WHEEL...  only the tag and the checks, for wheels
#                                      built elsewhere (a free-threaded
#                                      interpreter's cp314t wheel, say);
#                                      they must lie inside the checkout
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
b=${QUORVEL_BUILD:-build}
stage=$b/dist-src
out=${QUORVEL_DIST:-dist}
log=$b/dist.log
args=("$@")
tag_only=0
if [[ ${1:-} == --tag ]]; then
  tag_only=1
  shift
  (($# > 0)) || { echo "usage: bash tools/dist.sh [--tag WHEEL...]" >&2; exit 2; }
elif (($# > 0)); then
  echo "usage: bash tools/dist.sh [--tag WHEEL...]" >&2
  exit 2
fi
if [[ -z ${PY314:-} ]]; then
  if ((!tag_only)); then
    rm -rf "$stage"
    mkdir -p "$stage"
    git ls-files -z | xargs -0 cp --parents -t "$stage"
  fi
  exec bash tools/py314.sh bash tools/dist.sh "${args[@]}"
fi

# The wheel $1 (a path) checked by auditwheel and retagged in place with the
# manylinux tag it meets; prints the path of the wheel that results.
tag_wheel() {
  local wheel=$1 tagged=$b/dist-tagged
  if ! command -v auditwheel >/dev/null; then
    echo "dist: left $wheel tagged linux_x86_64, which no package index accepts: auditwheel not found" \
      "(Debian: apt-get install python3-auditwheel patchelf)" >&2
    echo "$wheel"
    return 0
  fi
  rm -rf "$tagged"
  if ! auditwheel repair --wheel-dir "$tagged" "$wheel" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "dist: auditwheel found $wheel fit for no manylinux tag; the full log is in $log" >&2
    return 1
  fi
  local fixed
  fixed=$(ls "$tagged"/*.whl)
  mv "$fixed" "$(dirname "$wheel")/"
  [[ $(basename "$fixed") == "$(basename "$wheel")" ]] || rm "$wheel"
  echo "dist: auditwheel: $(basename "$wheel") meets $(basename "$fixed" .whl | sed 's/.*-//')" >&2
  echo "$(dirname "$wheel")/$(basename "$fixed")"
}

# The wheel's extension is checked like the installed one in checks.sh.
check_symbols() {
  local wheel=$1 unpacked=$b/dist-wheel
  if ! command -v objdump >/dev/null; then
    echo "dist: skipped the check of the wheel's symbol versions: objdump not found" \
      "(Debian: apt-get install binutils)" >&2
    return 0
  fi
  rm -rf "$unpacked"
  "$PY314" -m zipfile -e "$wheel" "$unpacked"
  bash tools/abi_check.sh "$unpacked"/quorvel/_quorvel_core.*.so
}

mkdir -p "$b"
: >"$log"
if ((tag_only)); then
  for wheel in "$@"; do
    tagged=$(tag_wheel "$wheel")
    check_symbols "$tagged"
  done
  exit 0
fi

mkdir -p "$out"
if "$PY314" -P -c "import scikit_build_core" 2>/dev/null; then
  isolation=(--no-isolation) pip_isolation=(--no-build-isolation)
else
  isolation=() pip_isolation=()
fi
# -P: the checkout's build/ folder must not pass for the build package.
if "$PY314" -P -c "import build" 2>/dev/null; then
  echo "dist: making the sdist, then the wheel from it (seconds to a minute); log: $log" >&2
  if ! "$PY314" -P -m build "${isolation[@]}" --outdir "$out" "$stage" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "dist: python -m build failed; the full log is in $log" >&2
    exit 1
  fi
  grep '^Successfully built' "$log" | sed "s|^|dist: |; s|\$| (in $out/)|" >&2
  wheel=$out/$(sed -n 's/^Successfully built .* and \(.*\.whl\)$/\1/p' "$log")
elif "$PY314" -P -m pip --version >/dev/null 2>&1; then
  echo "dist: $PY314 lacks the 'build' package (Debian: python3-build; in a venv:" \
    "python -m pip install build), so no sdist: making the wheel alone with" \
    "pip wheel --no-deps${pip_isolation:+ ${pip_isolation[*]}}; log: $log" >&2
  if ! "$PY314" -P -m pip wheel "${pip_isolation[@]}" --no-deps --wheel-dir "$out" "$stage" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "dist: pip wheel failed; the full log is in $log" >&2
    exit 1
  fi
  wheel=$out/$(sed -n 's/^ *Created wheel for .*: filename=\([^ ]*\.whl\) .*/\1/p' "$log" | tail -n 1)
  echo "dist: built $(basename "$wheel") (in $out/)" >&2
else
  echo "dist: $PY314 lacks the 'build' package and pip; install one" \
    "(Debian: apt-get install python3-build, or python3-pip; in a venv: python -m ensurepip)" >&2
  exit 1
fi
tagged=$(tag_wheel "$wheel")
check_symbols "$tagged"

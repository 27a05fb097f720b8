#!/usr/bin/env bash
# Runs inside the 3.14 toolchain (see py314.sh), from the checkout's root.
set -euo pipefail
: "${PY314:?run through tools/py314.sh}"
jobs=$(nproc)
b=${QUORVEL_BUILD:-build}  # one build tree per concurrent user of the checkout
step() { printf '\n== %s\n' "$*"; }

step "extension: pip install into $b/venv (warnings are errors)"
[[ -x $b/venv/bin/python ]] || "$PY314" -m venv --system-site-packages $b/venv
$b/venv/bin/python -m pip install --quiet --no-build-isolation --no-deps \
  -C build-dir=$b/wheel -C cmake.define.QUORVEL_WERROR=ON .

step "python tests"
$b/venv/bin/python -m pytest -q -p no:cacheprovider tests

step "native tests under ThreadSanitizer"
cmake -S . -B $b/tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_EXTENSION=OFF -DQUORVEL_NATIVE_TESTS=ON -DQUORVEL_SANITIZE=thread -DQUORVEL_WERROR=ON >/dev/null
cmake --build $b/tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir $b/tsan --output-on-failure -j "$jobs"

step "all checks passed"

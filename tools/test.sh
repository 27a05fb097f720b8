#!/usr/bin/env bash
# The test command: the native tests built with the host's own g++ (on
# Debian 12 an older compiler than any in the build root), beside every check
# of checks.sh.  Needs CPython 3.14 with headers (QUORVEL_PYTHON names one),
# or root to make a build root once and to enter it.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# != 0)); then
  echo "usage: bash tools/test.sh (it takes no arguments; QUORVEL_PYTHON, QUORVEL_BUILD and QUORVEL_SOAK_ITEMS are read from the environment)" >&2
  exit 2
fi
. tools/lib.sh
b=${QUORVEL_BUILD:-build}

# The toolchain first, so that a refusal (no Python 3.14, not root) comes
# before anything is built; this prints the first line, the interpreter.
probe=$(bash tools/py314.sh bash -c '. tools/lib.sh && say_interpreter test && echo "${QUORVEL_IN_ROOT:-0}"')
echo "${probe%$'\n'*}"

host_native() {
  step "native tests with the host's g++ (warnings are errors)"
  # Without GoogleTest (Debian: libgtest-dev) test_native_tests says it skipped.
  if have g++ && have cmake; then
    run_native_tests "$b/host-native" -DCMAKE_CXX_COMPILER=g++
  fi
}

# Checks run on the host use its g++ anyway.  In the build root's case the
# host's step runs here while the checks run there, and checks.sh prints its
# output: its files lie in the checkout, which the root sees.
if [[ ${probe##*$'\n'} == 1 ]]; then
  export QUORVEL_HOST_STEP=$PWD/$b/host-native/step
  [[ $b != /* ]] || QUORVEL_HOST_STEP=$b/host-native/step
  mkdir -p "$b/host-native"
  rm -f "$QUORVEL_HOST_STEP".*
  start_job host_native "$QUORVEL_HOST_STEP"
fi

status=0
bash tools/py314.sh bash tools/checks.sh || status=$?
wait
exit "$status"

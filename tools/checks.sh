#!/usr/bin/env bash
# Every check of the test command.  Runs inside the 3.14 toolchain (see
# py314.sh) from the checkout's root.  QUORVEL_BUILD picks the build tree, so
# that several checkouts' users can work side by side.
set -euo pipefail
: "${PY314:?run through tools/py314.sh}"
b=${QUORVEL_BUILD:-build}
. tools/lib.sh

# Builds the extension with CMake into $1 for the interpreter $2 and lays it
# out as an importable quorvel/ folder under $1/site.
build_extension() {
  local dir=$1 python=$2
  shift 2
  quietly "$dir/configure.log" cmake -S . -B "$dir" "${cmake_generator[@]}" -DPython_EXECUTABLE="$python" \
    -DQUORVEL_WERROR=ON "$@"
  quietly "$dir/build.log" cmake --build "$dir" -j "$jobs"
  mkdir -p "$dir/site/quorvel"
  cp "$dir"/_quorvel_core.cpython-*.so "$dir/site/quorvel/"
}

# Each function is one check or a chain of checks that share a build; the
# test command runs them side by side (see the end), and they print as if
# they had run one after the other.

# test.sh builds and runs the native tests with the host's g++ on the host
# while these run in the build root; its output, once it has finished.
host_native() {
  local status=0
  job_status "$QUORVEL_HOST_STEP" || status=$?
  cat "$QUORVEL_HOST_STEP.out"
  return "$status"
}

layout() {
  step "C++ layout: every source follows .clang-format"
  # Versions lay some constructs out differently: the tree follows clang-format
  # 21, the build root's, and another version's verdict would say nothing.
  if have clang-format; then
    local version
    version=$(clang-format --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n 1)
    if [[ ${version%%.*} == 21 ]]; then
      clang-format --dry-run --Werror $(find src benchmarks -name '*.cpp' -o -name '*.hpp' | sort)
    else
      echo "skipped: clang-format $version, not 21, whose layout the tree follows"
    fi
  fi
}

installed() {
  step "extension: pip install into $b/venv (warnings are errors)"
  install_extension "$b"

  step "extension: needs no C or C++ runtime newer than Debian 12's"
  if have objdump; then
    bash tools/abi_check.sh "$("$b/venv/bin/python" -c 'from quorvel import _quorvel_core as c; print(c.__file__)')"
  fi

  step "python tests"
  QUORVEL_SOAK_ITEMS=${QUORVEL_SOAK_ITEMS:-1000000} "$b/venv/bin/python" -m pytest -q -p no:cacheprovider tests
}

# The native tests, each build run as soon as it is made, side by side with
# the other checks: their stress tests run a count of rounds
# (sync/test_rounds.hpp), which other work on the same CPUs slows but does
# not cut short.
native_gcc() {
  step "native tests with g++ (warnings are errors)"
  run_native_tests "$b/native-gcc" -DCMAKE_CXX_COMPILER=g++
}

native_tsan() {
  step "native cores under ThreadSanitizer"
  have clang++ || return 0
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_native_tests "$b/tsan" \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=thread
}

native_asan() {
  step "native cores under AddressSanitizer and UBSan (use after free, leaks)"
  have clang++ || return 0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    run_native_tests "$b/asan-native" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_SANITIZE=address,undefined
}

model() {
  step "the lock-free channel's protocol, model-checked by SPIN (every planted fault must be caught)"
  if have spin && have cc; then
    bash tools/model_check.sh 4
  else
    echo "  (Debian: apt-get install spin gcc; the model is src/channel/segment_channel.pml)"
  fi
}

relacy() {
  after native_gcc
  step "the lock-free channel's own code under relacy (schedules and the C++ memory model's weak behaviours; every planted fault must be caught)"
  if have relacy "$b/native-gcc/lock_free_channel_relacy"; then
    "$b/native-gcc/lock_free_channel_relacy"
  fi
}

real_locks() {
  step "python tests against the extension built with real locks and atomic counters (what a build without the GIL runs)"
  build_extension "$b/real-locks" "$PY314" -DQUORVEL_REAL_LOCKS=ON
  PYTHONPATH="$b/real-locks/site" "$PY314" -m pytest -q -p no:cacheprovider tests
}

debug() {
  step "python tests on the debug interpreter (reference and block accounting)"
  if have python3.14d; then
    build_extension "$b/debug" "$(command -v python3.14d)" -DCMAKE_BUILD_TYPE=Debug
    PYTHONPATH="$b/debug/site" python3.14d -m pytest -q -p no:cacheprovider tests
  fi
}

asan() {
  step "python tests against the extension built with AddressSanitizer and UBSan"
  if "$PY314" -c 'import sys, sysconfig; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))'; then
    echo "skipped: a free-threaded interpreter does not take PYTHONMALLOC=malloc, which shows the" \
      "sanitizer every object allocation"
  elif have clang++; then
    build_extension "$b/asan" "$PY314" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUORVEL_SANITIZE=address,undefined -DCMAKE_SHARED_LINKER_FLAGS=-shared-libasan
    # The interpreter is not instrumented: the runtime is preloaded, and
    # PYTHONMALLOC=malloc lets the sanitizer see every object allocation.
    # Reports go to files: pytest's capture would swallow them with the process.
    rm -rf "$b/asan/reports" && mkdir -p "$b/asan/reports"
    local status=0
    QUORVEL_SANITIZE=address PYTHONMALLOC=malloc \
      LD_PRELOAD="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)" \
      ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$b/asan/reports/asan" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$b/asan/reports/ubsan" \
      PYTHONPATH="$b/asan/site" "$PY314" -m pytest -q -p no:cacheprovider tests || status=$?
    if ((status != 0)) || compgen -G "$b/asan/reports/*" >/dev/null; then
      cat "$b"/asan/reports/* 2>/dev/null || true
      return 1
    fi
  fi
}

benchmarks() {
  # The venv and the real-lock build are those of the checks above.
  after installed
  after real_locks
  step "benchmarks at a tiny size (they must run; their figures are not checked)"
  QUORVEL_INSTALLED_INTO=$b bash tools/bench.sh --quick
}

# The slowest first, and one more at a time than there are CPUs: the Python
# suites wait on threads and sleeps for much of their time.
# (Not in a condition: bash would ignore set -e inside the jobs.)
set +e
side_by_side "$b/checks" $((jobs + 1)) layout debug asan installed real_locks native_tsan native_asan \
  native_gcc relacy model benchmarks
status=$?
set -e
# Then the host's native tests, which ran beside all of these.
if [[ -n ${QUORVEL_HOST_STEP:-} ]]; then
  host_native || status=1
fi
((status == 0)) || exit 1

step "all checks passed"

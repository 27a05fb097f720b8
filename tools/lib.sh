# Helpers for the project's scripts, which source this file from the
# checkout's root.  install_extension needs the 3.14 toolchain (py314.sh).

jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

# Where each tool that a check may lack comes from, for the line that says
# the check was skipped.
declare -A install_hint=(
  [g++]="apt-get install g++"
  [cmake]="apt-get install cmake"
  [clang++]="apt-get install clang libclang-rt-dev"
  [python3.14d]="apt-get install python3.14-dbg"
  [objdump]="apt-get install binutils"
  [GoogleTest]="apt-get install libgtest-dev"
  ["Google Benchmark"]="apt-get install libbenchmark-dev"
  [clang-format]="apt-get install clang-format"
)

# Whether a tool is at hand.  Inside the build root every tool is there and
# every check must run; elsewhere a check whose tool is missing is skipped,
# in one line that says how to get the tool.  `have TOOL` looks on the PATH;
# `have LIBRARY FILE`, for a library that CMake looks for, whether the build
# made FILE.
have() {
  if (($# == 2)); then [[ -x $2 ]]; else command -v "$1" >/dev/null; fi && return 0
  if [[ ${QUORVEL_IN_ROOT:-0} == 1 ]]; then
    echo "$1 is missing from the build root" >&2
    exit 1
  fi
  echo "skipped: $1 not found${install_hint[$1]:+ (Debian: ${install_hint[$1]})}"
  return 1
}

# Runs a command with its output in the file $1, shown only if it fails: a
# build that passes prints nothing, and CMake's notes on a missing library
# give way to have's one line.
quietly() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "failed: $*; its output is above and in $log" >&2
    return 1
  fi
}

# CMake's generator: Ninja where there is one.
cmake_generator=()
command -v ninja >/dev/null && cmake_generator=(-G Ninja)

# Builds the native tests into "$1" with warnings as errors (further
# arguments go to CMake) and runs them; logs in "$1".
run_native_tests() {
  local dir=$1
  shift
  quietly "$dir/configure.log" cmake -S . -B "$dir" "${cmake_generator[@]}" -DQUORVEL_EXTENSION=OFF \
    -DQUORVEL_NATIVE_TESTS=ON -DQUORVEL_WERROR=ON "$@"
  quietly "$dir/build.log" cmake --build "$dir" -j "$jobs"
  have GoogleTest "$dir/native_tests" || return 0
  # Every test's own line only when one fails; otherwise ctest's summary.
  quietly "$dir/ctest.log" ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  grep -E '^[0-9]+% tests passed' "$dir/ctest.log"
}

# Installs the extension with pip, warnings as errors, into "$1"/venv (made on
# first use; it sees the toolchain's pytest, hypothesis and mypy).  Without a
# scikit-build-core at hand, pip fetches it into an isolated build as usual.
# A script run by another that has installed into the same tree skips it.
install_extension() {
  local b=$1 isolation=()
  [[ ${QUORVEL_INSTALLED_INTO:-} == "$b" ]] && return 0
  if [[ ! -x $b/venv/bin/python ]]; then
    echo "first run: building the extension into $b/venv (under a minute)" >&2
    "$PY314" -m venv --system-site-packages "$b/venv"
  fi
  "$b/venv/bin/python" -c "import scikit_build_core" 2>/dev/null && isolation=(--no-build-isolation)
  "$b/venv/bin/python" -m pip install --quiet "${isolation[@]}" --no-deps \
    -C build-dir="$b/wheel" -C cmake.define.QUORVEL_WERROR=ON .
  export QUORVEL_INSTALLED_INTO=$b
}

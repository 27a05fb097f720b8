# Helpers for the project's scripts, which source this file from the
# checkout's root.  install_extension needs the 3.14 toolchain (py314.sh).

jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

# Whether a tool is at hand.  Inside the build root every tool is there and
# every check must run; elsewhere a check whose tool is missing is skipped.
# `have TOOL` looks on the PATH; `have LIBRARY FILE`, for a library that
# CMake looks for, whether the build made FILE.
have() {
  if (($# == 2)); then [[ -x $2 ]]; else command -v "$1" >/dev/null; fi && return 0
  if [[ ${QUORVEL_IN_ROOT:-0} == 1 ]]; then
    echo "$1 is missing from the build root" >&2
    exit 1
  fi
  echo "skipped: $1 not found"
  return 1
}

# CMake's generator: Ninja where there is one.
cmake_generator=()
command -v ninja >/dev/null && cmake_generator=(-G Ninja)

# Builds the native tests into "$1" with warnings as errors (further
# arguments go to CMake) and runs them.
run_native_tests() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "${cmake_generator[@]}" -DQUORVEL_EXTENSION=OFF -DQUORVEL_NATIVE_TESTS=ON \
    -DQUORVEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  have GoogleTest "$dir/native_tests" || return 0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# Installs the extension with pip, warnings as errors, into "$1"/venv (made on
# first use; it sees the toolchain's pytest, hypothesis and mypy).  Without a
# scikit-build-core at hand, pip fetches it into an isolated build as usual.
# A script run by another that has installed into the same tree skips it.
install_extension() {
  local b=$1 isolation=()
  [[ ${QUORVEL_INSTALLED_INTO:-} == "$b" ]] && return 0
  [[ -x $b/venv/bin/python ]] || "$PY314" -m venv --system-site-packages "$b/venv"
  "$b/venv/bin/python" -c "import scikit_build_core" 2>/dev/null && isolation=(--no-build-isolation)
  "$b/venv/bin/python" -m pip install --quiet "${isolation[@]}" --no-deps \
    -C build-dir="$b/wheel" -C cmake.define.QUORVEL_WERROR=ON .
  export QUORVEL_INSTALLED_INTO=$b
}

# Sourced by the project's scripts inside the 3.14 toolchain.

# CMake's generator: Ninja where there is one.
cmake_generator=()
command -v ninja >/dev/null && cmake_generator=(-G Ninja)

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

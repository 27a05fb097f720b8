# Sourced by the project's scripts inside the 3.14 toolchain: installs the
# extension with pip, warnings as errors, into "$1"/venv (made on first use;
# it sees the toolchain's pytest, hypothesis and mypy).
install_extension() {
  local b=$1
  [[ -x $b/venv/bin/python ]] || "$PY314" -m venv --system-site-packages "$b/venv"
  "$b/venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps \
    -C build-dir="$b/wheel" -C cmake.define.QUORVEL_WERROR=ON .
}

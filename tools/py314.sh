#!/usr/bin/env bash
# Run a command with a CPython 3.14 toolchain: the interpreter QUORVEL_PYTHON
# names, else the host's python3.14 when it has headers and pytest, otherwise
# a Debian sid root made once and cached outside the checkout.
# Usage: tools/py314.sh COMMAND [ARGS...]
# Inside, PY314 names the interpreter and the working directory is the checkout.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Changing this list changes the cache key, so the root is rebuilt.
packages=(
  python3.14-dev python3.14-dbg python3.14-venv python3-pip
  python3-scikit-build-core python3-build python3-pytest python3-hypothesis python3-mypy
  g++ cmake ninja-build binutils
  clang libclang-rt-dev llvm libgtest-dev libbenchmark-dev
  libpython3.14-testsuite
  spin python3-greenlet python3-auditwheel patchelf clang-format relacy-dev
)

die() { echo "py314: $*" >&2; exit 1; }

host_ok() {
  command -v python3.14 >/dev/null 2>&1 || return 1
  python3.14 - <<'PY' >/dev/null 2>&1
import os, sysconfig, pytest
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY
}

# An interpreter of the user's own (a free-threaded one, say) runs on the
# host, with a build tree of its own unless QUORVEL_BUILD names one.
if [[ -n ${QUORVEL_PYTHON:-} && ${QUORVEL_IN_ROOT:-0} != 1 ]]; then
  given=$QUORVEL_PYTHON
  [[ $given == */* ]] || given=$(command -v "$given") || die "QUORVEL_PYTHON=$QUORVEL_PYTHON: not found on the PATH"
  [[ $given == /* ]] || given=$PWD/$given
  tag=$("$given" - <<'PY' 2>/dev/null
import os, sys, sysconfig
assert sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 14)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print(sys.implementation.cache_tag + sys.abiflags)
PY
) || die "QUORVEL_PYTHON=$QUORVEL_PYTHON is not a CPython 3.14 with its headers (Python.h)"
  command -v cmake >/dev/null || die "QUORVEL_PYTHON is given, but the host has no cmake (Debian: apt-get install cmake)"
  cd "$here"
  export QUORVEL_BUILD=${QUORVEL_BUILD:-build/$tag}
  PY314=$given exec "$@"
fi

if [[ ${QUORVEL_FORCE_ROOT:-0} != 1 ]] && host_ok && command -v cmake >/dev/null; then
  cd "$here"
  PY314=$(command -v python3.14) exec "$@"
fi

if [[ ${QUORVEL_IN_ROOT:-0} == 1 ]]; then
  cd "$here"
  PY314=/usr/bin/python3.14 exec "$@"
fi

[[ $(id -u) == 0 ]] || die "no python3.14 with headers and pytest found. Debian 12 packages no CPython 3.14:" \
  "run this as root, which makes a Debian sid build root that has it (once) and enters it (on every run:" \
  "entering it needs root each time too), or put a CPython 3.14 with its headers, pytest, a C++20 compiler" \
  "and CMake on the PATH (Debian sid: python3.14-dev python3-pytest g++ cmake), or name such an" \
  "interpreter in QUORVEL_PYTHON"

key=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-16)
cache=${QUORVEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-toolchain}
root=$cache/sid-$key
mkdir -p "$cache"

# One builder at a time; a second run waits here and then finds the root ready.
exec 9>"$cache/lock"
if ! flock -n 9; then
  echo "py314: waiting for another run that is making or replacing the build root" >&2
  flock 9
fi
if [[ ! -e $root/.complete ]]; then
  # Package-manager output goes to the log, one line per stage to the terminal.
  log=$cache/build-root.log
  : >"$log"
  started=$SECONDS
  if ! command -v mmdebstrap >/dev/null; then
    echo "py314: installing mmdebstrap with apt (well under a minute); log: $log" >&2
    { apt-get update -qq && apt-get install -y -qq mmdebstrap; } >>"$log" 2>&1 \
      || die "mmdebstrap is missing and could not be installed (the full log is in $log);" \
        "install it with apt-get install mmdebstrap"
  fi
  echo "py314: making the Debian sid build root in $root, once" \
    "(about a minute with a fast mirror; 1.4 GB); log: $log" >&2
  rm -rf "$root.tmp"
  mmdebstrap --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
    --include="$(IFS=,; echo "${packages[*]}")" sid "$root.tmp" >>"$log" 2>&1 \
    || { rm -rf "$root.tmp"; die "could not make the sid root with mmdebstrap (is Debian's archive" \
      "reachable?); the full log is in $log"; }
  touch "$root.tmp/.complete"
  rm -rf "$root"
  mv "$root.tmp" "$root"
  echo "py314: build root ready after $((SECONDS - started)) s" >&2
  # Roots of other package lists go, unless a run is using one (it holds a
  # shared lock on the root's marker for as long as it runs).
  for old in "$cache"/sid-*; do
    [[ $old == "$root" || $old == *.tmp ]] && continue
    if [[ -e $old/.complete ]]; then
      (flock -n -x 7 && rm -rf "$old") 7<"$old/.complete" || true
    else
      rm -rf "$old"
    fi
  done
fi
flock -u 9
exec 8<"$root/.complete"
flock -s 8

command -v unshare >/dev/null || die "unshare (util-linux) is needed to enter the build root"

# A private mount namespace undoes every mount when the command ends.
exec unshare -m --propagation private -- bash -c '
  set -e
  root=$1 here=$2; shift 2
  # /tmp first: a checkout under /tmp is bound on top of it, not hidden by it.
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mkdir -p "$root$here"
  mount --bind "$here" "$root$here"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root \
    TERM="${TERM:-dumb}" LANG=C.UTF-8 QUORVEL_IN_ROOT=1 \
    ${QUORVEL_SOAK_ITEMS:+QUORVEL_SOAK_ITEMS=$QUORVEL_SOAK_ITEMS} \
    ${QUORVEL_BUILD:+QUORVEL_BUILD=$QUORVEL_BUILD} \
    ${QUORVEL_HOST_STEP:+QUORVEL_HOST_STEP=$QUORVEL_HOST_STEP} \
    bash "$here/tools/py314.sh" "$@"
' _ "$root" "$here" "$@"

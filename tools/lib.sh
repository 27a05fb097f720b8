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
  [relacy]="apt-get install relacy-dev"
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

# Runs the function "$1" in the background, with set -e in a subshell of its
# own: its output (stdout and stderr) goes to "$2".out and, once it has
# finished, its exit status to "$2".rc, which appears whole (a rename).
start_job() {
  (set +e; (set -e; "$1") >"$2.out" 2>&1
    echo $? >"$2.rc.part" && mv "$2.rc"{.part,}) &
}

# Waits for the job that start_job started with "$1" to finish; its status.
job_status() {
  until [[ -f $1.rc ]]; do sleep 0.2; done
  return "$(<"$1.rc")"
}

# Runs the functions named in "$3"... side by side, at most "$2" at once,
# started in the order given, each with start_job and its files in "$1".
# Their outputs are printed whole in the order given, each as soon as it and
# every one before it have finished: they read as if they had run one after
# the other.  Inside one, `after NAME` waits for an earlier one to pass.
# Fails, once all have finished, if any failed.  Call it as a command of
# its own: inside a condition (`if`, `||`) bash ignores set -e in the jobs.
side_by_side() {
  side_by_side_dir=$1
  local lanes=$2 next=0 shown=0 status=0 rc
  shift 2
  local names=("$@")
  rm -rf "$side_by_side_dir"
  mkdir -p "$side_by_side_dir"
  while ((shown < ${#names[@]})); do
    while ((next < ${#names[@]})) && (($(jobs -rp | wc -l) < lanes)); do
      start_job "${names[next]}" "$side_by_side_dir/${names[next]}"
      next=$((next + 1))
    done
    while ((shown < next)) && [[ -f $side_by_side_dir/${names[shown]}.rc ]]; do
      cat "$side_by_side_dir/${names[shown]}.out"
      rc=$(<"$side_by_side_dir/${names[shown]}.rc")
      ((rc == 0)) || { echo "failed: ${names[shown]} (exit status $rc)"; status=1; }
      shown=$((shown + 1))
    done
    ((shown == ${#names[@]})) || sleep 0.2
  done
  wait
  return "$status"
}

# Inside a function that side_by_side runs: waits for the earlier one "$1"
# to finish, and fails if it failed.
after() {
  job_status "$side_by_side_dir/$1" || { echo "not run: $1, which this needs, failed"; return 1; }
}

# CMake's generator: Ninja where there is one.
cmake_generator=()
command -v ninja >/dev/null && cmake_generator=(-G Ninja)

# Builds the native tests into "$1" with warnings as errors (further
# arguments go to CMake); logs in "$1".
build_native_tests() {
  local dir=$1
  shift
  quietly "$dir/configure.log" cmake -S . -B "$dir" "${cmake_generator[@]}" -DQUORVEL_EXTENSION=OFF \
    -DQUORVEL_NATIVE_TESTS=ON -DQUORVEL_WERROR=ON "$@"
  quietly "$dir/build.log" cmake --build "$dir" -j "$jobs"
}

# Runs the native tests built into "$1".  Their stress tests run many threads
# that yield while they wait: beside other work on the same CPUs (a build, a
# suite) each hand-over waits for a time slice, so they take longer there,
# but each runs its count of rounds (sync/test_rounds.hpp) and its time
# bound ends only a hang.
test_native_tests() {
  local dir=$1
  have GoogleTest "$dir/native_tests" || return 0
  # Every test's own line only when one fails; otherwise ctest's summary.
  quietly "$dir/ctest.log" ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  grep -E '^[0-9]+% tests passed' "$dir/ctest.log"
}

# Both, one after the other.
run_native_tests() {
  build_native_tests "$@"
  test_native_tests "$1"
}

# The line a script starts with: "$1: " and the interpreter it runs on, its
# version, whether it is a free-threaded build and whether the GIL is on.
say_interpreter() {
  local from="the host's, on the PATH"
  [[ ${QUORVEL_IN_ROOT:-0} == 1 ]] && from="the build root's"
  [[ -n ${QUORVEL_PYTHON:-} ]] && from="QUORVEL_PYTHON"
  "$PY314" -c 'import sys, sysconfig
free = " free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
gil = "on" if sys._is_gil_enabled() else "off"
print(f"{sys.argv[1]}: {sys.argv[3]} ({sys.argv[2]}), CPython {sys.version.split()[0]}{free}, GIL {gil}")' \
    "$1" "$from" "$PY314"
}

# Installs the extension with pip, warnings as errors, into "$1"/venv (made on
# first use).  The venv sees what the interpreter it is made from sees (its
# system site and whatever that one's .pth files add, such as Debian's
# scikit-build-core and pytest for a hand-built interpreter); without a
# scikit-build-core at hand, pip fetches it into an isolated build as usual.
# A venv made from another interpreter is made again.  A script run by
# another that has installed into the same tree skips it.
install_extension() {
  local b=$1 isolation=() made_from
  [[ ${QUORVEL_INSTALLED_INTO:-} == "$b" ]] && return 0
  made_from=$(cat "$b/venv/made-from" 2>/dev/null || true)
  if [[ -n $made_from && $made_from != "$PY314" ]]; then
    echo "$b/venv was made from $made_from, not $PY314: making it again" >&2
    rm -rf "$b/venv" "$b/wheel"
  fi
  if [[ ! -x $b/venv/bin/python ]]; then
    echo "first run: building the extension into $b/venv (under a minute)" >&2
    "$PY314" -m venv --system-site-packages "$b/venv"
    echo "$PY314" >"$b/venv/made-from"
    # What site adds to the path beyond the standard library, in its order.
    "$PY314" -I -c 'import subprocess, sys
bare = subprocess.run([sys.executable, "-I", "-S", "-c", "import sys; print(*sys.path, sep=chr(10))"],
                      capture_output=True, text=True, check=True).stdout.split("\n")
print(*(p for p in sys.path if p not in bare), sep="\n")' \
      >"$("$b/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/made-from.pth"
  fi
  "$b/venv/bin/python" -c "import scikit_build_core" 2>/dev/null && isolation=(--no-build-isolation)
  "$b/venv/bin/python" -m pip install --quiet "${isolation[@]}" --no-deps \
    -C build-dir="$b/wheel" -C cmake.define.QUORVEL_WERROR=ON .
  export QUORVEL_INSTALLED_INTO=$b
}

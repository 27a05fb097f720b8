#!/usr/bin/env bash
# The benchmark command: installs the extension into $QUORVEL_BUILD/venv,
# runs benchmarks/bench.py (the module side by side with what a Python user
# would otherwise use), then builds and runs the native channel benchmark in
# Release.  --quick runs everything at a tiny size, to show that it runs; its
# figures mean nothing.
set -euo pipefail
if [[ -z ${PY314:-} ]]; then
  exec bash "$(dirname "$0")/py314.sh" bash tools/bench.sh "$@"
fi

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: bash tools/bench.sh [--quick]" >&2; exit 2 ;;
esac
b=${QUORVEL_BUILD:-build}
quick_flag=()
((quick)) && quick_flag=(--quick)
. tools/lib.sh
say_interpreter bench

step "extension: pip install into $b/venv"
install_extension "$b"

step "python: benchmarks/bench.py, beside the floor extension (empty methods)"
quietly "$b/floor/configure.log" cmake -S . -B "$b/floor" "${cmake_generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DQUORVEL_EXTENSION=OFF -DQUORVEL_FLOOR_EXTENSION=ON -DPython_EXECUTABLE="$PY314" -DQUORVEL_WERROR=ON
quietly "$b/floor/build.log" cmake --build "$b/floor" -j "$jobs"
# The same extension with real locks, for the rows that compare the two: the
# tree and options of the test command's real-lock build, so that after it
# nothing is built again (Release, the project's default).
quietly "$b/real-locks/configure.log" cmake -S . -B "$b/real-locks" "${cmake_generator[@]}" \
  -DPython_EXECUTABLE="$PY314" -DQUORVEL_WERROR=ON -DQUORVEL_REAL_LOCKS=ON
quietly "$b/real-locks/build.log" cmake --build "$b/real-locks" -j "$jobs"
real_locks=$(ls "$b"/real-locks/_quorvel_core.cpython-*.so)
# And with the locked channel core, the peer of the rows where every thread
# sends and receives.
quietly "$b/locked-core/configure.log" cmake -S . -B "$b/locked-core" "${cmake_generator[@]}" \
  -DPython_EXECUTABLE="$PY314" -DQUORVEL_WERROR=ON -DQUORVEL_REAL_LOCKS=ON -DQUORVEL_LOCKED_CHANNEL=ON
quietly "$b/locked-core/build.log" cmake --build "$b/locked-core" -j "$jobs"
locked_core=$(ls "$b"/locked-core/_quorvel_core.cpython-*.so)
PYTHONPATH="$b/floor" "$b/venv/bin/python" benchmarks/bench.py --real-locks "$real_locks" \
  --locked-core "$locked_core" "${quick_flag[@]}"

step "native: channel core against std::mutex + std::deque, and the pool core's scaling (Release)"
quietly "$b/bench-native/configure.log" cmake -S . -B "$b/bench-native" "${cmake_generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DQUORVEL_EXTENSION=OFF -DQUORVEL_NATIVE_BENCHMARKS=ON -DQUORVEL_WERROR=ON
quietly "$b/bench-native/build.log" cmake --build "$b/bench-native" -j "$jobs"
if ((quick)); then
  echo "(quick sizes, to show that it runs: these figures mean nothing)"
  "$b/bench-native/pool_scaling" 20000
else
  "$b/bench-native/pool_scaling"
fi
have "Google Benchmark" "$b/bench-native/channel_bench" || exit 0
# Google Benchmark before 1.8 (Debian 12's) takes the time in bare seconds;
# later ones want its unit.
unit=s
"$b/bench-native/channel_bench" --benchmark_min_time=1s --benchmark_list_tests >/dev/null 2>&1 || unit=
if ((quick)); then
  native_args=(--benchmark_min_time=0.01$unit --benchmark_repetitions=1)
else
  native_args=(--benchmark_min_time=0.3$unit --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true)
fi
# Google Benchmark's own items_per_second divides by the time of every
# thread; bench.py's report counts received items over wall time instead.
# Its header goes to the log: it counts the machine's CPUs, not the usable
# ones, and its DEBUG warning is of Debian's build of the library (made
# without NDEBUG), not of channel_bench, which is built in Release.
quietly "$b/bench-native/channel_bench.log" "$b/bench-native/channel_bench" "${native_args[@]}" \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$b/bench-native/channel_bench.json" --benchmark_out_format=json
echo "(channel_bench, Release, on $(nproc) usable of the machine's $(getconf _NPROCESSORS_ONLN) CPUs)"
"$b/venv/bin/python" benchmarks/bench.py --native-report "$b/bench-native/channel_bench.json" "${quick_flag[@]}"

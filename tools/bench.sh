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
jobs=$(nproc)
b=${QUORVEL_BUILD:-build}
. tools/install.sh
step() { printf '\n== %s\n' "$*"; }

step "extension: pip install into $b/venv"
install_extension "$b"

step "python: benchmarks/bench.py"
if ((quick)); then
  "$b/venv/bin/python" benchmarks/bench.py --quick
else
  "$b/venv/bin/python" benchmarks/bench.py
fi

step "native: channel core against std::mutex + std::deque (Release)"
cmake -S . -B "$b/bench-native" "${cmake_generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_EXTENSION=OFF \
  -DQUORVEL_NATIVE_BENCHMARKS=ON -DQUORVEL_WERROR=ON >/dev/null
cmake --build "$b/bench-native" -j "$jobs"
if [[ ! -x $b/bench-native/channel_bench ]]; then
  if [[ ${QUORVEL_IN_ROOT:-0} == 1 ]]; then
    echo "bench: Google Benchmark is missing from the build root" >&2
    exit 1
  fi
  echo "skipped: Google Benchmark not found (the native channel benchmark needs it)"
  exit 0
fi
if ((quick)); then
  native_args=(--benchmark_min_time=0.01s --benchmark_repetitions=1)
else
  native_args=(--benchmark_min_time=0.3s --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true)
fi
# Google Benchmark's own items_per_second divides by the time of every
# thread; the table below counts received items over wall time instead.
"$b/bench-native/channel_bench" "${native_args[@]}" --benchmark_report_aggregates_only=true \
  --benchmark_out="$b/bench-native/channel_bench.json" --benchmark_out_format=json >/dev/null
"$b/venv/bin/python" benchmarks/bench.py --native-report "$b/bench-native/channel_bench.json"

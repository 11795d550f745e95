#!/usr/bin/env bash
# The two latencies of one test's path, for this tree and an earlier revision, measured in one run:
# test exit -> result at the server, and (with the immediate next test) the server's OK -> the next
# next-test request. The earlier revision's bench_overhead is built from a clean export of it; the
# runs alternate (earlier, this, earlier, this, ...) so the machine's other work weighs on both
# alike, and the median of each round's medians is printed per revision.
#
#   bench/compare-latency.sh BENCH_OVERHEAD REVISION BUILD_DIR [ROUNDS]
set -euo pipefail
current=$1
revision=$2
build=$3
rounds=${4:-${TANDREL_BENCH_ROUNDS:-5}}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${TANDREL_BENCH_JOBS:-2}

source_dir=$build/source
if [ "$(cat "$build/revision" 2>/dev/null)" != "$revision" ]; then
  rm -rf "$source_dir"
  mkdir -p "$source_dir"
  git -C "$root" archive "$revision" | tar -x -C "$source_dir"
  echo "$revision" >"$build/revision"
fi
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
{
  cmake -S "$source_dir" -B "$build/out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_BUILD_GUI=OFF \
    ${launcher[@]+"${launcher[@]}"} &&
    cmake --build "$build/out" -j "$jobs" --target bench_overhead
} >&2
earlier=$build/out/bin/bench_overhead
short=$(git -C "$root" rev-parse --short "$revision")

# One figure of one run: "name value (note)" lines, the value of the named one.
figure() { awk -v name="$2" '$1 == name { print $2 }' <<<"$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A exit_ms ok_ms
for round in $(seq 1 "$rounds"); do
  for who in earlier current; do
    program=$earlier
    [ "$who" = current ] && program=$current
    out=$("$program" --tests 20 --immediate-next-test 0 --prefix x_)
    exit_ms[$who]+="$(figure "$out" x_exit_to_report_median_ms) "
    out=$("$program" --tests 20 --immediate-next-test 1 --prefix y_)
    ok_ms[$who]+="$(figure "$out" y_ok_to_next_request_median_ms) "
    echo "compare-latency: round $round of $rounds, $who revision measured" >&2
  done
done
for who in earlier current; do
  label=$short
  [ "$who" = current ] && label=this_tree
  echo "latency_${label}_exit_to_result_median_ms $(tr ' ' '\n' <<<"${exit_ms[$who]}" | grep . | median) (median of $rounds runs' medians; per run: ${exit_ms[$who]% })"
  echo "latency_${label}_ok_to_next_request_median_ms $(tr ' ' '\n' <<<"${ok_ms[$who]}" | grep . | median) (immediate next test; median of $rounds runs' medians; per run: ${ok_ms[$who]% })"
done

#!/usr/bin/env bash
# Builds the benchmark programs (RelWithDebInfo: the flags the program is built and shipped with)
# and runs them. Standard output gets one line per figure, "name value (note)"; the build and any
# diagnostics go to standard error. The figures are not judged here: the notes name the targets
# they are read against.
#
#   bench/run-benchmarks.sh                   all of them, in the order below
#   bench/run-benchmarks.sh overhead idle     only those named
#   bench/run-benchmarks.sh soak              the long delivery soak (only when named; ~2-5 min)
#   bench/run-benchmarks.sh watchers          test exit -> result post with no watcher and with four
#                                             browsers following the status page (only when named; ~3 min)
#   bench/run-benchmarks.sh output-memory     peak resident memory of both programs for a test
#                                             printing 200 MiB of lines, and one 100 MiB line (~2 min)
#   bench/run-benchmarks.sh fleet             N = 1, 4, 16, 32 headless agents on one server (only
#                                             when named; ~5 min; TANDREL_BENCH_FLEET_SIZES=1,4 for fewer)
#   bench/run-benchmarks.sh latency           test exit -> result at the server, and the server's OK ->
#                                             next request with the immediate next test, for this tree
#                                             and an earlier revision side by side, in alternating runs
#                                             (only when named; builds the earlier one too; ~10 min;
#                                             TANDREL_BENCH_BASELINE=<revision>, default 2dc5c79)
#
# Benchmarks: junit, big-output, overhead, next-test, gui-overhead, gui-big-output, idle (the gui-*
# ones and idle run the real program on a private Xvfb display), idle-headless (the program with
# --headless, no display), output-memory. Not in the default list: soak (1000 tests with server
# faults) and memory-soak (the real programs through 3,000 quick tests each, reading their memory
# per test; ~10 min).
# Environment: TANDREL_BENCH_BUILD_DIR (default build-bench in the
# repository), TANDREL_BENCH_JOBS (default 2), TANDREL_BENCH_KEEP=1 keeps each scratch folder.
set -u

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TANDREL_BENCH_BUILD_DIR:-$root/build-bench}
jobs=${TANDREL_BENCH_JOBS:-2}
all=(junit big-output overhead next-test gui-overhead gui-big-output idle idle-headless output-memory)

selected=("$@")
[ ${#selected[@]} -eq 0 ] && selected=("${all[@]}")
needs_gui=false
needs_agent=false
needs_headless=false
for name in "${selected[@]}"; do
  case "$name" in
    junit | big-output | overhead | next-test | soak | watchers) ;;
    gui-overhead | gui-big-output | idle | memory-soak | output-memory) needs_gui=true ;;
    idle-headless) needs_agent=true ;;
    fleet) needs_headless=true ;;
    latency) ;;
    *)
      echo "run-benchmarks: unknown benchmark '$name' (known: ${all[*]} soak memory-soak fleet watchers latency)" >&2
      exit 2
      ;;
  esac
done

targets=(bench_junit bench_big_output bench_overhead bench_soak fake-build-server)
$needs_gui && targets+=(tandrel-agent tandrel-agent-headless bench_gui_agent bench_memory_soak)
$needs_agent && targets+=(tandrel-agent tandrel-agent-headless bench_gui_agent)
$needs_headless && targets+=(tandrel-agent-headless)
{
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
} >&2 || {
  echo "run-benchmarks: the build failed" >&2
  exit 1
}
bin=$build/bin

gui_ready=true
if $needs_gui; then
  if ! command -v Xvfb >/dev/null; then
    echo "run-benchmarks: Xvfb is not installed (scripts/install-deps installs it); GUI benchmarks skipped" >&2
    gui_ready=false
  fi
fi

# Other work on the machine stretches wall-clock figures; say how busy it was.
echo "load_average_1min_at_start $(cut -d' ' -f1 /proc/loadavg) ($(nproc) cores)"

failed=()
for name in "${selected[@]}"; do
  echo "run-benchmarks: $name ..." >&2
  case "$name" in
    junit) "$bin/bench_junit" ;;
    big-output) "$bin/bench_big_output" ;;
    overhead) "$bin/bench_overhead" ;;
    idle-headless)
      # No display at all: the headless agent must not need one.
      env -u DISPLAY -u WAYLAND_DISPLAY "$bin/bench_gui_agent" --agent "$bin/tandrel-agent" --mode idle-headless
      ;;
    next-test)
      # From the server's "OK" to the next next-test request, with the option off and on.
      "$bin/bench_overhead" --tests 20 --immediate-next-test 0 --prefix next_test_off_ &&
        "$bin/bench_overhead" --tests 20 --immediate-next-test 1 --prefix next_test_on_
      ;;
    soak) "$bin/bench_soak" ;;
    watchers)
      # Alternating runs, so that the machine's other work weighs on both alike; the status page's
      # cost is the difference of the exit_to_report medians (target: below 1 ms).
      for round in 1 2; do
        "$bin/bench_overhead" --tests 20 --watchers 0 --prefix "unwatched_${round}_" &&
          "$bin/bench_overhead" --tests 20 --watchers 4 --prefix "watched_${round}_" || break
      done
      ;;
    latency)
      "$root/bench/compare-latency.sh" "$bin/bench_overhead" "${TANDREL_BENCH_BASELINE:-2dc5c79}" "$build-baseline"
      ;;
    fleet)
      env -u DISPLAY -u WAYLAND_DISPLAY python3 "$root/bench/fleet.py" --agent "$bin/tandrel-agent-headless" \
        --server "$bin/fake-build-server" --sizes "${TANDREL_BENCH_FLEET_SIZES:-1,4,16,32}"
      ;;
    memory-soak)
      # Quick tests, archiving on, small log and archive limits: resident memory per test
      # between test 300 and 3,000, and the log and archive sizes at the end.
      env -u DISPLAY -u WAYLAND_DISPLAY "$bin/bench_memory_soak" --agent "$bin/tandrel-agent-headless" \
        --tests 3000 --first 300 --output-kib 0 --archive 1 --prefix memory_soak_headless_program_
      rc=$?
      if ! $gui_ready; then
        echo "memory_soak_figures n/a (Xvfb not installed)"
        failed+=("$name")
        continue
      fi
      "$root/scripts/with-xvfb" "$bin/bench_memory_soak" --agent "$bin/tandrel-agent" \
        --tests 3000 --first 300 --output-kib 0 --archive 1 || rc=1
      [ $rc -eq 0 ] || failed+=("$name")
      continue
      ;;
    output-memory)
      # The headless program keeps only the end of a test's output; the window spools it to a file.
      rc=0
      for shape in lines_200mib:200:100 one_line_100mib:100:0; do
        IFS=: read -r kind mib length <<<"$shape"
        env -u DISPLAY -u WAYLAND_DISPLAY "$bin/bench_gui_agent" --agent "$bin/tandrel-agent-headless" \
          --mode big-output --window 0 --mebibytes "$mib" --line-length "$length" --prefix "headless_${kind}_" || rc=1
        if $gui_ready; then
          "$root/scripts/with-xvfb" "$bin/bench_gui_agent" --agent "$bin/tandrel-agent" \
            --mode big-output --mebibytes "$mib" --line-length "$length" --prefix "window_${kind}_" || rc=1
        else
          echo "window_${kind}_figures n/a (Xvfb not installed)"
          rc=1
        fi
      done
      [ $rc -eq 0 ] || failed+=("$name")
      continue
      ;;
    gui-overhead | gui-big-output | idle)
      if ! $gui_ready; then
        echo "${name//-/_}_figures n/a (Xvfb not installed)"
        failed+=("$name")
        continue
      fi
      mode=${name#gui-}
      "$root/scripts/with-xvfb" "$bin/bench_gui_agent" --agent "$bin/tandrel-agent" --mode "$mode"
      ;;
  esac
  rc=$?
  [ $rc -eq 0 ] || failed+=("$name")
done

echo "load_average_1min_at_end $(cut -d' ' -f1 /proc/loadavg)"
if [ ${#failed[@]} -ne 0 ]; then
  echo "run-benchmarks: could not measure: ${failed[*]}" >&2
  exit 1
fi

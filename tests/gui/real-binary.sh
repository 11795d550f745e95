#!/usr/bin/env bash
# Smoke test of the real program on an X display (run it under scripts/with-xvfb):
#   real-binary.sh PATH/TO/tandrel-agent ARTIFACT_FOLDER
# A first instance opens the "Tandrel Agent" window and writes its pid file; a screenshot is
# kept; a second instance on the same configuration folder only shows the "Another Tandrel
# Agent maybe running" box (its message names the running agent's process and never advises
# deleting its pid file), leaves the first one and its pid file alone, and ends with exit
# status 1 after OK on the box.
set -u

agent=${1:?usage: real-binary.sh AGENT_BINARY ARTIFACT_FOLDER}
artifacts=${2:?usage: real-binary.sh AGENT_BINARY ARTIFACT_FOLDER}
main_title='"Tandrel Agent"'
refusal_title='"Another Tandrel Agent maybe running"'

work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-real-binary-XXXXXX")
config="$work/config"
mkdir -p "$config" "$artifacts"
first_pid=""
second_pid=""
failures=0

cleanup() {
  for pid in "$second_pid" "$first_pid"; do
    if [ -n "$pid" ] && ! process_gone "$pid"; then
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 1 30); do process_gone "$pid" && break; sleep 0.1; done
      process_gone "$pid" || kill -KILL "$pid" 2>/dev/null
    fi
    [ -n "$pid" ] && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

show_output() {
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] || continue
    echo "---- $(basename "$f")" >&2
    tail -n 20 "$f" >&2
  done
}

# Number of X windows with exactly this name (quoted, as xwininfo prints names).
count_windows() {
  xwininfo -root -tree 2>/dev/null | grep -cF -- "$1"
}

# Polls (every 0.1 s) until the command succeeds or the seconds pass.
wait_for() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

window_exists() { [ "$(count_windows "$1")" -ge 1 ]; }
no_window() { [ "$(count_windows "$1")" -eq 0 ]; }
# Ended: no such process, or a zombie not yet reaped by this shell (kill -0 still succeeds then).
process_gone() {
  kill -0 "$1" 2>/dev/null || return 0
  [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" = Z ]
}

for tool in xwininfo import; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
[ -x "$agent" ] || { echo "FAIL: no program at $agent" >&2; exit 1; }

cat >"$config/agent-config.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<config>
    <master>
        <url>http://127.0.0.1:9</url>
    </master>
    <agent start_on_launch="false">
        <name>RealBinaryAgent</name>
        <idle_check_interval>15</idle_check_interval>
        <build_check_interval>5</build_check_interval>
        <browser headless="false">chrome</browser>
        <test_results_dir archive="true"></test_results_dir>
        <execution_path></execution_path>
        <temp_directory>/tmp</temp_directory>
    </agent>
    <frameworks>
        <rspec_command></rspec_command>
        <cucumber_command></cucumber_command>
        <mocha_js_command></mocha_js_command>
        <pytest_command></pytest_command>
    </frameworks>
    <build>
    </build>
    <environment_variables>
    </environment_variables>
</config>
EOF

if window_exists "$main_title"; then
  echo "FAIL: a \"Tandrel Agent\" window exists before the test started (display $DISPLAY)" >&2
  exit 1
fi

# ---- first instance ----------------------------------------------------------------------
TANDREL_AGENT_CONFIG_DIR="$config" "$agent" >"$work/first.out" 2>"$work/first.err" &
first_pid=$!

if ! wait_for 15 window_exists "$main_title"; then
  fail "no \"Tandrel Agent\" window within 15 s"
  show_output
  exit 1
fi
process_gone "$first_pid" && fail "the first instance ended after opening its window"
[ "$(count_windows "$main_title")" -eq 1 ] || fail "expected one \"Tandrel Agent\" window, found $(count_windows "$main_title")"

# Give the window a moment to paint before the screenshot.
sleep 1
if import -window root "$artifacts/real-binary.png" 2>"$work/import.err"; then
  [ -s "$artifacts/real-binary.png" ] || fail "the screenshot $artifacts/real-binary.png is empty"
else
  fail "import could not take a screenshot: $(cat "$work/import.err")"
fi

pid_file="$config/agent.pid"
if [ -f "$pid_file" ]; then
  pid_text=$(cat "$pid_file")
  [ "$pid_text" = "$first_pid" ] || fail "pid file holds '$pid_text', the process is $first_pid"
else
  fail "no pid file $pid_file"
fi
grep -qxF "[INFO] Process Id => $first_pid => file: $pid_file" "$work/first.out" ||
  fail "the program did not print its pid line for $first_pid"

# ---- second instance on the same configuration folder ------------------------------------
TANDREL_AGENT_CONFIG_DIR="$config" "$agent" >"$work/second.out" 2>"$work/second.err" &
second_pid=$!

if wait_for 15 window_exists "$refusal_title"; then
  process_gone "$second_pid" && fail "the second instance ended while its box was open"
else
  fail "the second instance showed no \"Another Tandrel Agent maybe running\" box within 15 s"
fi
[ "$(count_windows "$main_title")" -eq 1 ] ||
  fail "the second instance opened a main window ($(count_windows "$main_title") \"Tandrel Agent\" windows)"
[ "$(cat "$pid_file" 2>/dev/null)" = "$first_pid" ] || fail "the second instance changed the pid file"
grep -qF "Process Id => $second_pid" "$work/second.out" && fail "the second instance claimed the pid file"
grep -qi "delete" "$work/second.err" && fail "the refusal advises deleting the pid file of a running agent"

# OK on the box: the refused start ends with exit status 1 (what a service reads as "could not
# start"). Without xdotool the box is closed by a signal instead.
if command -v xdotool >/dev/null 2>&1; then
  box=$(xdotool search --name "Another Tandrel Agent maybe running" 2>/dev/null | head -n1)
  [ -n "$box" ] && xdotool windowfocus --sync "$box" key Return 2>/dev/null
  if wait_for 10 process_gone "$second_pid"; then
    wait "$second_pid" 2>/dev/null
    second_status=$?
    [ "$second_status" = 1 ] || fail "the refused second instance ended with status $second_status, expected 1"
  else
    fail "the second instance did not end after OK on its box"
  fi
else
  echo "real-binary: xdotool is not installed; the refused start's exit status is not checked"
  kill -TERM "$second_pid" 2>/dev/null
  wait_for 5 process_gone "$second_pid" || fail "the second instance did not end on SIGTERM"
  wait "$second_pid" 2>/dev/null
fi
second_pid=""
wait_for 5 no_window "$refusal_title" || fail "the refusal box stayed after its process ended"

# ---- the first instance is unaffected ----------------------------------------------------
process_gone "$first_pid" && fail "the first instance ended while the second one started"
window_exists "$main_title" || fail "the first instance's window is gone"

kill -TERM "$first_pid" 2>/dev/null
wait_for 5 process_gone "$first_pid" || fail "the first instance did not end on SIGTERM"
wait "$first_pid" 2>/dev/null
first_pid=""

if [ "$failures" -ne 0 ]; then
  show_output
  echo "real-binary: $failures check(s) failed" >&2
  exit 1
fi
echo "real-binary: all checks passed (screenshot: $artifacts/real-binary.png)"

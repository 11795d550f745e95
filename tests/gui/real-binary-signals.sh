#!/usr/bin/env bash
# Stop signals on the real program (run it under scripts/with-xvfb, which gives it a private X
# display). Each case starts its own fake build server on 127.0.0.1:
#   real-binary-signals.sh AGENT_BINARY FAKE_BUILD_SERVER FAKE_TOOLS_FOLDER
# - TERM during a test: that test finishes, its result is posted, no next-test request follows,
#   the program exits with status 0 and removes its pid file;
# - two TERMs during a test that ignores TERM: its process group is ended (KILL after the
#   grace), the server hears that it was stopped, exit status 0;
# - TERM while idle: exit status 0 at once.
set -u

agent=${1:?usage: real-binary-signals.sh AGENT FAKE_BUILD_SERVER FAKE_TOOLS}
server=${2:?usage: real-binary-signals.sh AGENT FAKE_BUILD_SERVER FAKE_TOOLS}
tools=${3:?usage: real-binary-signals.sh AGENT FAKE_BUILD_SERVER FAKE_TOOLS}

work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-signals-XXXXXX")
agent_pid=""
server_pid=""
failures=0

process_gone() {
  kill -0 "$1" 2>/dev/null || return 0
  [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" = Z ]
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if ! process_gone "$pid"; then
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
}

cleanup() {
  stop_pid "$agent_pid"
  stop_pid "$server_pid"
  # Whatever a failed case left of its test scripts.
  for f in "$work"/*/pids; do
    [ -f "$f" ] && while read -r pid; do kill -KILL "$pid" 2>/dev/null; done <"$f"
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}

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

show_output() {
  for f in "$dir"/*.out "$dir"/*.err; do
    [ -f "$f" ] || continue
    echo "---- $f" >&2
    tail -n 25 "$f" >&2
  done
}

# Starts the fake server on the case's scenario; sets server_pid and url.
start_server() {
  "$server" --scenario "$dir/scenario.json" --record "$dir/requests.jsonl" >"$dir/server.out" 2>"$dir/server.err" &
  server_pid=$!
  wait_for 10 grep -q 'listening on 127.0.0.1:' "$dir/server.out" || {
    fail "the fake build server did not start"
    return 1
  }
  url="http://$(grep -o '127.0.0.1:[0-9]*' "$dir/server.out" | head -n1)"
}

# Writes the configuration and scenario of a case: $1 = start on launch, $2 = the test's script.
prepare_case() {
  dir="$work/$case_name"
  mkdir -p "$dir/config" "$dir/checkout/spec" "$dir/results"
  printf '%s' "$2" >"$dir/checkout/spec/test_first.py"
  printf 'echo $$ >> "%s/pids"\ncat > "$OUT" <<X\n<testsuite tests="1" failures="0"/>\nX\n' "$dir" \
    >"$dir/checkout/spec/test_second.py"
  cat >"$dir/scenario.json" <<EOF2
{
  "build": {"build_id": 7, "mode": "functional_testing", "app_name": "shop",
            "test_syntax_framework": "pytest", "agent_work_dir": "$dir/checkout",
            "ui_tests_dir": "spec", "agents_count": 1},
  "tests": [{"spec_file": "test_first.py", "spec_id": 41}, {"spec_file": "test_second.py", "spec_id": 42}]
}
EOF2
  start_server || return 1
  cat >"$dir/config/agent-config.xml" <<EOF2
<?xml version="1.0" encoding="UTF-8"?>
<config>
    <master><url>$url</url></master>
    <agent start_on_launch="$1">
        <name>SignalAgent</name>
        <idle_check_interval>1</idle_check_interval>
        <build_check_interval>2</build_check_interval>
        <browser headless="false">chrome</browser>
        <test_results_dir archive="false">$dir/results</test_results_dir>
        <execution_path>$tools:/usr/bin:/bin</execution_path>
        <temp_directory>/tmp</temp_directory>
        <test_timeout>60</test_timeout>
        <kill_grace>1</kill_grace>
    </agent>
    <frameworks><pytest_command></pytest_command></frameworks>
    <build></build>
    <environment_variables><entry app_name="shop" name="SHOP_TOKEN" value="t"/></environment_variables>
</config>
EOF2
}

start_agent() {
  TANDREL_AGENT_CONFIG_DIR="$dir/config" "$agent" >"$dir/agent.out" 2>"$dir/agent.err" &
  agent_pid=$!
}

# Sets status to the agent's exit status once it ended within the seconds given (255 and a
# failure otherwise). Not in a subshell: only this shell can wait for its child.
agent_status() {
  status=255
  if ! wait_for "$1" process_gone "$agent_pid"; then
    fail "the agent did not end within $1 s"
    return
  fi
  wait "$agent_pid"
  status=$?
}

requests() { grep -c "\"endpoint\":\"$1\"" "$dir/requests.jsonl" 2>/dev/null || true; }
test_started() { [ -s "$dir/pids" ]; }
window_exists() { xwininfo -root -tree 2>/dev/null | grep -qF '"Tandrel Agent"'; }
reported() { [ "$(requests report)" -ge 1 ]; }

# Every pid in the case's pid file has ended.
nothing_left() {
  local pid
  [ -f "$dir/pids" ] || return 0
  while read -r pid; do
    process_gone "$pid" || return 1
  done <"$dir/pids"
  return 0
}

finish_case() {
  stop_pid "$server_pid"
  server_pid=""
  agent_pid=""
}

# ---- TERM during a test ---------------------------------------------------------------------
case_name=term-during-test
prepare_case true "echo \$\$ >> \"$work/$case_name/pids\"
sleep 2
cat > \"\$OUT\" <<X
<testsuite tests=\"2\" failures=\"0\"/>
X
" || exit 1
start_agent
if wait_for 30 test_started; then
  kill -TERM "$agent_pid"
  agent_status 20
  [ "$status" = 0 ] || fail "exit status $status, expected 0"
  [ "$(requests report)" = 1 ] || fail "$(requests report) reports, expected the running test's one"
  grep '"endpoint":"report"' "$dir/requests.jsonl" | grep -q 'testsuite tests=\\"2\\"' ||
    fail "the running test's JUnit result was not posted"
  # The next-test requests end with the one that handed out the test.
  last_next=$(grep -n '"endpoint":"next_test"' "$dir/requests.jsonl" | tail -n1 | cut -d: -f1)
  first_report=$(grep -n '"endpoint":"report"' "$dir/requests.jsonl" | head -n1 | cut -d: -f1)
  [ -n "$first_report" ] && [ "$last_next" -lt "$first_report" ] || fail "a next-test request followed the signal"
  [ -f "$dir/config/agent.pid" ] && fail "the pid file stayed"
  grep -q "|INFO|Stopping after the current test" "$dir/agent.out" || fail "no 'Stopping after the current test' line"
  nothing_left || fail "processes of the test are left"
else
  fail "the test did not start within 30 s"
  show_output
fi
[ "$failures" -eq 0 ] || show_output
finish_case

# ---- two TERMs during a test that ignores TERM ------------------------------------------------
case_name=two-terms
prepare_case true "echo \$\$ >> \"$work/$case_name/pids\"
trap '' TERM
sleep 30 &
echo \$! >> \"$work/$case_name/pids\"
sleep 30
" || exit 1
start_agent
if wait_for 30 test_started; then
  wait_for 5 eval '[ "$(wc -l <"$dir/pids")" -ge 2 ]'
  kill -TERM "$agent_pid"
  sleep 0.5
  kill -TERM "$agent_pid"
  agent_status 20
  [ "$status" = 0 ] || fail "exit status $status, expected 0"
  nothing_left || fail "processes of the test are left after the second TERM"
  grep '"endpoint":"report"' "$dir/requests.jsonl" | grep -q 'the test was stopped on the agent' ||
    fail "the server did not hear that the test was stopped"
  [ "$(requests report)" = 1 ] || fail "$(requests report) reports, expected 1"
else
  fail "the test did not start within 30 s"
  show_output
fi
[ "$failures" -eq 0 ] || show_output
finish_case

# ---- TERM while idle ----------------------------------------------------------------------------
case_name=term-idle
prepare_case false "true
" || exit 1
start_agent
# The signal handlers are installed before the window is built.
wait_for 30 window_exists || fail "no \"Tandrel Agent\" window within 30 s"
started_at=$(date +%s%N)
kill -TERM "$agent_pid"
agent_status 10
ended_ms=$((($(date +%s%N) - started_at) / 1000000))
[ "$status" = 0 ] || fail "exit status $status, expected 0"
echo "real-binary-signals: idle agent ended ${ended_ms} ms after TERM"
[ "$(requests report)" = 0 ] || fail "an idle agent posted a report"
[ -f "$dir/config/agent.pid" ] && fail "the pid file stayed"
finish_case

if [ "$failures" -ne 0 ]; then
  echo "real-binary-signals: $failures check(s) failed" >&2
  exit 1
fi
echo "real-binary-signals: all checks passed"

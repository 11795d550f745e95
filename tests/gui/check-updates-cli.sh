#!/usr/bin/env bash
# `tandrel-agent --check-updates` as a user runs it, with no display at all:
#   check-updates-cli.sh PATH/TO/tandrel-agent PATH/TO/fake-build-server
# Newer release, same release, a broken answer, credentials in the host, and a fresh install
# that names no update service: the lines on standard output and the status; a failure is said
# once, on standard error.
set -u

agent=${1:?usage: check-updates-cli.sh AGENT_BINARY FAKE_SERVER}
fake_server=${2:?usage: check-updates-cli.sh AGENT_BINARY FAKE_SERVER}
work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-check-updates-XXXXXX")
server_pid=""
failures=0

cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

case "$(uname -m)" in
  x86_64) check_id=tandrel-agent-linux-x86_64 ;;
  aarch64) check_id=tandrel-agent-linux-arm64 ;;
  *) echo "SKIP: no product id for $(uname -m)"; exit 0 ;;
esac

# Starts the fake version service with the given document; sets $host.
serve() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  printf '{"version_document": %s}\n' "$1" >"$work/scenario.json"
  "$fake_server" --scenario "$work/scenario.json" >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    grep -q "listening on" "$work/server.out" 2>/dev/null && break
    sleep 0.05
  done
  host="http://$(sed -n 's/^listening on //p' "$work/server.out")"
  [ "$host" != "http://" ] || { echo "FAIL: the fake server did not start" >&2; cat "$work/server.out" >&2; exit 1; }
}

# Runs the command against $host: $1 = case name, $2 = expected status, $3 = expected standard
# output, $4 = the <update_host> element (default: $host; "none": no element), $5 = expected
# standard error (default: nothing).
check() {
  mkdir -p "$work/config-$1"
  local element="<update_host>${4:-$host}</update_host>"
  [ "${4:-}" = none ] && element=""
  cat >"$work/config-$1/agent-config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<config>
    <master><url>http://127.0.0.1:9</url></master>
    $element
    <agent start_on_launch="false"><name>CliAgent</name></agent>
</config>
XML
  local out status
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY TANDREL_AGENT_CONFIG_DIR="$work/config-$1" "$agent" --check-updates 2>"$work/$1.err")
  status=$?
  [ "$status" -eq "$2" ] || fail "$1: exit status $status, expected $2"
  if [ "$out" != "$3" ]; then
    fail "$1: standard output differs"
    printf -- '--- expected\n%s\n--- got\n%s\n' "$3" "$out" >&2
  fi
  grep -q "Unable to initialize GTK" "$work/$1.err" && fail "$1: the window toolkit was started"
  local err
  err=$(cat "$work/$1.err")
  if [ "$err" != "${5:-}" ]; then
    fail "$1: standard error differs"
    printf -- '--- expected\n%s\n--- got\n%s\n' "${5:-}" "$err" >&2
  fi
}

member() { printf '{"version": "%s", "url": "/files/tandrel-agent-%s.deb"}' "$1" "$1"; }

serve "{\"$check_id\": $(member 2.3.0), \"tandrel-agent-linux\": $(member 2.3.0)}"
check newer 0 "[INFO] Checking updates on $host/api/version
New version available
New version 2.3.0 is available, you have 2.2.1.
You may get it from $host/tandrel/download"

hostport=${host#http://}
check credentials 0 "[INFO] Checking updates on http://***@$hostport/api/version
New version available
New version 2.3.0 is available, you have 2.2.1.
You may get it from http://***@$hostport/tandrel/download" "http://agent:s3cr3t@$hostport"

check unconfigured 1 "" none "[WARN] failed to check updates. no update service is configured: add <update_host>https://your.update.host</update_host> to $work/config-unconfigured/agent-config.xml"

serve "{\"$check_id\": $(member 2.2.1)}"
check same 0 "[INFO] Checking updates on $host/api/version
You are up to date."

serve "{\"$check_id\": {\"version\": \"2.3.0\"}}"
check error 1 "[INFO] Checking updates on $host/api/version" "" \
  "[WARN] failed to check updates. \"$check_id\" in the version document has no \"url\""

if [ "$failures" -ne 0 ]; then
  echo "check-updates-cli: $failures check(s) failed" >&2
  exit 1
fi
echo "check-updates-cli: all checks passed"

#!/bin/sh
# Includes point one way: gui -> core, and inside core cycle -> job -> run/results/delivery ->
# server/log/config -> text. Fails, naming the offending lines, when a file includes against that.
root="${1:-$(dirname "$0")/..}"
status=0
check() {
  found=$(grep -rnE "#include \"$2" $1 2>/dev/null)
  if [ -n "$found" ]; then
    echo "$3:"
    echo "$found"
    status=1
  fi
}
check "$root/src/core" "gui/" "src/core must not include the GUI"
check "$root/src/core/run $root/src/core/results $root/src/core/delivery" "core/cycle/" \
  "run, results and delivery must not include the cycle"
check "$root/src/core/server $root/src/core/log $root/src/core/config" \
  "core/(cycle|job|run|results|delivery)/" "server, log and config must not include the layers above them"
check "$root/src/core/job" "core/cycle/" "job must not include the cycle"
check "$root/src/core/run $root/src/core/results $root/src/core/delivery" "core/job/" \
  "run, results and delivery must not include the job"
check "$root/src/core/log" "core/config/" "log must not include config"
check "$root/src/core/text" "core/" "text helpers stand below everything and include nothing of the agent"
[ $status -eq 0 ] && echo "include direction: ok"
exit $status

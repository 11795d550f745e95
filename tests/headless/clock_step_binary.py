#!/usr/bin/env python3
"""The headless agent with its wall clock stepped back an hour while a test runs.

  clock_step_binary.py --agent PATH --server PATH --tools DIR

The agent runs under libfaketime (Debian package faketime) with the monotonic clock left true;
the step comes from a file libfaketime reads on every clock call. The first test prints far more
than a pipe holds after the step and then leaves a passing result: it must end and be reported as
PASS. The second never ends by itself: its time limit must still end it. Exits 77 (skipped) when
libfaketime is not installed. Python standard library only.
"""

import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (FAILURES, PASSING, Agent, Workspace, check, config_xml, no_display_env,  # noqa: E402
                           part, program_args, read, wait_for)

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
LIMIT_SECONDS = 6

# Says it has started, waits for the step, then prints about 400 KB (a pipe holds 64 KiB).
CHATTY = """touch "$(dirname "$OUT")/chatty.started"
sleep 2
head -c 400000 /dev/zero | tr '\\0' 'x' | fold -w 99
""" + PASSING
HANGS = "sleep 120\n"


def result_documents(ws):
    docs = {}
    for r in ws.requests("report"):
        docs.setdefault(part(r, "spec_id"), []).append(part(r, "result_xml") or "")
    return docs


def main():
    args = program_args("tools")
    if not os.path.exists(FAKETIME):
        print("SKIP: libfaketime is not installed (package faketime)")
        return 77

    ws = Workspace(args.server, args.tools, {"test_chatty.py": CHATTY, "test_hangs.py": HANGS})
    agent = None
    try:
        ws.write_config(config_xml(ws.url, ws.results, args.tools).replace(
            "<temp_directory>", "<test_timeout>%d</test_timeout><kill_grace>1</kill_grace><temp_directory>"
            % LIMIT_SECONDS))
        step_file = os.path.join(ws.dir, "clock-step")
        with open(step_file, "w") as f:
            f.write("+0\n")
        env = no_display_env({
            "LD_PRELOAD": FAKETIME,
            "FAKETIME_TIMESTAMP_FILE": step_file,
            "FAKETIME_NO_CACHE": "1",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        })
        agent = Agent(args.agent, ["--headless", "--config-dir", ws.config], env, ws.dir, "agent")
        started = wait_for(lambda: os.path.exists(os.path.join(ws.results, "chatty.started")), 60)
        if not check(started, "the first test did not start in 60 s"):
            agent.show()
            return 1
        with open(step_file, "w") as f:
            f.write("-1h\n")

        # 2 s of the test, its output, the 6 s limit and 1 s of grace: well inside 40 s.
        both = wait_for(lambda: {"500", "501"} <= set(result_documents(ws)), 40)
        check(both, "with the clock stepped back, not both tests were reported in 40 s: %r"
              % sorted(result_documents(ws)))
        docs = result_documents(ws)
        chatty = docs.get("500", [""])
        check(len(chatty) == 1 and 'failures="0"' in chatty[0] and "TEST_LOAD_ERROR" not in chatty[0],
              "the first test was not reported with its passing result: %r" % [d[:200] for d in chatty])
        hangs = docs.get("501", [""])
        limit_text = "the test exceeded the time limit of %d s" % LIMIT_SECONDS
        try:
            reason = json.loads(hangs[0]).get("TEST_LOAD_ERROR", "") if len(hangs) == 1 else ""
        except ValueError:
            reason = ""
        check(reason == limit_text, "the second test was not ended by its limit: %r" % hangs)
        check(wait_for(lambda: "result: PASS test_chatty.py" in agent.out(), 10),
              "no PASS line for the first test on the console")
        log = read(os.path.join(ws.config, "logs", "tandrel-agent.log")) or read(
            os.path.join(ws.config, "tandrel-agent.log"))
        check("was written before the test started" not in log + agent.out(),
              "the test's own result was taken for an older one")
        if FAILURES:
            agent.show()
    finally:
        if agent:
            status = agent.stop(signal.SIGTERM)
            check(status == 0, "the agent did not quit cleanly on SIGTERM: %r" % status)
        ws.close()
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

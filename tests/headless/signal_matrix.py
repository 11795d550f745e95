#!/usr/bin/env python3
"""Stop signals × program × moment, on the real programs.

  signal_matrix.py --headless PATH [--window PATH] --server PATH --tools DIR

`--headless` is tandrel-agent-headless, `--window` the window program (its cases run only when
$DISPLAY is set: start the script under scripts/with-xvfb). For each program, each moment
(idle, a build test running, a pre-build command the build waits for, a result post to a server
that does not answer) and each signal sequence, the agent is started on its own configuration
folder and fake server, the signals are sent at that moment, and the case checks the exit
status, the time to exit, what the server received, what stayed in the outbox, the pid file,
and that no process the case started is left. Python standard library only.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (FAILURES, Agent, FakeServer, check, config_xml, end_process,  # noqa: E402
                           kill_leftovers, make_folders, process_gone, pytest_build, read,
                           wait_for)

SIGNAL_NAMES = {signal.SIGTERM: "TERM", signal.SIGINT: "INT", signal.SIGHUP: "HUP"}

# The script of a test that runs two seconds, then leaves a passing JUnit file.
SLOW_PASSING_TEST = """echo $$ >> "{pids}"
sleep 2
cat > "$OUT" <<EOF
<testsuite tests="3" failures="0"/>
EOF
"""
QUICK_PASSING_TEST = """echo $$ >> "{pids}"
cat > "$OUT" <<EOF
<testsuite tests="1" failures="0"/>
EOF
"""


class Case:
    """One agent on its own folder and fake server, prepared for one moment."""

    def __init__(self, program, server_program, tools, moment, name):
        self.moment = moment
        self.dir = tempfile.mkdtemp(prefix="tandrel-signals-")
        self.name = name
        self.config, self.results, _ = make_folders(self.dir, "config", "results", "checkout/tests")
        self.checkout = os.path.join(self.dir, "checkout")
        self.pids = os.path.join(self.dir, "pids")
        test = SLOW_PASSING_TEST if moment == "test" else QUICK_PASSING_TEST
        with open(os.path.join(self.checkout, "tests", "first.py"), "w") as f:
            f.write(test.format(pids=self.pids))
        with open(os.path.join(self.checkout, "tests", "second.py"), "w") as f:
            f.write(QUICK_PASSING_TEST.format(pids=self.pids))

        scenario = {
            "build": pytest_build(9, self.checkout),
            "tests": [{"spec_file": "first.py", "spec_id": 61}, {"spec_file": "second.py", "spec_id": 62}],
        }
        if moment == "idle":
            scenario["idle_checks"] = 100000
        if moment == "post":
            # A server that takes the result and never answers (longer than the post's deadline).
            scenario["scripts"] = {"report": [{"count": [1, None], "delay_ms": 300000}]}
        self.server = FakeServer(server_program, scenario, self.dir)

        prebuild = ""
        if moment == "prebuild":
            # A command the build waits for that would run for a minute.
            prebuild = ('<command app_name="- All Apps -" enabled="true" run_in_background="false" '
                        'run_before_each_test_script="false">sh -c "echo $$ &gt;&gt; %s; exec sleep 60"</command>'
                        % self.pids)
        with open(os.path.join(self.config, "agent-config.xml"), "w") as f:
            f.write(config_xml(self.server.url, self.results, tools, idle="1", build="1", name="signal-agent",
                               agent_extra="\n        <test_timeout>120</test_timeout>\n        <kill_grace>1</kill_grace>",
                               frameworks="<pytest_command></pytest_command>", build_commands=prebuild))
        # The display stays: the window program's cases run on it.
        env = dict(os.environ)
        env["TANDREL_AGENT_CONFIG_DIR"] = self.config
        self.agent = Agent(program, [], env, self.dir, "agent")

    def requests(self, endpoint):
        return self.server.requests(endpoint)

    def started_pids(self):
        return [int(p) for p in read(self.pids).split()]

    def reached_moment(self):
        if self.moment == "idle":
            return len(self.requests("building")) >= 1
        if self.moment in ("test", "prebuild"):
            return len(self.started_pids()) >= 1
        return len(self.requests("report")) >= 1  # post: the result is on its way

    def outbox_entries(self):
        folder = os.path.join(self.config, "outbox")
        try:
            return [n for n in os.listdir(folder) if n.endswith(".result") and not n.startswith(".")]
        except OSError:
            return []

    def close(self):
        end_process(self.agent.proc, 10, signal.SIGKILL)
        kill_leftovers(self.started_pids())
        self.server.stop(10)
        shutil.rmtree(self.dir, ignore_errors=True)


# moment, signals sent (a pause between them), the longest the agent may take after the last one.
MATRIX = [
    ("idle", [signal.SIGTERM], 5),
    ("idle", [signal.SIGINT], 5),
    ("idle", [signal.SIGHUP], 5),
    ("test", [signal.SIGTERM], 15),
    ("test", [signal.SIGINT], 15),
    ("test", [signal.SIGHUP], 15),
    ("prebuild", [signal.SIGTERM], 10),
    ("prebuild", [signal.SIGHUP], 10),
    ("post", [signal.SIGTERM, signal.SIGTERM], 5),
    ("post", [signal.SIGHUP, signal.SIGINT], 5),
]


def run_case(program_name, program, args, moment, signals, limit):
    label = "%s/%s/%s" % (program_name, moment, "+".join(SIGNAL_NAMES[s] for s in signals))
    case = Case(program, args.server, args.tools, moment, label)
    before = len(FAILURES)
    try:
        if not check(wait_for(case.reached_moment, 60), "%s: the moment was not reached within 60 s" % label):
            return
        for i, sig in enumerate(signals):
            if i:
                # The first signal alone must not end a post in flight: the agent is still there.
                time.sleep(1)
                check(case.agent.proc.poll() is None, "%s: the agent quit before the second signal" % label)
            case.agent.proc.send_signal(sig)
        sent = time.monotonic()
        try:
            status = case.agent.proc.wait(limit + 30)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - sent
        check(status == 0, "%s: exit status %r, wanted 0" % (label, status))
        check(took <= limit, "%s: took %.1f s to exit, at most %d s allowed" % (label, took, limit))
        check(not os.path.exists(os.path.join(case.config, "agent.pid")), "%s: agent.pid was left" % label)
        check(wait_for(lambda: all(process_gone(p) for p in case.started_pids()), 5),
              "%s: a process the agent started is still running" % label)

        if program_name == "headless":
            # The build checks were answered throughout: the console never called the server gone.
            check("server: offline" not in case.agent.out(), "%s: the console said the server was offline" % label)
        reports = case.requests("report")
        if moment in ("idle", "prebuild"):
            check(not reports, "%s: %d result(s) posted, wanted none" % (label, len(reports)))
            check(not case.requests("next_test"), "%s: a test was asked for after the signal" % label)
        elif moment == "test":
            # The running test finishes, its own result is posted, nothing more is asked for.
            check(len(reports) == 1, "%s: %d results posted, wanted the running test's one" % (label, len(reports)))
            parts = {p.get("name"): p.get("content") for p in (reports[0].get("parts", []) if reports else [])}
            check(parts.get("spec_id") == "61", "%s: posted for spec %r, wanted 61" % (label, parts.get("spec_id")))
            check('tests="3"' in (parts.get("result_xml") or ""), "%s: the running test's JUnit file was not posted" % label)
            check(len(case.requests("next_test")) == 1, "%s: another test was asked for" % label)
        else:
            # The second signal ends the transfer; the result waits in the outbox for the next start.
            check(len(case.outbox_entries()) == 1,
                  "%s: %d outbox entries, wanted the unsent result" % (label, len(case.outbox_entries())))
        print("%s %s: exit %r after %.1f s" % ("ok  " if len(FAILURES) == before else "FAIL", label, status, took),
              flush=True)
    finally:
        if len(FAILURES) != before:
            case.agent.show()
        case.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--headless", required=True)
    parser.add_argument("--window")
    parser.add_argument("--server", required=True)
    parser.add_argument("--tools", required=True)
    args = parser.parse_args()

    programs = [("headless", args.headless)]
    if args.window:
        if os.environ.get("DISPLAY"):
            programs.append(("window", args.window))
        else:
            print("signal_matrix: no $DISPLAY, the window program's cases are left out", flush=True)
    for name, program in programs:
        for moment, signals, limit in MATRIX:
            run_case(name, program, args, moment, signals, limit)
    if FAILURES:
        print("signal_matrix: %d check(s) failed" % len(FAILURES))
        return 1
    print("signal_matrix: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

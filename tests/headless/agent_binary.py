#!/usr/bin/env python3
"""The real agent program from outside: its command line, the headless agent, the window's GL switch.

  agent_binary.py cli      --agent PATH --version X.Y.Z
  agent_binary.py headless --agent PATH --server PATH --tools DIR
  agent_binary.py gl       --agent PATH --server PATH --tools DIR     (needs an X display)

`--agent` is the tandrel-agent program (build tree or an unpacked package); `--server` the
fake-build-server program; `--tools` a folder whose `pytest` runs a test script as a shell
script. Everything happens in temporary folders. Exits non-zero when a check fails.
Python standard library only.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (FAILURES, FAILING, PASSING, Agent, Workspace, check,  # noqa: E402
                           config_xml, no_display_env, read, run, wait_for)

STAMPED = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S")
CONSOLE_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (DEBUG|INFO |WARN |ERROR) \S")


# ---------------------------------------------------------------------------------------------
# cli: every option without a display


def test_cli(agent, version):
    tmp = tempfile.mkdtemp(prefix="tandrel-cli-")
    try:
        missing = os.path.join(tmp, "no-such-folder")
        usage = "Usage: tandrel-agent"
        try_help = "Try 'tandrel-agent --help' for more information.\n"
        rows = [
            # args, exit status, stdout must hold, stderr must hold, stderr must be empty
            (["--help"], 0, [usage, "--headless", "--config-dir", "--check-updates", "--version"], [], True),
            (["-h"], 0, [usage], [], True),
            (["--version"], 0, ["Tandrel Agent " + version + "\n"], [], True),
            (["--bogus"], 2, [], ["tandrel-agent: Unknown long option 'bogus'\n" + try_help], False),
            (["--headless", "--bogus"], 2, [], ["Unknown long option 'bogus'\n" + try_help], False),
            (["stray-argument"], 2, [], ["Unexpected parameter 'stray-argument'\n" + try_help], False),
            (["--config-dir"], 2, [], ["config-dir", "requires a value", try_help], False),
            (["--log-format", "xml"], 2, [], ["--log-format is text or json, not 'xml'.\n" + try_help], False),
            (["--headless", "--config-dir", missing], 2, [], ["--config-dir: no such folder: " + missing], False),
        ]
        for args, status, want_out, want_err, quiet in rows:
            r = run(agent, args, no_display_env())
            name = " ".join(args)
            check(r.returncode == status, "%s: exit %d, wanted %d (stderr %r)" % (name, r.returncode, status, r.stderr))
            for text in want_out:
                check(text in r.stdout, "%s: standard output lacks %r: %r" % (name, text, r.stdout))
            for text in want_err:
                check(text in r.stderr, "%s: standard error lacks %r: %r" % (name, text, r.stderr))
            if quiet:
                check(r.stderr == "", "%s: standard error not empty: %r" % (name, r.stderr))
            if status != 0:
                check(r.stdout == "", "%s: printed on standard output: %r" % (name, r.stdout))
            if status == 2 and "--config-dir" not in args:
                # One line saying what was wrong and where to look: the usage would bury it.
                check(usage not in r.stderr and r.stderr.count("\n") == 2,
                      "%s: more than the error and the hint: %r" % (name, r.stderr))
        r = run(agent, ["--version"], no_display_env())
        check(r.stdout == "Tandrel Agent %s\n" % version, "--version prints exactly one line: %r" % r.stdout)

        # --config-dir wins over the environment variable: the bad configuration named on the
        # command line is the one refused, and the good one in the variable's folder is not read.
        good = os.path.join(tmp, "good")
        bad = os.path.join(tmp, "bad")
        os.makedirs(good)
        os.makedirs(bad)
        with open(os.path.join(good, "agent-config.xml"), "w") as f:
            f.write(config_xml("http://127.0.0.1:9", tmp, tmp))
        with open(os.path.join(bad, "agent-config.xml"), "w") as f:
            f.write(config_xml("http://127.0.0.1:9", tmp, tmp, idle="soon"))
        r = run(agent, ["--headless", "--config-dir", bad], no_display_env({"TANDREL_AGENT_CONFIG_DIR": good}))
        check(r.returncode == 1 and os.path.join(bad, "agent-config.xml") in r.stderr,
              "--config-dir did not win over TANDREL_AGENT_CONFIG_DIR: exit %d, %r" % (r.returncode, r.stderr))
        check(not os.path.exists(os.path.join(good, "agent.pid")), "the variable's folder got a pid file")
        r = run(agent, ["--headless"], no_display_env({"TANDREL_AGENT_CONFIG_DIR": bad}))
        check(r.returncode == 1 and os.path.join(bad, "agent-config.xml") in r.stderr,
              "TANDREL_AGENT_CONFIG_DIR alone is not used: exit %d, %r" % (r.returncode, r.stderr))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# headless: a short build against the fake server, signals, single instance, bad configurations


# Runs for a few seconds before it leaves its result: long enough to be stopped in the middle.
SLOW_PASSING = "sleep 3\n" + PASSING


def log_file_of(agent, program, config):
    """The activity log: named on the console only with --verbose, so looked for where the agent
    keeps it (beside the installation, else in the configuration folder)."""
    m = re.search(r"Log file: (.*)$", agent.out(), re.M)
    if m:
        return m.group(1)
    prefix = os.path.dirname(os.path.dirname(os.path.realpath(program)))
    for candidate in (os.path.join(prefix, "share", "logs", "tandrel-agent.log"),
                      os.path.join(config, "logs", "tandrel-agent.log")):
        if os.path.isfile(candidate):
            return candidate
    return ""


def test_headless(program, server, tools):
    ws = Workspace(server, tools, {"test_a.py": PASSING, "test_b.py": FAILING}, start_on_launch=False)
    agent = second = None
    try:
        # The configuration says "do not start on launch": the headless agent starts anyway.
        agent = Agent(program, ["--headless", "--config-dir", ws.config], no_display_env(), ws.dir, "agent")
        done = wait_for(lambda: len(ws.reports()) >= 2 or agent.proc.poll() is not None, 90)
        if not check(done and agent.proc.poll() is None, "the headless build did not post both results in 90 s"):
            agent.show()
            return
        builds = [str(r.get("build_id")) for r in ws.reports()]
        check(builds == ["71", "71"], "results posted for build 71: %r" % builds)
        check(ws.reported_spec_ids() == ["500", "501"], "reported spec ids %r" % ws.reported_spec_ids())

        pid_file = os.path.join(ws.config, "agent.pid")
        check(read(pid_file) == str(agent.pid), "pid file holds %r, the agent is %d" % (read(pid_file), agent.pid))

        wait_for(lambda: "result: FAIL test_b.py" in agent.out(), 10)
        wait_for(lambda: "build #71 summary:" in agent.out(), 20)
        out = agent.out()
        for text in ["INFO  STARTED", "New build #71 for shop", "test: test_a.py", "result: PASS test_a.py",
                     "result: FAIL test_b.py"]:
            lines = [l for l in out.splitlines() if text in l]
            check(lines and all(STAMPED.match(l) for l in lines), "no time-stamped line with %r" % text)
        statuses = [l.split("status: ", 1)[1] for l in out.splitlines() if STAMPED.match(l) and " status: " in l]
        # The console: every line "date time LEVEL message", one result line per test, a summary.
        check(all(CONSOLE_LINE.match(l) for l in out.splitlines()), "a console line is not 'date time LEVEL message': %r"
              % [l for l in out.splitlines() if not CONSOLE_LINE.match(l)][:3])
        check(len([l for l in out.splitlines() if "result: " in l]) == 2, "not one result line per test")
        check(any("build #71 summary: passed 1, failed 1, time limit 0, stopped 0, load errors 0" in l
                  for l in out.splitlines()), "no build summary line")
        check(not any(" DEBUG " in l for l in out.splitlines()), "DEBUG lines without --verbose")
        check(all(a != b for a, b in zip(statuses, statuses[1:])), "a status line repeats the one before it")

        log = log_file_of(agent, program, ws.config)
        check("Tandrel Agent launched!" in read(log), "the activity log %r lacks the launch entry" % log)
        # Where the agent found its files is detail for --verbose, not news for a service's journal.
        for detail in ("Checking locale dir", "Process Id =>", "Log file:", "/../"):
            check(detail not in out, "the console shows the start-up detail %r without --verbose" % detail)

        # A second agent on the same folder is refused and leaves the first one alone.
        second = run(program, ["--headless", "--config-dir", ws.config], no_display_env())
        check(second.returncode == 1, "second instance: exit %d, wanted 1" % second.returncode)
        check("another Tandrel Agent may be running" in second.stderr and pid_file in second.stderr,
              "second instance's message: %r" % second.stderr)
        check(read(pid_file) == str(agent.pid), "the second instance changed the pid file")
        check(agent.proc.poll() is None, "the first agent ended when the second one started")

        started = time.monotonic()
        status = agent.stop(signal.SIGTERM)
        check(status == 0, "SIGTERM: exit status %r, wanted 0" % status)
        check(time.monotonic() - started < 15, "SIGTERM took %.1f s" % (time.monotonic() - started))
        check("received SIGTERM" in agent.out(), "no line about the stop signal")
        # The build is over: no test runs that the agent could wait for, and it says so.
        check("received SIGTERM: no test is running; quitting" in agent.out(),
              "the idle agent's signal line: %r" % [l for l in agent.out().splitlines() if "SIGTERM" in l])
        check("Stopping after the current test" not in agent.out().split("received SIGTERM", 1)[-1],
              "an idle agent promised to wait for a test")
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        ws.close()

    # SIGINT (Ctrl+C over SSH) ends it the same way.
    ws = Workspace(server, tools, {"test_a.py": PASSING})
    try:
        agent = Agent(program, ["--headless", "--config-dir", ws.config], no_display_env(), ws.dir, "agent")
        check(wait_for(lambda: ws.requests("building"), 30), "the headless agent did not poll in 30 s")
        status = agent.stop(signal.SIGINT)
        check(status == 0, "SIGINT: exit status %r, wanted 0" % status)
    finally:
        agent.stop(signal.SIGKILL)
        ws.close()

    test_stop_during_a_test(program, server, tools)
    test_bad_configurations(program, tools)
    test_idle_without_libcurl(program, server, tools)


def test_idle_without_libcurl(program, server, tools):
    """An idle agent polling a plain http:// server has not loaded libcurl (nor the TLS, LDAP and
    SSH libraries it brings); a build's result post loads it."""
    ws = Workspace(server, tools, {"test_a.py": PASSING}, idle_checks=2)
    agent = None
    try:
        agent = Agent(program, ["--headless", "--config-dir", ws.config], no_display_env(), ws.dir, "agent")
        polled = wait_for(lambda: len(ws.requests("building")) >= 2, 30)
        if not check(polled, "the idle agent did not check twice in 30 s"):
            agent.show()
            return
        maps = read("/proc/%d/maps" % agent.pid)
        check(maps and "libcurl" not in maps and "libgnutls" not in maps,
              "the idle agent mapped libcurl or gnutls: %r"
              % sorted(set(l.split()[-1] for l in maps.splitlines() if "curl" in l or "gnutls" in l)))
        check(wait_for(lambda: ws.reports(), 60), "the build after the idle checks posted no result in 60 s")
        check("libcurl" in read("/proc/%d/maps" % agent.pid), "posting a result did not load libcurl")
    finally:
        if agent:
            agent.stop(signal.SIGTERM, 10)
            agent.stop(signal.SIGKILL)
        ws.close()


def test_stop_during_a_test(program, server, tools):
    """SIGTERM while a test runs: that test finishes and reports, nothing more is asked, exit 0."""
    ws = Workspace(server, tools, {"test_slow.py": SLOW_PASSING, "test_next.py": PASSING})
    agent = None
    try:
        agent = Agent(program, ["--headless", "--config-dir", ws.config], no_display_env(), ws.dir, "agent")
        running = wait_for(lambda: "test: test_slow.py" in agent.out(), 60)
        if not check(running, "the slow test did not start in 60 s"):
            agent.show()
            return
        agent.proc.send_signal(signal.SIGTERM)
        try:
            status = agent.proc.wait(60)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "SIGTERM during a test: exit status %r, wanted 0" % status)
        check(ws.reported_spec_ids() == ["500"], "reported after the stop: %r, wanted the running test" %
              ws.reported_spec_ids())
        handed = [r.get("answer", {}).get("content", "") for r in ws.requests("next_test")]
        check(not any("test_next.py" in h for h in handed), "a next test was asked for after the stop: %r" % handed)
        check(not os.path.exists(os.path.join(ws.config, "agent.pid")), "the pid file stayed after a clean quit")
        if FAILURES:
            agent.show()
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        ws.close()


def test_bad_configurations(program, tools):
    tmp = tempfile.mkdtemp(prefix="tandrel-badconfig-")
    try:
        good = config_xml("http://127.0.0.1:9", tmp, tools)
        rows = [
            ("malformed XML", "<config><agent></config>",
             ["line 1, column 16: cannot read it as XML", "</config> where </agent> was expected"]),
            # The reader itself names line 4, where <agent> opened; the typo is on line 12.
            ("mismatched closing tag", good.replace("</agent>", "</agnt>"),
             ["line 12, column 5: cannot read it as XML", "</agnt> where </agent> was expected"]),
            ("empty file", "", ["line 1, column 1: cannot read it as XML"]),
            ("interval without a number", config_xml("http://127.0.0.1:9", tmp, tools, build="soon"),
             ['line 7, column 9: element agent/build_check_interval "soon" is not a number']),
            ("interval out of range", config_xml("http://127.0.0.1:9", tmp, tools, idle="99999999999"),
             ['line 6, column 9: element agent/idle_check_interval "99999999999" is out of range']),
            ("URL without a scheme", config_xml("127.0.0.1:9", tmp, tools),
             ['line 3, column 13: element master/url "127.0.0.1:9" is not a server URL']),
        ]
        for name, text, want in rows:
            folder = os.path.join(tmp, re.sub(r"\W+", "-", name))
            os.makedirs(folder)
            path = os.path.join(folder, "agent-config.xml")
            with open(path, "w") as f:
                f.write(text)
            r = run(program, ["--headless", "--config-dir", folder], no_display_env())
            check(r.returncode == 1, "%s: exit %d, wanted 1" % (name, r.returncode))
            lines = r.stderr.splitlines()
            check(len(lines) == 1, "%s: %d lines on standard error, wanted 1: %r" % (name, len(lines), r.stderr))
            check(path in r.stderr, "%s: the line does not name %s: %r" % (name, path, r.stderr))
            for w in want:
                check(w in r.stderr, "%s: the line lacks %r: %r" % (name, w, r.stderr))
            check(not os.path.exists(os.path.join(folder, "agent.pid")), "%s: a pid file was written" % name)
            with open(path) as f:
                check(f.read() == text, "%s: the configuration file was changed" % name)
            check(sorted(os.listdir(folder)) in (["agent-config.xml"], ["agent-config.xml", "logs"]),
                  "%s: files were added: %r" % (name, os.listdir(folder)))
            logs = os.path.join(folder, "logs", "crash.log")
            check(not os.path.exists(logs), "%s: a crash record was written" % name)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# gl: the window's process runs without GL, and its children do not inherit the switch

GL_LIBRARY = re.compile(r"/(libGLX|libGL|libEGL|libgallium|[a-z0-9_]+_dri)[^/]*\.so", re.M)
ENV_DUMP = 'env > "$DUMP_DIR/env-$(basename "$0").txt"\n'


def test_gl(program, server, tools):
    if not os.environ.get("DISPLAY"):
        check(False, "gl needs an X display (run it under scripts/with-xvfb)")
        return
    for user_value in (None, "disable"):
        ws = Workspace(server, tools, {"test_env.py": ENV_DUMP + PASSING})
        agent = None
        try:
            env = dict(os.environ)
            env.pop("GDK_GL", None)
            env["DUMP_DIR"] = ws.dir
            if user_value is not None:
                env["GDK_GL"] = user_value
            agent = Agent(program, ["--config-dir", ws.config], env, ws.dir, "window")
            done = wait_for(lambda: ws.reports() or agent.proc.poll() is not None, 90)
            label = "GDK_GL %s" % ("unset" if user_value is None else "=" + user_value)
            if not check(done and agent.proc.poll() is None, "%s: the window agent posted no result in 90 s" % label):
                agent.show()
                continue
            dump = read(os.path.join(ws.dir, "env-test_env.py.txt"))
            child = dict(l.split("=", 1) for l in dump.splitlines() if "=" in l)
            check("SHOP_TOKEN" in child, "%s: the test's environment was not recorded" % label)
            check(child.get("GDK_GL") == user_value,
                  "%s: the test process saw GDK_GL=%r" % (label, child.get("GDK_GL")))
            maps = read("/proc/%d/maps" % agent.pid)
            gl = sorted(set(m.group(0) for m in GL_LIBRARY.finditer(maps)))
            check(maps and not gl, "%s: the window's process loaded GL libraries: %r" % (label, gl))
        finally:
            if agent:
                agent.stop(signal.SIGTERM, 10)
                agent.stop(signal.SIGKILL)
            ws.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["cli", "headless", "gl"])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--server")
    parser.add_argument("--tools")
    parser.add_argument("--version", dest="expect_version", default="2.2.1")
    args = parser.parse_args()
    if args.what == "cli":
        test_cli(args.agent, args.expect_version)
    elif args.what == "headless":
        test_headless(args.agent, args.server, args.tools)
    else:
        test_gl(args.agent, args.server, args.tools)
    if FAILURES:
        print("%s: %d check(s) failed" % (args.what, len(FAILURES)), flush=True)
        return 1
    print("%s: all checks passed" % args.what, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

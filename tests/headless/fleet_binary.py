#!/usr/bin/env python3
"""The headless program as a fleet operator meets it: the status endpoint and unattended set-up.

  fleet_binary.py status    --agent PATH --server PATH --tools DIR [--promtool PATH]
  fleet_binary.py healthz   --agent PATH --server PATH --tools DIR
  fleet_binary.py configure --agent PATH
  fleet_binary.py docs      --agent PATH [--source DIR]

Everything happens in temporary folders, against the fake build server on 127.0.0.1.
Exits non-zero when a check fails. Python standard library only (promtool when given).
"""

import argparse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (FAILURES, FAILING, PASSING, Agent, Workspace, check, config_xml,  # noqa: E402
                           end_process, no_display_env, read, run, wait_for)


def fetch(url, timeout=5):
    """(status, body); (0, reason) when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (urllib.error.URLError, OSError) as e:
        return 0, str(e)


def sample(metrics, name, **labels):
    want = ",".join('%s="%s"' % kv for kv in sorted(labels.items()))
    for line in metrics.splitlines():
        if line.startswith("#"):
            continue
        key, _, value = line.rpartition(" ")
        if key.split("{")[0] != name:
            continue
        got = key[len(name):].strip("{}")
        if ",".join(sorted(got.split(","))) == want or (not labels and got == ""):
            return float(value)
    return None


def test_status(program, server, tools, promtool, window=False):
    ws = Workspace(server, tools, {"test_a.py": PASSING, "test_b.py": FAILING})
    agent = None
    restarted = None
    try:
        if window:
            # The window program on the display it was given serves the same endpoint.
            env = dict(os.environ)
            env.pop("TANDREL_AGENT_CONFIG_DIR", None)
            agent = Agent(program, ["--config-dir", ws.config, "--status-address", "127.0.0.1:0"], env, ws.dir, "agent")
        else:
            agent = Agent(program, ["--headless", "--config-dir", ws.config, "--status-address", "127.0.0.1:0"],
                          no_display_env(), ws.dir, "agent")
        wait_for(lambda: "status endpoint: " in agent.out() or agent.proc.poll() is not None, 30)
        m = re.search(r"status endpoint: (http://127\.0\.0\.1:\d+)/healthz", agent.out())
        if not check(m is not None, "no status endpoint line"):
            agent.show()
            return
        base = m.group(1)
        done = wait_for(lambda: len(ws.reports()) >= 2, 90)
        if not check(done, "the build did not post both results in 90 s"):
            agent.show()
            return
        status, body = fetch(base + "/healthz")
        check(status == 200 and body == "ok\n", "/healthz while working: %r %r" % (status, body))
        check(fetch(base + "/nothing")[0] == 404, "an unknown path is not 404")

        # The server goes away: what the agent counted must match what the server saw.
        port = ws.url.rsplit(":", 1)[1]
        end_process(ws.server)
        time.sleep(1.5)
        status, metrics = fetch(base + "/metrics")
        check(status == 200, "/metrics: %r" % status)
        with open(os.path.join(ws.dir, "metrics.txt"), "w") as f:
            f.write(metrics)
        if promtool:
            r = subprocess.run([promtool, "check", "metrics"], input=metrics, capture_output=True, text=True,
                               timeout=60)
            check(r.returncode == 0, "promtool check metrics: %s %s" % (r.stdout, r.stderr))
        check(sample(metrics, "tandrel_agent_tests_total", outcome="pass") == 1, "pass count")
        check(sample(metrics, "tandrel_agent_tests_total", outcome="fail") == 1, "fail count")
        check(sample(metrics, "tandrel_agent_test_duration_seconds_count") == 2, "duration count")
        check(sample(metrics, "tandrel_agent_build_id") in (0, 71), "build id")
        check(sample(metrics, "tandrel_agent_resident_memory_bytes") > 1e6, "resident memory")
        check(sample(metrics, "tandrel_agent_info", version=read_version(program)) == 1, "info")
        for endpoint, recorded in (("building", "building"), ("next_test", "next_test"),
                                   ("report_test_result", "report")):
            seen = len(ws.requests(recorded))
            counted = sample(metrics, "tandrel_agent_server_requests_total", endpoint=endpoint, outcome="ok")
            check(counted == seen, "%s: agent counted %r answered requests, the server saw %d"
                  % (endpoint, counted, seen))
        contact = sample(metrics, "tandrel_agent_last_server_contact_timestamp_seconds")
        check(contact and time.time() - 60 < contact <= time.time(), "last contact %r" % contact)

        # Unanswered for three poll intervals: 503 with the reason; answered again: 200.
        check(wait_for(lambda: fetch(base + "/healthz")[0] == 503, 90), "/healthz never went 503")
        status, body = fetch(base + "/healthz")
        check("no answer from the build server" in body and body.count("\n") == 1, "503 body %r" % body)
        restarted = subprocess.Popen([server, "--scenario", os.path.join(ws.dir, "scenario.json"), "--port", port], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        check(wait_for(lambda: fetch(base + "/healthz")[0] == 200, 60), "/healthz did not come back to 200")
        print("---- /metrics sample\n" + metrics, flush=True)
        check(agent.stop(signal.SIGTERM) == 0, "SIGTERM exit status")
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        if restarted:
            end_process(restarted)
        ws.close()

    # An address that cannot be used ends the start with one line.
    tmp = tempfile.mkdtemp(prefix="tandrel-status-")
    try:
        ws2 = Workspace(server, tools, {"test_a.py": PASSING})
        try:
            r = run(program, ["--headless", "--config-dir", ws2.config, "--status-address", "127.0.0.1:99999"],
                    no_display_env())
            check(r.returncode == 1 and "status endpoint" in r.stderr, "bad address: %d %r" % (r.returncode, r.stderr))
            check(not os.path.exists(os.path.join(ws2.config, "agent.pid")), "a refused start left its pid file")
        finally:
            ws2.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def test_healthz(program, server, tools):
    """/healthz against a server that stops answering, with the idle interval N configured: 503
    no sooner than 3 N after the last answer and no later than 3 N + one poll after the server
    went away; 200 again once a server answers on that port."""
    interval = 5  # seconds; the smallest the settings take
    ws = Workspace(server, tools, {"test_a.py": PASSING}, idle_checks=10 ** 6)
    ws.write_config(config_xml(ws.url, ws.results, tools, idle=str(interval)))
    agent = restarted = None
    probes = []  # (sent, returned, status, body)

    def probe():
        sent = time.monotonic()
        status, body = fetch(base + "/healthz", timeout=2)
        probes.append((sent, time.monotonic(), status, body))
        return status

    try:
        agent = Agent(program, ["--headless", "--config-dir", ws.config, "--status-address", "127.0.0.1:0"],
                      no_display_env(), ws.dir, "agent")
        wait_for(lambda: "status endpoint: " in agent.out() or agent.proc.poll() is not None, 30)
        m = re.search(r"status endpoint: (http://127\.0\.0\.1:\d+)/healthz", agent.out())
        if not check(m is not None, "healthz: no status endpoint line"):
            agent.show()
            return
        base = m.group(1)
        check(wait_for(lambda: len(ws.requests("building")) >= 2, 30), "healthz: the agent does not poll")
        check(probe() == 200, "healthz: %r while the server answers" % (probes[-1][2:],))

        # The server goes right after answering a poll, so the last answer is known to the poll.
        seen = len(ws.requests("building"))
        check(wait_for(lambda: len(ws.requests("building")) > seen, 3 * interval), "healthz: no poll to stop after")
        last_answer = time.monotonic() - 0.1  # the record is read every 0.1 s
        port = ws.url.rsplit(":", 1)[1]
        end_process(ws.server)
        stopped = time.monotonic()
        limit = stopped + 3 * interval + interval
        while time.monotonic() < limit + 5 and probe() != 503:
            time.sleep(0.2)
        early = [p for p in probes if p[1] < last_answer + 3 * interval - 0.5 and p[0] > stopped and p[2] != 200]
        check(not early, "healthz: %d probe(s) unhealthy before 3 x %d s without an answer: %r"
              % (len(early), interval, [(round(p[1] - stopped, 2), p[2]) for p in early][:3]))
        late = [p for p in probes if p[0] > limit and p[2] != 503]
        check(probes[-1][2] == 503 and not late, "healthz: not 503 within 3 x %d s + one poll of the server's end "
              "(last probe %.1f s after: %r)" % (interval, probes[-1][0] - stopped, probes[-1][2:]))
        turned = next((p for p in probes if p[2] == 503), None)
        if turned:
            check("no answer from the build server" in turned[3] and turned[3].count("\n") == 1,
                  "healthz: 503 body %r" % turned[3])
            print("healthz: 503 %.1f s after the server stopped (%.1f s after its last answer; limit %d s + "
                  "one poll)" % (turned[1] - stopped, turned[1] - last_answer, 3 * interval), flush=True)

        record = os.path.join(ws.dir, "requests-again.jsonl")
        restarted = subprocess.Popen([server, "--scenario", os.path.join(ws.dir, "scenario.json"), "--port", port,
                                      "--record", record], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        back = wait_for(lambda: probe() == 200, 90)
        check(back, "healthz: not 200 again within 90 s of the server's return")
        if back:
            # Healthy again because the server answered, not because time passed.
            check('"endpoint":"building"' in read(record).replace(" ", ""),
                  "healthz: 200 before the returned server answered anything")
        check(agent.stop(signal.SIGTERM) == 0, "healthz: SIGTERM exit status")
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        if restarted:
            end_process(restarted)
        ws.close()


def read_version(program):
    r = run(program, ["--version"], no_display_env())
    return r.stdout.strip().rsplit(" ", 1)[-1]


def test_configure(program):
    tmp = tempfile.mkdtemp(prefix="tandrel-configure-")
    try:
        folder = os.path.join(tmp, "new-machine", "config")  # does not exist yet
        args = ["--configure", "--app-env", "shop:API_TOKEN=tok-9f8e7d", "--server", "https://ci.lab.example",
                "--name", "lab-07", "--config-dir", folder]
        r = run(program, args, no_display_env())
        path = os.path.join(folder, "agent-config.xml")
        check(r.returncode == 0, "configure: exit %d %r" % (r.returncode, r.stderr))
        check("agent name: " in r.stdout and "lab-07" in r.stdout, "configure printed %r" % r.stdout)
        check("tok-9f8e7d" not in r.stdout + r.stderr, "a secret value was printed")
        text = read(path)
        check("<url>https://ci.lab.example</url>" in text and "<name>lab-07</name>" in text, "file: %r" % text)
        mode = stat.S_IMODE(os.stat(path).st_mode) if os.path.exists(path) else None
        check(mode == 0o600, "mode %r" % mode)

        before = read(path)
        r = run(program, ["--configure", "--server", "ftp//nonsense", "--name", "x", "--config-dir", folder],
                no_display_env())
        check(r.returncode == 2 and "--configure" in r.stderr, "invalid URL: %d %r" % (r.returncode, r.stderr))
        check(read(path) == before, "an invalid value changed the file")
        r = run(program, ["--configure", "--server", "http://s"], no_display_env())
        check(r.returncode == 2 and "--name" in r.stderr, "missing --name: %d %r" % (r.returncode, r.stderr))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def test_docs(program, source):
    """--help, the man page and the bash completion name the same options, and --help says
    what the issue of a user without a manual needs: DIR, the folder rule, the exit codes."""
    r = run(program, ["--help"], no_display_env())
    check(r.returncode == 0, "--help exit %d" % r.returncode)
    help_options = set(re.findall(r"(--[a-z][a-z-]+)", r.stdout))
    man = read(os.path.join(source, "share/man/man1/tandrel-agent.1")).replace("\\-", "-")
    completion = read(os.path.join(source, "share/bash-completion/completions/tandrel-agent"))
    for option in sorted(help_options):
        check(option in man, "the man page lacks %s" % option)
        check(option in completion, "the completion lacks %s" % option)
    for option in set(re.findall(r"(--[a-z][a-z-]+)", completion)):
        check(option in help_options, "the completion offers %s, which --help does not know" % option)
        bad = run(program, [option, "x"] if option in ("--config-dir",) else [option, "--bogus"], no_display_env())
        check("Unknown long option '%s'" % option[2:] not in bad.stderr, "the program does not know %s" % option)
    for text in ("--config-dir DIR", "TANDREL_AGENT_CONFIG_DIR", "~/.tandrel", "Exit status", "<str>"):
        check((text in r.stdout) == (text != "<str>"), "--help and %r" % text)
    # The man page names every file and signal a person on a service's machine asks about.
    for text in ("agent-config.xml", "tandrel-agent.log", "crash.log", "outbox/", "running/", ".SH SIGNALS",
                 "SIGHUP", "--check-updates", "spec_id"):
        check(text in man, "the man page lacks %r" % text)
    for status in ("0", "1", "2"):
        check(".B %s\n" % status in man, "the man page lacks exit status %s" % status)
    # The build tree holds them where an install puts them, beside bin/.
    prefix = os.path.dirname(os.path.dirname(os.path.abspath(program)))
    for relative in ("share/man/man1/tandrel-agent.1", "share/bash-completion/completions/tandrel-agent"):
        built = os.path.join(prefix, relative)
        check(os.path.isfile(built) and read(built) == read(os.path.join(source, relative)),
              "the build tree lacks an up-to-date %s" % relative)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["status", "healthz", "configure", "docs"])
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    parser.add_argument("--agent", required=True)
    parser.add_argument("--server")
    parser.add_argument("--tools")
    parser.add_argument("--promtool", default=shutil.which("promtool"))
    parser.add_argument("--window", action="store_true", help="status: the window program (needs $DISPLAY)")
    args = parser.parse_args()
    if args.what == "status":
        if not args.promtool:
            print("promtool not found: the exposition format is checked by the unit tests only", flush=True)
        test_status(args.agent, args.server, args.tools, args.promtool, args.window)
    elif args.what == "healthz":
        test_healthz(args.agent, args.server, args.tools)
    elif args.what == "docs":
        test_docs(args.agent, args.source)
    else:
        test_configure(args.agent)
    if FAILURES:
        print("%d passed, %d failed" % (0, len(FAILURES)))
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

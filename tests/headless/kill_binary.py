#!/usr/bin/env python3
"""A killed agent's test is reported exactly once, on the real programs.

  kill_binary.py --agent PATH --server PATH --tools DIR [--timelines FILE]

`--agent` is tandrel-agent-headless, `--server` the fake-build-server program, `--tools` a folder
whose `pytest` runs a test script as a shell script. Each case starts the agent on its own
configuration folder, kills it with SIGKILL at one moment of a test's life, starts it again on
the same folder and reads what the server(s) received:

  running   0.2 s into a 3 s test             -> one post: a load error saying why
  held      the first result post is held; the server goes away without answering, and
            another one that answers OK takes its port        -> one accepted post: the real result
  answered  the first result post is held and answered after the agent died (the server believes
            it accepted it, nobody heard the OK); the same server takes the restart's post
                                              -> one accepted post: the real result
  refused   the result is read while nothing listens on the server's port (persisted, never
            posted); a server that answers OK comes up before the restart
                                              -> one accepted post: the real result
  recorded  the OK was heard, the agent still tidies up after the test (a screenshots folder of
            many files)                       -> nothing more: the accepted result stays the only one
  twice     as `running`, and killed again while the restart's load error waits for the server
                                              -> one accepted post: the load error

"Accepted" is a report post the server answered OK to while its client was still there to
hear it: the server's --answers file says so. Before the cases, that file is checked against
clients that stay, leave and are dropped. Each case prints its timeline (hand-out, kill,
restart, post, answer; seconds after the hand-out); --timelines also writes them to FILE.
Python standard library only.
"""

import http.client
import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (FAILURES, Agent, FakeServer, check, config_xml,  # noqa: E402
                           kill_leftovers, no_display_env, part, process_gone, program_args, pytest_build, read,
                           wait_for)

LOAD_ERROR_TEXT = "the agent stopped while this test was running"


def junit(marker):
    return """cat > "$OUT" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<testsuites><testsuite name="kill" tests="1" failures="0" errors="0" time="0.01">
<testcase classname="kill" name="%s" time="0.01"></testcase></testsuite></testsuites>
EOF
""" % marker


def Server(program, scenario, folder, tag, port=0):
    """A fake server keeping its answer file, started again for a while when its port is not free yet.
    Times are on this script's monotonic clock (the server's own are offsets from when it said it
    listens)."""
    return FakeServer(program, scenario, folder, tag, port, answers=True, retry_seconds=20)


# ---------------------------------------------------------------------------------------------
# The answer file itself: a client that stays hears its answer; one that left, or was dropped, not.


def check_answer_file(program):
    folder = tempfile.mkdtemp(prefix="tandrel-answers-")
    server = None
    try:
        scenario = {"build": {"build_id": 5}, "scripts": {"report": [
            {"count": 1, "delay_ms": 600000}, {"count": 3, "drop": True}]}}
        server = Server(program, scenario, folder, "s")
        path = "/parallel/builds/5/report_test_result"
        leaving = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        leaving.request("POST", path, body="spec_id=1", headers={"Content-Type": "text/plain"})
        check(wait_for(lambda: len(server.requests("report")) == 1, 10), "answers: the held post was not recorded")
        leaving.close()
        staying = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        staying.request("POST", path, body="spec_id=2", headers={"Content-Type": "text/plain"})
        body = staying.getresponse().read()
        staying.close()
        check(body == b"OK", "answers: the second post was answered %r" % body)
        dropped = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        dropped.request("POST", path, body="spec_id=3", headers={"Content-Type": "text/plain"})
        try:
            dropped.getresponse().read()
            check(False, "answers: the dropped post got an answer")
        except (http.client.HTTPException, OSError):
            pass
        dropped.close()
        # Stopping cuts the held answer short: it goes out, to a client that left long ago.
        server.stop()
        heard = {seq: a.get("heard") for seq, a in server.answers().items()}
        check(heard == {1: False, 2: True, 3: False},
              "answers: heard by seq %r, wanted {1: False, 2: True, 3: False}" % heard)
        ok = all(a.get("endpoint") == "report" and isinstance(a.get("time_ms"), int) for a in server.answers().values())
        check(ok, "answers: entries lack endpoint or time: %r" % server.answers())
        held = server.answers().get(1, {})
        first = server.requests("report")[0]
        check(held.get("time_ms", -1) >= first.get("time_ms", 0), "answers: the held answer predates its request")
        print("%s answer file: heard %r" % ("ok  " if heard == {1: False, 2: True, 3: False} else "FAIL", heard),
              flush=True)
    finally:
        if server:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The kill cases


class Case:
    def __init__(self, args, name, build_id, spec_id, script, report_script=None):
        self.args = args
        self.name = name
        self.build_id = build_id
        self.spec_id = str(spec_id)
        self.dir = tempfile.mkdtemp(prefix="tandrel-kill-")
        self.config = os.path.join(self.dir, "config")
        self.results = os.path.join(self.dir, "results")
        self.checkout = os.path.join(self.dir, "checkout")
        self.pids = os.path.join(self.dir, "pids")
        for d in (self.config, self.results, os.path.join(self.checkout, "tests")):
            os.makedirs(d)
        with open(os.path.join(self.checkout, "tests", "victim.py"), "w") as f:
            f.write(('echo $$ >> "%s"\n' % self.pids) + script.replace("@DIR@", self.dir))
        scenario = self.scenario([{"spec_file": "victim.py", "spec_id": spec_id}])
        if report_script:
            scenario["scripts"] = {"report": report_script}
        self.servers = [Server(args.server, scenario, self.dir, "server1")]
        self.port = self.servers[0].port
        with open(os.path.join(self.config, "agent-config.xml"), "w") as f:
            f.write(config_xml(self.servers[0].url, self.results, args.tools))
        self.agents = []
        self.events = []  # (time, what, detail)

    def scenario(self, tests):
        return {"build": pytest_build(self.build_id, self.checkout), "tests": tests}

    # -- the agent

    def start_agent(self, label):
        agent = Agent(self.args.agent, ["--headless", "--config-dir", self.config], no_display_env(), self.dir,
                      "agent%d" % (len(self.agents) + 1))
        self.agents.append(agent)
        self.events.append((time.monotonic(), label, "agent pid %d" % agent.pid))
        return agent

    def kill_agent(self):
        agent = self.agents[-1]
        self.events.append((time.monotonic(), "kill", "SIGKILL to pid %d" % agent.pid))
        agent.proc.send_signal(signal.SIGKILL)
        agent.proc.wait()

    def replace_server(self, tests):
        """A server that answers OK on the port the agent knows; the build's tests all handed out."""
        self.servers[-1].stop()
        self.events.append((time.monotonic(), "server", "%s stopped" % self.servers[-1].tag))
        self.servers.append(Server(self.args.server, self.scenario(tests), self.dir,
                                   "server%d" % (len(self.servers) + 1), self.port))
        self.events.append((self.servers[-1].base, "server", "%s listens on the same port" % self.servers[-1].tag))

    # -- what the servers saw

    def posts(self):
        """Every report post for the spec: (server, request, answer or None)."""
        out = []
        for server in self.servers:
            answers = server.answers()
            for r in server.requests("report"):
                if part(r, "spec_id") == self.spec_id:
                    out.append((server, r, answers.get(r["seq"])))
        return out

    def accepted(self):
        return [(s, r, a) for s, r, a in self.posts()
                if 200 <= r["answer"].get("status", 0) < 300 and r["answer"].get("content") == "OK"
                and a is not None and a.get("heard")]

    def folder_entries(self, name, suffix):
        try:
            return [n for n in os.listdir(os.path.join(self.config, name))
                    if n.endswith(suffix) and not n.startswith(".")]
        except OSError:
            return []

    def outbox(self):
        return self.folder_entries("outbox", ".result")

    def journal(self):
        return self.folder_entries("running", ".json")

    def test_pids(self):
        return [int(p) for p in read(self.pids).split()]

    def settled(self):
        """One accepted post, nothing left to send, and the agent asked for a build after it."""
        accepted = self.accepted()
        if not accepted or self.outbox() or self.journal():
            return False
        server, post, _ = accepted[-1]
        return any(r["time_ms"] > post["time_ms"] for r in server.requests("building"))

    def handed_out(self):
        for server in self.servers:
            for r in server.requests("next_test"):
                if r["answer"].get("content", "").endswith("|" + self.spec_id):
                    return server.at(r["time_ms"])
        return None

    # -- the timeline

    def timeline(self):
        events = list(self.events)
        for server, r, a in self.posts():
            kind = "load error" if LOAD_ERROR_TEXT in (part(r, "result_xml") or "") else "real result"
            events.append((server.at(r["time_ms"]), "post", "%s #%d, %s" % (server.tag, r["seq"], kind)))
            if a is not None:
                said = "dropped" if r["answer"].get("dropped") else repr(r["answer"].get("content"))
                events.append((server.at(a["time_ms"]), "answer", "%s #%d %s, %s" % (
                    server.tag, r["seq"], said, "heard" if a.get("heard") else "nobody heard it")))
            else:
                events.append((server.at(r["time_ms"]), "answer", "%s #%d none given" % (server.tag, r["seq"])))
        zero = self.handed_out()
        if zero is not None:
            events.append((zero, "hand-out", "next_test answered victim.py|%s" % self.spec_id))
        else:
            zero = min(e[0] for e in events)
        lines = ["%s (build %d, spec %s)" % (self.name, self.build_id, self.spec_id)]
        for when, what, detail in sorted(events, key=lambda e: e[0]):
            lines.append("  %+8.3f s  %-9s %s" % (when - zero, what, detail))
        return "\n".join(lines)

    def close(self):
        for agent in self.agents:
            if agent.proc.poll() is None:
                agent.proc.kill()
                agent.proc.wait()
        kill_leftovers(self.test_pids())
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def finish_case(case, label, real_marker):
    """After the restart: exactly one accepted post for the spec, of the wanted kind; nothing
    left in the outbox or the journal; the restarted agent ends cleanly."""
    settled = wait_for(case.settled, 45)
    check(settled, "%s: no settled state within 45 s (accepted %d, outbox %r, journal %r)"
          % (label, len(case.accepted()), case.outbox(), case.journal()))
    accepted = case.accepted()
    check(len(accepted) == 1, "%s: %d accepted posts for the spec, wanted exactly 1" % (label, len(accepted)))
    if accepted:
        text = part(accepted[0][1], "result_xml") or ""
        if real_marker is None:
            check(LOAD_ERROR_TEXT in text and "TEST_LOAD_ERROR" in text and "no result was read" in text,
                  "%s: the accepted post is not the load error: %r" % (label, text[:300]))
        else:
            check(real_marker in text and "TEST_LOAD_ERROR" not in text,
                  "%s: the accepted post is not the test's own result: %r" % (label, text[:300]))
    # Other reports reached no one's ears or were no result of this spec at all.
    others = [r for s in case.servers for r in s.requests("report") if part(r, "spec_id") != case.spec_id]
    check(not others, "%s: %d posts for another spec" % (label, len(others)))
    agent = case.agents[-1]
    check(agent.proc.poll() is None, "%s: the restarted agent is gone (exit %r)" % (label, agent.proc.poll()))
    check(wait_for(lambda: all(process_gone(p) for p in case.test_pids()), 15),
          "%s: a test process of the killed agent still runs" % label)
    check(agent.stop(signal.SIGTERM) == 0, "%s: the restarted agent did not end with status 0" % label)


def case_running(args):
    """Killed 0.2 s into a 3 s test: nothing was read, so the restart posts a load error."""
    label = "running"
    case = Case(args, "a. killed 0.2 s into a 3 s test", 81, 901,
                'touch "@DIR@/started"\nsleep 3\ntouch "@DIR@/finished"\n' + junit("never-read"))
    started = os.path.join(case.dir, "started")
    try:
        case.start_agent("start")
        if not check(wait_for(lambda: os.path.exists(started), 60), "%s: the test did not start" % label):
            case.agents[-1].show()
            return case
        case.events.append((time.monotonic(), "test", "the test's script runs"))
        time.sleep(0.2)  # the moment of the kill: into the test, well before its end
        case.kill_agent()
        check(len(case.journal()) == 1, "%s: %d journal records after the kill, wanted 1" % (label, len(case.journal())))
        check(not case.outbox(), "%s: something in the outbox before any result was read" % label)
        check(not case.posts(), "%s: a post before the kill" % label)
        case.start_agent("restart")
        finish_case(case, label, None)
        restarted = case.agents[-1].out()
        # The killed agent's test still ran at the restart (unless the restart was slower than the
        # test): the new agent ended it.
        check("left running by an earlier agent" in restarted or os.path.exists(os.path.join(case.dir, "finished")),
              "%s: the restarted agent did not end the killed agent's test processes" % label)
        check(re.search(r"WARN  result: LOAD ERROR victim\.py: " + LOAD_ERROR_TEXT +
                        r" \(started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\); no result was read", restarted),
              "%s: no console line naming the spec and the reason" % label)
        return case
    except BaseException:
        case.close()
        raise


def case_held(args):
    """The first post is held; the agent dies; the server goes without answering; a server that
    answers OK takes its port; the restart sends the kept result."""
    label = "held"
    case = Case(args, "b. killed while the first post waits for the server", 82, 902, junit("kill-marker-held"),
                [{"count": 1, "delay_ms": 600000, "drop": True}])
    try:
        case.start_agent("start")
        server = case.servers[0]
        if not check(wait_for(lambda: case.posts(), 60), "%s: no post within 60 s" % label):
            case.agents[-1].show()
            return case
        case.kill_agent()
        check(len(case.outbox()) == 1, "%s: %d outbox entries after the kill, wanted the persisted result"
              % (label, len(case.outbox())))
        check(not case.accepted(), "%s: a post was accepted before the kill" % label)
        case.replace_server([])
        check(server.answers().get(case.posts()[0][1]["seq"], {}).get("heard") is False,
              "%s: the held post was heard" % label)
        case.start_agent("restart")
        finish_case(case, label, "kill-marker-held")
        return case
    except BaseException:
        case.close()
        raise


def case_answered(args):
    """The server holds its OK until the agent has died, then gives it to nobody; the same server
    takes the restart's post."""
    label = "answered"
    case = Case(args, "c. killed while the server holds its OK", 83, 903, junit("kill-marker-answered"),
                [{"count": 1, "delay_ms": 5000}])
    try:
        case.start_agent("start")
        server = case.servers[0]
        if not check(wait_for(lambda: case.posts(), 60), "%s: no post within 60 s" % label):
            case.agents[-1].show()
            return case
        case.kill_agent()
        check(len(case.outbox()) == 1, "%s: %d outbox entries after the kill, wanted the persisted result"
              % (label, len(case.outbox())))
        seq = case.posts()[0][1]["seq"]
        if check(wait_for(lambda: seq in server.answers(), 30), "%s: the held answer never went out" % label):
            # Otherwise the kill came after the OK: the case did not test what it says.
            check(server.answers()[seq].get("heard") is False,
                  "%s: the agent heard the OK before the kill (the kill came too late)" % label)
        case.start_agent("restart")
        finish_case(case, label, "kill-marker-answered")
        oks = [r for s, r, a in case.posts() if r["answer"].get("content") == "OK"]
        check(len(oks) == 2, "%s: the server answered OK %d times, wanted 2 (one unheard)" % (label, len(oks)))
        return case
    except BaseException:
        case.close()
        raise


def case_refused(args):
    """The result is read while nothing listens: persisted, never posted. A server is back before
    the restart."""
    label = "refused"
    gate = "@DIR@/go"
    case = Case(args, "d. killed after the result was read, nothing listening", 84, 904,
                'while [ ! -e "%s" ]; do sleep 0.05; done\n' % gate + junit("kill-marker-refused"))
    try:
        case.start_agent("start")
        if not check(wait_for(lambda: case.handed_out() is not None, 60), "%s: the test was not handed out" % label):
            case.agents[-1].show()
            return case
        case.servers[-1].stop()
        case.events.append((time.monotonic(), "server", "server1 stopped"))
        with open(os.path.join(case.dir, "go"), "w"):
            pass  # the test may end now
        if not check(wait_for(lambda: case.outbox(), 30), "%s: the result was not persisted" % label):
            case.agents[-1].show()
            return case
        case.kill_agent()
        check(len(case.journal()) + len(case.outbox()) >= 1, "%s: neither journal nor outbox hold the test" % label)
        case.servers.append(Server(args.server, case.scenario([]), case.dir, "server2", case.port))
        case.events.append((case.servers[-1].base, "server", "server2 listens on the same port"))
        case.start_agent("restart")
        finish_case(case, label, "kill-marker-refused")
        return case
    except BaseException:
        case.close()
        raise


def case_twice(args):
    """Killed in a test, and again while the restart's load error waits for the server: the
    third start still sends that load error, once."""
    label = "twice"
    case = Case(args, "f. killed in a test, then while the load error's post waits", 86, 906,
                'touch "@DIR@/started"\nsleep 3\n' + junit("never-read"),
                [{"count": 1, "delay_ms": 600000, "drop": True}])
    started = os.path.join(case.dir, "started")
    try:
        case.start_agent("start")
        if not check(wait_for(lambda: os.path.exists(started), 60), "%s: the test did not start" % label):
            case.agents[-1].show()
            return case
        time.sleep(0.2)  # into the test
        case.kill_agent()
        case.start_agent("restart")
        if not check(wait_for(lambda: case.posts(), 30), "%s: no load error after the restart" % label):
            case.agents[-1].show()
            return case
        case.kill_agent()
        check(len(case.outbox()) == 1 and not case.journal(),
              "%s: the load error is not kept in the outbox alone (outbox %r, journal %r)"
              % (label, case.outbox(), case.journal()))
        case.replace_server([])
        case.start_agent("restart")
        finish_case(case, label, None)
        return case
    except BaseException:
        case.close()
        raise


def case_recorded(args):
    """The server's OK has been heard and the outbox entry is gone, but the agent is still
    tidying up after the test (a screenshots folder of many files to remove) when it dies."""
    label = "recorded"
    clutter = ('mkdir -p "@DIR@/results/screenshots" && cd "@DIR@/results/screenshots" && '
               'seq 1 40000 | xargs touch\n')
    case = Case(args, "e. killed after the OK was heard, while the agent tidies up", 85, 905,
                clutter + junit("kill-marker-recorded"))
    try:
        case.start_agent("start")
        # The OK heard and recorded: the outbox entry is gone.
        if not check(wait_for(lambda: case.accepted() and not case.outbox(), 60),
                     "%s: no accepted post within 60 s" % label):
            case.agents[-1].show()
            return case
        case.kill_agent()
        # Otherwise the agent had finished with the test before the kill: not the moment meant.
        check(os.path.isdir(os.path.join(case.results, "screenshots")),
              "%s: the agent had tidied up before the kill" % label)
        case.start_agent("restart")
        finish_case(case, label, "kill-marker-recorded")
        return case
    except BaseException:
        case.close()
        raise


def main():
    def options(parser):
        parser.add_argument("--timelines", help="also write the timelines to this file")
        parser.add_argument("--only", choices=["running", "held", "answered", "refused", "recorded", "twice"],
                            help="run this case alone")
    args = program_args("tools", extra=options)

    if not args.only:
        check_answer_file(args.server)
    timelines = []
    cases = (case_running, case_held, case_answered, case_refused, case_recorded, case_twice)
    for run in [c for c in cases if not args.only or c.__name__ == "case_" + args.only]:
        before = len(FAILURES)
        case = run(args)
        try:
            text = case.timeline()
            timelines.append(text)
            print("%s %s\n%s" % ("ok  " if len(FAILURES) == before else "FAIL", run.__name__, text), flush=True)
            if len(FAILURES) != before:
                for agent in case.agents:
                    agent.show()
        finally:
            case.close()
    if args.timelines:
        with open(args.timelines, "w") as f:
            f.write("\n\n".join(timelines) + "\n")
    if FAILURES:
        print("kill_binary: %d check(s) failed" % len(FAILURES))
        return 1
    print("kill_binary: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

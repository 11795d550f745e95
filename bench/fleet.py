#!/usr/bin/env python3
"""Fleet benchmark: N headless agents (own configuration folder and name each) on one fake build
server offering one build of 16*N trivial tests. Prints, per N, one line per figure:

  fleet_N<n>_wall_s, _tests_per_s, _lost, _duplicated, _tests_per_agent_min/_max,
  _rss_mib_per_agent_mean/_max, _idle_requests_per_s_per_agent, _first_poll_spread_ms,
  _third_poll_spread_ms (the jitter shows from the second pause on),
  _idle_polls_within_50ms_of_another_agent, _load_average_1min; then the largest N again with the
  jitter turned off (TANDREL_PAUSE_JITTER=0), its figures prefixed fleet_N<n>_nojitter_.

  fleet.py --agent PATH --server PATH [--sizes 1,4,16,32] [--idle-window 12]
Loopback only; every loop is bounded in count and time.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PASSING = """cat > "$OUT" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<testsuites><testsuite name="s" tests="1" failures="0" errors="0" time="0.01">
<testcase classname="c" name="n" time="0.01"></testcase></testsuite></testsuites>
XML
"""

PYTEST = """#!/bin/sh
out=""; script=""
for arg in "$@"; do case "$arg" in --junit-xml=*) out="${arg#--junit-xml=}" ;; *) script="$arg" ;; esac; done
OUT="$out" exec /bin/sh "$script"
"""


def config_xml(url, name, results, tools):
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<config>
    <master><url>{url}</url></master>
    <agent start_on_launch="true">
        <name>{name}</name>
        <idle_check_interval>5</idle_check_interval>
        <build_check_interval>2</build_check_interval>
        <browser headless="true">chrome</browser>
        <test_results_dir archive="false">{results}</test_results_dir>
        <execution_path>{tools}:/usr/bin:/bin</execution_path>
        <temp_directory>/tmp</temp_directory>
    </agent>
    <build></build>
    <environment_variables><entry app_name="shop" name="SHOP_MODE" value="bench"/></environment_variables>
</config>
"""


def records(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass  # a line still being written
    except OSError:
        pass
    return out


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def part(record, name):
    return next((p.get("content") for p in record.get("parts", []) if p.get("name") == name), None)


def spread(values):
    return (max(values) - min(values)) if values else None


def run_fleet(agent, server, n, idle_window, jitter=True):
    tmp = tempfile.mkdtemp(prefix="tandrel-fleet-")
    procs = []
    srv = None
    try:
        tools = os.path.join(tmp, "tools")
        checkout = os.path.join(tmp, "checkout")
        os.makedirs(tools)
        os.makedirs(os.path.join(checkout, "tests"))
        with open(os.path.join(tools, "pytest"), "w") as f:
            f.write(PYTEST)
        os.chmod(os.path.join(tools, "pytest"), 0o755)
        count = 16 * n
        for i in range(count):
            with open(os.path.join(checkout, "tests", "test_%03d.py" % i), "w") as f:
                f.write(PASSING)
        scenario = {
            "build": {"build_id": 900 + n, "mode": "functional_testing", "app_name": "shop",
                      "test_syntax_framework": "pytest", "agent_work_dir": checkout, "ui_tests_dir": "tests",
                      "agents_count": n},
            "tests": [{"spec_file": "test_%03d.py" % i, "spec_id": 10000 + i} for i in range(count)],
        }
        with open(os.path.join(tmp, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        record = os.path.join(tmp, "requests.jsonl")
        srv = subprocess.Popen([server, "--scenario", os.path.join(tmp, "scenario.json"), "--port", "0",
                                "--record", record], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = srv.stdout.readline()
        url = "http://127.0.0.1:" + line.rsplit(":", 1)[1].split()[0]

        for i in range(n):
            folder = os.path.join(tmp, "agent-%02d" % i)
            results = os.path.join(folder, "results")
            os.makedirs(results)
            with open(os.path.join(folder, "agent-config.xml"), "w") as f:
                f.write(config_xml(url, "fleet-%02d" % i, results, tools))
        started = time.monotonic()
        for i in range(n):
            folder = os.path.join(tmp, "agent-%02d" % i)
            with open(os.path.join(folder, "console.txt"), "w") as out:
                env = dict(os.environ)
                if not jitter:
                    env["TANDREL_PAUSE_JITTER"] = "0"
                procs.append(subprocess.Popen([agent, "--headless", "--config-dir", folder], stdout=out,
                                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env))
        launch_s = time.monotonic() - started

        def reports():
            return [r for r in records(record) if r.get("endpoint") == "report"
                    and r.get("answer", {}).get("content") == "OK"]

        deadline = time.monotonic() + 120 + 10 * n
        while time.monotonic() < deadline:
            if len({part(r, "spec_id") for r in reports()}) >= count:
                break
            time.sleep(0.25)
        wall = time.monotonic() - started
        # Idle: the build is done; count the build checks over a window.
        time.sleep(2)
        before = len([r for r in records(record) if r.get("endpoint") == "building"])
        time.sleep(idle_window)
        after = len([r for r in records(record) if r.get("endpoint") == "building"])
        rss = [rss_kib(p.pid) / 1024.0 for p in procs]

        all_records = records(record)
        handed = {}
        for r in all_records:
            if r.get("endpoint") == "next_test":
                content = r.get("answer", {}).get("content", "")
                if "|" in content and not content.startswith("Invalid"):
                    spec = content.rsplit("|", 1)[1]
                    handed[spec] = handed.get(spec, 0) + 1
        accepted = {}
        per_agent = {}
        for r in reports():
            spec, who = part(r, "spec_id"), part(r, "ip_address")
            accepted[spec] = accepted.get(spec, 0) + 1
            per_agent[who] = per_agent.get(who, 0) + 1
        expected = {str(10000 + i) for i in range(count)}
        lost = len(expected - set(accepted))
        duplicated = sum(c - 1 for c in accepted.values() if c > 1) + sum(c - 1 for c in handed.values() if c > 1)
        polls = {}
        for r in all_records:
            if r.get("endpoint") == "building":
                polls.setdefault(r.get("query", {}).get("ip_address"), []).append(r["time_ms"])
        first = [v[0] for v in polls.values() if v]
        third = [v[2] for v in polls.values() if len(v) > 2]
        counts = [per_agent.get("fleet-%02d" % i, 0) for i in range(n)]
        p = "fleet_N%d_" % n if jitter else "fleet_N%d_nojitter_" % n
        print(p + "wall_s %.1f (16*N = %d tests; agents launched within %.2f s)" % (wall, count, launch_s))
        print(p + "tests_per_s %.2f" % (count / wall if wall else 0))
        print(p + "lost %d (specs never accepted)" % lost)
        print(p + "duplicated %d (handed out or accepted more than once)" % duplicated)
        print(p + "tests_per_agent_min %d" % min(counts))
        print(p + "tests_per_agent_max %d" % max(counts))
        print(p + "rss_mib_per_agent_mean %.1f" % statistics.mean(rss))
        print(p + "rss_mib_per_agent_max %.1f" % max(rss))
        print(p + "idle_requests_per_s_per_agent %.3f (build checks over %d s; idle interval 5 s)"
              % ((after - before) / idle_window / n, idle_window))
        print(p + "first_poll_spread_ms %s" % spread(first))
        print(p + "third_poll_spread_ms %s (%s)" % (spread(third), "with jitter" if jitter else "jitter off"))
        # Lock step: how many agents' polls in the idle window fell within 50 ms of another agent's.
        idle_polls = sorted((t, who) for who, times in polls.items() for t in times
                            if t >= (all_records[-1]["time_ms"] - idle_window * 1000 if all_records else 0))
        close = sum(1 for (t1, a1), (t2, a2) in zip(idle_polls, idle_polls[1:]) if t2 - t1 < 50 and a1 != a2)
        print(p + "idle_polls_within_50ms_of_another_agent %d of %d" % (close, len(idle_polls)))
        print(p + "load_average_1min %s" % open("/proc/loadavg").read().split()[0], flush=True)
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        end = time.monotonic() + 30
        for proc in procs:
            try:
                proc.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if srv:
            srv.terminate()
            try:
                srv.wait(10)
            except subprocess.TimeoutExpired:
                srv.kill()
                srv.wait()
        if os.environ.get("TANDREL_BENCH_KEEP") == "1":
            print("kept " + tmp, file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--sizes", default="1,4,16,32")
    parser.add_argument("--idle-window", type=int, default=12)
    parser.add_argument("--no-comparison", action="store_true", help="skip the run without jitter")
    args = parser.parse_args()
    for n in [int(x) for x in args.sizes.split(",")]:
        run_fleet(args.agent, args.server, n, args.idle_window)
    # The same start without jitter, for the largest fleet only: what the jitter spreads apart.
    if not args.no_comparison:
        run_fleet(args.agent, args.server, max(int(x) for x in args.sizes.split(",")), args.idle_window, jitter=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())

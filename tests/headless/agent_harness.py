"""What the tests of the real programs share: checks, waits, the fake build server, a configuration
folder, the agent as a child process, and ending what a test started (by its pid, never by name).

Imported by every *_binary.py check, signal_matrix.py and sample_scenario.py.
Python standard library only.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def no_display_env(extra=None):
    """This process's environment without a display and without a configuration folder of its own,
    plus `extra`."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "TANDREL_AGENT_CONFIG_DIR"):
        env.pop(name, None)
    env.update(extra or {})
    return env


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def json_lines(path):
    """The complete JSON lines of a file (the fake server's --record and --answers files)."""
    out = []
    for line in read(path).splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass  # a line still being written
    return out


def part(request, name):
    """The content of a recorded report's form part; None when the report has no such part."""
    for p in request.get("parts", []):
        if p.get("name") == name:
            return p.get("content") or ""
    return None


def program_args(*required, extra=None):
    """The command line of a check of the real program: --agent, --server and the `required`
    options (each a name without its dashes), plus what `extra(parser)` adds."""
    parser = argparse.ArgumentParser()
    for name in ("agent", "server") + required:
        parser.add_argument("--" + name, required=True)
    if extra:
        extra(parser)
    return parser.parse_args()


def recorded_requests(record, endpoint=None):
    return [r for r in json_lines(record) if endpoint is None or r.get("endpoint") == endpoint]


def run(program, args, env, timeout=30):
    return subprocess.run([program] + args, env=env, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


# ---------------------------------------------------------------------------------------------
# Ending what a test started


def process_gone(pid):
    """True when the pid names no process, or only one that has ended and waits to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def end_process(proc, seconds=10, sig=signal.SIGTERM):
    """Asks a child (subprocess.Popen) to end with `sig`, and kills it when it has not ended after
    `seconds`. Returns its exit status, None when it had to be killed."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(sig)
    try:
        return proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def kill_leftovers(pids):
    """SIGKILL to each of these pids (processes the test's own children started, their pids
    written down by them) that is still alive."""
    for pid in pids:
        if not process_gone(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


# ---------------------------------------------------------------------------------------------
# Configuration, checkout and server


def config_xml(url, results, tools, start_on_launch=True, idle="5", build="2", name="binary-test-agent",
               master_extra="", agent_extra="", frameworks=None, build_commands="", extra=""):
    """An agent-config.xml with one environment variable for the application "shop" (so that the
    agent takes shop builds), the tools folder first on the tests' PATH, and what the extra
    arguments add: elements in <master>, in <agent> and at the end of <config>, and the pre-build
    commands of <build>."""
    if frameworks is None:
        frameworks = ("<rspec_command></rspec_command><cucumber_command></cucumber_command>\n"
                      "        <mocha_js_command></mocha_js_command><pytest_command></pytest_command>")
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<config>
    <master><url>{url}</url>{master_extra}</master>
    <agent start_on_launch="{'true' if start_on_launch else 'false'}">
        <name>{name}</name>
        <idle_check_interval>{idle}</idle_check_interval>
        <build_check_interval>{build}</build_check_interval>
        <browser headless="true">chrome</browser>
        <test_results_dir archive="false">{results}</test_results_dir>
        <execution_path>{tools}:/usr/bin:/bin</execution_path>
        <temp_directory>/tmp</temp_directory>{agent_extra}
    </agent>
    <frameworks>{frameworks}</frameworks>
    <build>{build_commands}</build>
    <environment_variables>
        <entry app_name="shop" name="SHOP_TOKEN" value="t"/>
    </environment_variables>{extra}
</config>
"""


JUNIT = """cat > "$OUT" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<testsuites><testsuite name="s" tests="1" failures="{failures}" errors="0" time="0.01">
<testcase classname="c" name="n" time="0.01">{body}</testcase></testsuite></testsuites>
EOF
"""
PASSING = JUNIT.format(failures=0, body="")
FAILING = JUNIT.format(failures=1, body='<failure message="m">boom</failure>')


def pytest_build(build_id, checkout):
    """A build of the application "shop" whose tests are the pytest scripts in <checkout>/tests."""
    return {"build_id": build_id, "mode": "functional_testing", "app_name": "shop",
            "test_syntax_framework": "pytest", "agent_work_dir": checkout, "ui_tests_dir": "tests",
            "agents_count": 1}


def make_folders(root, *names):
    """<root>/<name> for each name, created; their paths in the same order."""
    paths = [os.path.join(root, name) for name in names]
    for path in paths:
        os.makedirs(path)
    return paths


class FakeServer:
    """One fake-build-server process on 127.0.0.1, its scenario in <folder>/<tag>-scenario.json (or
    the file named instead of a scenario) and
    every request recorded in <folder>/<tag>-requests.jsonl (without a tag: scenario.json and
    requests.jsonl; with `answers`, every answer in <tag>-answers.jsonl). `base` is this script's
    monotonic time when it said it listens (the record's times are offsets from then)."""

    def __init__(self, program, scenario, folder, tag=None, port=0, answers=False, extra_args=(),
                 retry_seconds=0):
        self.tag = tag or "server"
        lead = tag + "-" if tag else ""
        self.record = os.path.join(folder, lead + "requests.jsonl")
        self.answer_file = os.path.join(folder, lead + "answers.jsonl") if answers else None
        self.err_path = os.path.join(folder, lead + "server.err")
        if isinstance(scenario, str):
            self.scenario_path = scenario  # a scenario file, served as it is
        else:
            self.scenario_path = os.path.join(folder, lead + "scenario.json")
            with open(self.scenario_path, "w") as f:
                json.dump(scenario, f)
        self.args = [program, "--scenario", self.scenario_path, "--port", str(port), "--record", self.record]
        if answers:
            self.args += ["--answers", self.answer_file]
        self.args += list(extra_args)
        # A port a server has just left can take a moment to be free again.
        end = time.monotonic() + retry_seconds
        while True:
            with open(self.err_path, "w") as err:
                self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=err, text=True)
            line = self.proc.stdout.readline()
            self.base = time.monotonic()
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                # With a scenario's checkout, the folder it was made in follows.
                self.checkout = None
                if "checkout" in (json.loads(read(scenario)) if isinstance(scenario, str) else scenario):
                    made = re.match(r"checkout in (.*)$", self.proc.stdout.readline().rstrip("\n"))
                    self.checkout = made.group(1) if made else None
                break
            self.proc.kill()
            self.proc.wait()
            if time.monotonic() >= end:
                raise RuntimeError("fake-build-server did not start: %s %s" % (line, read(self.err_path)))
            time.sleep(0.2)
        self.port = int(m.group(1))
        self.url = "http://127.0.0.1:%d" % self.port

    def at(self, time_ms):
        """A time of the record (ms after `base`) on this script's monotonic clock."""
        return self.base + time_ms / 1000.0

    def requests(self, endpoint=None):
        return recorded_requests(self.record, endpoint)

    def answers(self):
        return {a["seq"]: a for a in json_lines(self.answer_file)} if self.answer_file else {}

    def stop(self, seconds=15):
        end_process(self.proc, seconds)


def start_fake_server(server_program, scenario, folder):
    """The fake build server on a free loopback port, its scenario in <folder>/scenario.json,
    recording into <folder>/requests.jsonl: (process, url, record path)."""
    server = FakeServer(server_program, scenario, folder)
    return server.proc, server.url, server.record


class Workspace:
    """A configuration folder, a checkout with test scripts, a results folder and a fake server."""

    def __init__(self, server_program, tools, specs, start_on_launch=True, idle_checks=0):
        self.dir = tempfile.mkdtemp(prefix="tandrel-binary-")
        self.config, self.results, _ = make_folders(self.dir, "config", "results", "checkout/tests")
        self.checkout = os.path.join(self.dir, "checkout")
        for name, text in specs.items():
            with open(os.path.join(self.checkout, "tests", name), "w") as f:
                f.write(text)
        scenario = {
            "build": pytest_build(71, self.checkout),
            "tests": [{"spec_file": name, "spec_id": 500 + i} for i, name in enumerate(specs)],
            "idle_checks": idle_checks,
        }
        self.fake = FakeServer(server_program, scenario, self.dir)
        self.server, self.url, self.record = self.fake.proc, self.fake.url, self.fake.record
        self.write_config(config_xml(self.url, self.results, tools, start_on_launch))

    def write_config(self, text, folder=None):
        with open(os.path.join(folder or self.config, "agent-config.xml"), "w") as f:
            f.write(text)

    def requests(self, endpoint=None):
        return recorded_requests(self.record, endpoint)

    def reports(self):
        return [r for r in self.requests("report") if r.get("answer", {}).get("content") == "OK"]

    def reported_spec_ids(self):
        ids = []
        for r in self.reports():
            ids += [p.get("content") for p in r.get("parts", []) if p.get("name") == "spec_id"]
        return sorted(ids)

    def close(self):
        end_process(self.server)
        shutil.rmtree(self.dir, ignore_errors=True)


class Agent:
    """The agent program as a child, its output in files."""

    def __init__(self, program, args, env, folder, name):
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([program] + args, env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.proc.pid

    def out(self):
        return read(self.out_path)

    def err(self):
        return read(self.err_path)

    def stop(self, sig=signal.SIGTERM, seconds=30):
        return end_process(self.proc, seconds, sig)

    def show(self):
        for path in (self.out_path, self.err_path):
            text = read(path)
            print("---- %s\n%s" % (os.path.basename(path), text[-3000:]), flush=True)

#!/usr/bin/env python3
"""End-to-end run of the real tandrel-agent binary against the fake build server.

  e2e.py test [--build-dir DIR] [--keep]
      Scenarios with real test frameworks (pytest, RSpec with the agent's formatter,
      Cucumber, Mocha, Ant, Playwright driving Chromium headed on the display, and dotnet test
      on an xunit assembly) on a sample checkout. Asserts from the server's request record and
      from the disk; exits non-zero when any assertion fails.
  e2e.py demo [--build-dir DIR] [--screenshot FILE]
      The same build, shown to the user: on $DISPLAY the agent window stays open until it is
      closed; without a display it runs on a private Xvfb, a screenshot is saved and the
      results are printed.

Everything lives in temporary folders; the agent gets its own configuration folder, so the
user's ~/.tandrel is never read or written. Python standard library only.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET
import zipfile
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SAMPLE_APP = os.path.join(HERE, "sample-app")
NODE_MODULES = os.path.join(HERE, "node", "node_modules")
PLAYWRIGHT_MODULES = os.path.join(HERE, "playwright", "node_modules")
CHROMIUM = "/usr/bin/chromium"
DOTNET_PROJECT_DIR = os.path.join(HERE, "dotnet", "FieldSamples")
DOTNET_FILTER = "FieldSamples.TextFieldTest"
DOTNET_SKIPPED = "dotnet not found: the dotnet test case is skipped"
# The test tools of .NET stay quiet and send nothing home, in the build and in the agent's runs.
DOTNET_ENV = {"DOTNET_CLI_TELEMETRY_OPTOUT": "1", "DOTNET_NOLOGO": "1", "DOTNET_SKIP_FIRST_TIME_EXPERIENCE": "1"}
WITH_XVFB = os.path.join(ROOT, "scripts", "with-xvfb")

AGENT_NAME = "e2e-agent-01"
APP = "shop"
UI_TESTS_DIR = "ui-tests"
BROWSER = "chrome"
GREETING = "hello from the shop"  # blanks on purpose: the value must arrive as one variable
REPORT_PARTS = ["spec_id", "spec_file", "result_xml", "ip_address", "browser"]
STRIP_LIMIT = 6400  # longer result documents are posted without their CDATA sections

T0 = time.monotonic()


def demo_release():
    """A newer release offered by the fake server's version service, with its file."""
    content = "Tandrel Agent 2.3.0 (demo release file)\n" * 2000
    member = {"version": "2.3.0", "url": "{{server}}/tandrel/releases/tandrel-agent-2.3.0.tar.gz",
              "file_size": len(content), "md5_hash": hashlib.md5(content.encode()).hexdigest()}
    ids = ["tandrel-agent-linux-x86_64", "tandrel-agent-linux-arm64", "tandrel-agent-linux"]
    return {"version_document": {i: member for i in ids},
            "release_files": {"/tandrel/releases/tandrel-agent-2.3.0.tar.gz": content}}


def say(text):
    print("[e2e %6.1fs] %s" % (time.monotonic() - T0, text), flush=True)


# ---------------------------------------------------------------------------------------------
# The sample build


class Spec:
    """One test script of the sample checkout and what the agent must make of it."""

    def __init__(self, spec_file, spec_id, passed, tests, probe=None, cwd="checkout", screenshots=(), posted=True):
        self.spec_file = spec_file
        self.spec_id = spec_id
        self.passed = passed
        self.tests = tests
        self.posted = posted  # False: the run leaves no result file; the server gets a load error
        self.probe = probe  # name of the probe file the script writes, if any
        # "checkout", "tests" (the folder above the script's folder) or "assembly": dotnet test
        # starts the test host in the folder of the assembly, wherever it was started itself.
        self.cwd = cwd
        self.screenshots = sorted(screenshots)  # the PNG files the script leaves for the zip

    @property
    def framework(self):
        ext = self.spec_file.rsplit(".", 1)[-1]
        return {"rb": "RSpec", "feature": "Cucumber", "py": "pytest", "js": "Mocha", "class": "Ant",
                "ts": "Playwright", "cs": "dotnet"}[ext]


def sample_specs(base_id, with_mocha, with_playwright=False, with_dotnet=False):
    specs = [
        Spec("spec/cart_spec.rb", base_id + 1, True, 2, probe="rspec"),
        Spec("spec/price_spec.rb", base_id + 2, False, 2),
        Spec("features/checkout.feature", base_id + 3, True, 1, probe="cucumber", cwd="tests"),
        Spec("pytests/test_catalog.py", base_id + 4, True, 2),
        Spec("pytests/test_stock.py", base_id + 5, False, 2),
        Spec("pytests/test_screenshots.py", base_id + 6, True, 1, probe="pytest",
             screenshots=["cart-page.png", "checkout-page.png"]),
        Spec("mocha/basket.test.js", base_id + 7, True, 2, probe="mocha"),
        Spec("ant/InvoiceTest.class", base_id + 8, True, 1, probe="ant"),
        Spec("playwright/home.spec.ts", base_id + 9, True, 1, probe="playwright", cwd="tests",
             screenshots=["shop-page.png"]),
        Spec("playwright/basket.spec.ts", base_id + 10, False, 1, cwd="tests"),
        # One assembly for both: the application's FIELD_SAMPLES_CASES makes its first run pass
        # and its second fail.
        Spec("dotnet/text_field_pass.cs", base_id + 11, True, 2, probe="dotnet-pass", cwd="assembly"),
        Spec("dotnet/text_field_fail.cs", base_id + 12, False, 2, probe="dotnet-fail", cwd="assembly"),
    ]
    return [s for s in specs if (with_mocha or s.framework != "Mocha") and
            (with_playwright or s.framework != "Playwright") and (with_dotnet or s.framework != "dotnet")]


def playwright_available():
    if os.path.isfile(os.path.join(PLAYWRIGHT_MODULES, "@playwright", "test", "package.json")) and \
            os.access(CHROMIUM, os.X_OK):
        return True
    say("NOTICE: %s or %s is absent (scripts/install-deps installs them): the Playwright scripts are left out"
        % (PLAYWRIGHT_MODULES, CHROMIUM))
    return False


def dotnet_sources_digest():
    h = hashlib.sha256()
    for name in sorted(os.listdir(DOTNET_PROJECT_DIR)):
        path = os.path.join(DOTNET_PROJECT_DIR, name)
        if os.path.isfile(path) and name.endswith((".csproj", ".cs")):
            with open(path, "rb") as f:
                h.update(name.encode() + b"\0" + f.read() + b"\0")
    return h.hexdigest()


def dotnet_assembly(build_dir):
    """(path of the built FieldSamples.dll or None, error text or None). Built once into the build
    tree with a plain restore; a later run whose project sources are unchanged reuses it without
    starting dotnet at all. Without dotnet on PATH: (None, None)."""
    if not shutil.which("dotnet"):
        return (None, None)
    out = os.path.join(os.path.abspath(build_dir), "e2e-dotnet")
    dll = os.path.join(out, "bin", "FieldSamples", "release", "FieldSamples.dll")
    stamp = os.path.join(out, "sources.sha256")
    digest = dotnet_sources_digest()
    try:
        with open(stamp) as f:
            cached = f.read().strip() == digest
    except FileNotFoundError:
        cached = False
    if cached and os.path.isfile(dll):
        say("dotnet test assembly is up to date: %s" % dll)
        return (dll, None)
    os.makedirs(out, exist_ok=True)
    if os.path.exists(stamp):
        os.remove(stamp)
    log = os.path.join(out, "build.log")
    # No build servers: nothing of the build may outlive it.
    cmd = ["dotnet", "build", os.path.join(DOTNET_PROJECT_DIR, "FieldSamples.csproj"), "-c", "Release",
           "--artifacts-path", out, "--disable-build-servers"]
    say("restoring and building the dotnet test assembly: %s" % " ".join(cmd))
    t = time.monotonic()
    env = dict(os.environ, **DOTNET_ENV)
    with open(log, "w") as f:
        try:
            rc = subprocess.run(cmd, env=env, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                timeout=420).returncode
        except subprocess.TimeoutExpired:
            return (None, "dotnet build did not finish within 420 s (see %s)" % log)
    if rc != 0 or not os.path.isfile(dll):
        return (None, "dotnet build failed with status %d (see %s)" % (rc, log))
    with open(stamp, "w") as f:
        f.write(digest + "\n")
    say("dotnet restore and build took %.1f s" % (time.monotonic() - t))
    return (dll, None)


def mocha_available():
    if os.path.isdir(NODE_MODULES):
        return True
    say("NOTICE: %s is absent (scripts/install-deps installs it): the Mocha script is left out" % NODE_MODULES)
    return False


def execution_path(with_mocha):
    """PATH of the test processes: mocha's folder first, then wherever the tools live here."""
    dirs = [os.path.join(NODE_MODULES, ".bin")] if with_mocha else []
    for tool in ["pytest", "rspec", "cucumber", "ant", "java", "node", "sleep", "dotnet"]:
        found = shutil.which(tool)
        if found:
            dirs.append(os.path.dirname(found))
    dirs += ["/usr/local/bin", "/usr/bin", "/bin"]
    unique = []
    for d in dirs:
        if d not in unique:
            unique.append(d)
    return ":".join(unique)


def missing_tools(extra=()):
    return [t for t in ["pytest", "rspec", "cucumber", "ant", "java", "Xvfb"] + list(extra) if not shutil.which(t)]


# ---------------------------------------------------------------------------------------------
# The request record of the fake server


class Record:
    def __init__(self, path):
        self.path = path

    def requests(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        out = []
        for line in data.split("\n")[:-1]:  # the last piece is empty or a line still being written
            if line.strip():
                out.append(json.loads(line))
        return out

    def of(self, endpoint):
        return [r for r in self.requests() if r.get("endpoint") == endpoint]


def part(request, name):
    for p in request.get("parts", []):
        if p["name"] == name:
            return p
    return None


def part_text(request, name):
    p = part(request, name)
    return None if p is None else p.get("content")


def answer_text(request):
    return request.get("answer", {}).get("content")


def accepted(request):
    a = request.get("answer", {})
    return not a.get("dropped") and a.get("status") == 200 and a.get("content") == "OK"


def answer_json(request):
    try:
        return json.loads(answer_text(request) or "")
    except ValueError:
        return None


def verdict(result_xml):
    """(passed, tests, failed) read the way the agent reads a JUnit document."""
    try:
        root = ET.fromstring(result_xml)
    except ET.ParseError:
        return (False, 0, 0)
    suite = None
    if root.tag == "testsuite":
        suite = root
    elif root.tag == "testsuites":
        for child in root.findall("testsuite"):
            if int(child.get("tests", "0")) > 0:
                suite = child
                break
    if suite is None:
        return (False, 0, 0)
    tests = int(suite.get("tests", "0"))
    failed = min(tests, int(suite.get("failures", "0")) + int(suite.get("errors", "0")))
    return (tests > 0 and failed == 0, tests, failed)


def strip_cdata(text):
    out, pos = [], 0
    while True:
        start = text.find("<![CDATA[", pos)
        if start < 0:
            break
        end = text.find("]]>", start)
        if end < 0:
            break
        out.append(text[pos:start])
        pos = end + 3
    out.append(text[pos:])
    return "".join(out)


# ---------------------------------------------------------------------------------------------
# Processes


def free_port_holder():
    """A socket bound to a free loopback port but not listening: connections are refused until
    it is closed, and nobody else can take the port meanwhile."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


def stop_process(proc, name, timeout=10):
    """SIGTERM to the process we started, by its pid; SIGKILL if it does not go."""
    if proc is None or proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        say("%s (pid %d) ignored SIGTERM, killing it" % (name, proc.pid))
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout)


def stop_leftover_group(pgid):
    """Children the agent left behind (only after a failed run) share its process group."""
    try:
        os.killpg(pgid, signal.SIGTERM)
    except (ProcessLookupError, PermissionError):
        pass


class Workspace:
    """Temporary folders, scenario, configuration and the two processes of one run."""

    def __init__(self, name, build_dir, keep=False):
        self.build_dir = os.path.abspath(build_dir)
        self.agent_bin = os.path.join(self.build_dir, "bin", "tandrel-agent")
        self.server_bin = os.path.join(self.build_dir, "bin", "fake-build-server")
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="tandrel-e2e-%s-" % name))
        self.keep = keep
        self.checkout = os.path.join(self.root, "checkout")
        self.tests_dir = os.path.join(self.checkout, UI_TESTS_DIR)
        self.results = os.path.join(self.root, "results")
        self.probe = os.path.join(self.root, "probe")
        self.config = os.path.join(self.root, "config")
        self.home = os.path.join(self.root, "home")
        self.temp = os.path.join(self.root, "temp")
        self.zips = os.path.join(self.root, "uploads")
        for d in [self.probe, self.config, self.home, self.temp, self.zips]:
            os.makedirs(d)
        shutil.copytree(SAMPLE_APP, self.checkout, ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
        # npx finds playwright only in the working folder's node_modules (the tests' folder).
        if os.path.isdir(PLAYWRIGHT_MODULES):
            os.symlink(PLAYWRIGHT_MODULES, os.path.join(self.tests_dir, "node_modules"))
        self.scenario_path = os.path.join(self.root, "scenario.json")
        self.record = Record(os.path.join(self.root, "requests.jsonl"))
        self.agent_out = os.path.join(self.root, "agent.stdout")
        self.agent_err = os.path.join(self.root, "agent.stderr")
        self.server_log = os.path.join(self.root, "server.stderr")
        self.server = None
        self.agent = None
        self.url = None
        self.exec_path = None
        self.dll = None  # TEST_DLL_PATH of the agent; None leaves it unset

    def write_scenario(self, build_id, specs, prefix="", work_dir=None, scripts=None):
        scenario = {
            "prefix": prefix,
            "build": {
                "build_id": build_id,
                "mode": "functional_testing",
                "app_name": APP,
                "test_syntax_framework": "RSpec",
                "agent_work_dir": work_dir or self.checkout,
                "ui_tests_dir": UI_TESTS_DIR,
                "agents_count": 1,
            },
            "tests": [{"spec_file": s.spec_file, "spec_id": s.spec_id} for s in specs],
            "scripts": scripts or {},
        }
        scenario.update(demo_release())
        with open(self.scenario_path, "w") as f:
            json.dump(scenario, f, indent=2)
        self.prefix = prefix

    def start_server(self, port=0):
        cmd = [self.server_bin, "--scenario", self.scenario_path, "--port", str(port),
               "--record", self.record.path, "--zip-dir", self.zips]
        with open(self.server_log, "w") as err:
            self.server = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, start_new_session=True, text=True)
        line = self.server.stdout.readline()  # the server prints this line once it listens
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            raise RuntimeError("fake-build-server did not start: %r (see %s)" % (line, self.server_log))
        self.url = "http://127.0.0.1:%s%s" % (m.group(1), self.prefix)
        say("fake build server pid %d at %s" % (self.server.pid, self.url))

    def write_config(self, url, with_mocha):
        self.url = url
        self.exec_path = execution_path(with_mocha)
        root = ET.Element("config")
        ET.SubElement(ET.SubElement(root, "master"), "url").text = url
        # The fake server is the product's web host too: Check Updates on the About page finds 2.3.0.
        ET.SubElement(root, "update_host").text = re.match(r"https?://[^/]+", url).group(0)
        agent = ET.SubElement(root, "agent", start_on_launch="true")
        ET.SubElement(agent, "name").text = AGENT_NAME
        ET.SubElement(agent, "idle_check_interval").text = "5"
        ET.SubElement(agent, "build_check_interval").text = "2"
        ET.SubElement(agent, "browser", headless="true").text = BROWSER
        ET.SubElement(agent, "test_results_dir", archive="true").text = self.results
        ET.SubElement(agent, "execution_path").text = self.exec_path
        ET.SubElement(agent, "temp_directory").text = self.temp
        frameworks = ET.SubElement(root, "frameworks")
        for key in ["rspec_command", "cucumber_command", "mocha_js_command", "pytest_command"]:
            ET.SubElement(frameworks, key)
        build = ET.SubElement(root, "build")
        # Archive folders are named to the second. A one-second command before each test keeps
        # two tests from ever completing within the same second (which would merge their folders).
        ET.SubElement(build, "command", app_name="", category="Command", enabled="true",
                      run_in_background="false", run_before_each_test_script="true",
                      position="0").text = "sleep 1"
        env = ET.SubElement(root, "environment_variables")
        entries = [(APP, "E2E_PROBE_DIR", self.probe), (APP, "SHOP_GREETING", GREETING),
                   (APP, "FIELD_SAMPLES_CASES", "pass fail"), (APP, "FIELD_SAMPLES_RUN_LOG", self.dotnet_runs),
                   ("other-app", "OTHER_ONLY", "must not reach the shop's tests")]
        for i, (app, name, value) in enumerate(entries):
            ET.SubElement(env, "entry", app_name=app, name=name, value=value, position=str(i))
        ET.ElementTree(root).write(os.path.join(self.config, "agent-config.xml"), encoding="UTF-8",
                                   xml_declaration=True)

    @property
    def dotnet_runs(self):
        """One line per run of the xunit assembly, with the case it ran."""
        return os.path.join(self.root, "dotnet-runs.log")

    def agent_env(self, isolated_home=True):
        env = dict(os.environ)
        env.update(DOTNET_ENV)
        env.pop("TEST_DLL_PATH", None)
        if self.dll:
            env["TEST_DLL_PATH"] = self.dll
        env["TANDREL_AGENT_CONFIG_DIR"] = self.config
        env["E2E_INHERITED"] = "kept"  # the agent's own environment reaches its tests
        env["npm_config_update_notifier"] = "false"  # npx in the tests must not reach out
        env.pop("NODE_PATH", None)
        if isolated_home:
            env["HOME"] = self.home
        return env

    def start_agent(self, isolated_home=True, foreground=False):
        with open(self.agent_out, "w") as out, open(self.agent_err, "w") as err:
            self.agent = subprocess.Popen([self.agent_bin], env=self.agent_env(isolated_home), stdout=out,
                                          stderr=err, stdin=subprocess.DEVNULL, cwd=self.root,
                                          start_new_session=not foreground)
        say("agent pid %d (configuration folder %s)" % (self.agent.pid, self.config))

    def agent_stdout(self):
        try:
            with open(self.agent_out, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def tail(self, path, lines=25):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.agent is not None:
            was_running = self.agent.poll() is None
            stop_process(self.agent, "agent")
            if was_running:
                say("agent stopped (exit status %s)" % self.agent.returncode)
            stop_leftover_group(self.agent.pid)
        if self.server is not None:
            stop_process(self.server, "fake-build-server")

    def cleanup(self, failed):
        if self.keep or failed:
            say("kept %s for inspection" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Waiting for the end of the build


def closing_requests(reqs):
    """(the next-test request answered "Invalid|nil" after the last accepted report, the build
    check that followed it); either may be None. The idle-check thread keeps asking the build
    check on its own schedule, so a "None" answer alone does not show the end of the build: the
    build thread's check comes right after its "Invalid|nil"."""
    oks = [r["seq"] for r in reqs if r["endpoint"] == "report" and accepted(r)]
    if not oks:
        return (None, None)
    invalid = next((r for r in reqs if r["seq"] > max(oks) and r["endpoint"] == "next_test"
                    and answer_text(r) == "Invalid|nil"), None)
    if invalid is None:
        return (None, None)
    check = next((r for r in reqs if r["seq"] > invalid["seq"] and r["endpoint"] == "building"), None)
    return (invalid, check)


def build_over(ws, build_id, specs):
    """True once every spec was accepted, the agent asked the build check again afterwards and
    was told "None", and it logged the end of the build."""
    reqs = ws.record.requests()
    ok_ids = {part_text(r, "spec_id") for r in reqs if r["endpoint"] == "report" and accepted(r)}
    if not all(str(s.spec_id) in ok_ids for s in specs if s.posted):
        return False
    _, check = closing_requests(reqs)
    return check is not None and ("|INFO|Build #%d is completed" % build_id) in ws.agent_stdout()


def wait_for(ws, what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        if ws.agent is not None and ws.agent.poll() is not None:
            say("the agent ended early (status %s) while waiting for %s" % (ws.agent.returncode, what))
            return False
        time.sleep(0.3)
    say("timed out after %ds waiting for %s" % (timeout, what))
    return False


def progress_printer(ws, specs, stop_event):
    """Prints each result as it reaches the server."""
    seen = set()
    by_id = {str(s.spec_id): s for s in specs}
    while not stop_event.wait(0.5):
        for r in ws.record.of("report"):
            if r["seq"] in seen:
                continue
            seen.add(r["seq"])
            sid = part_text(r, "spec_id")
            xml = part_text(r, "result_xml") or ""
            passed, tests, failed = verdict(xml)
            spec = by_id.get(sid)
            say("  report %-30s %s (%d tests, %d failed)%s -> server answered %r" % (
                spec.spec_file if spec else sid, "PASS" if passed else "FAIL", tests, failed,
                " + screenshots.zip" if part(r, "screenshot_zip") else "",
                "(dropped)" if r["answer"].get("dropped") else answer_text(r)))


# ---------------------------------------------------------------------------------------------
# Assertions


class Checks:
    def __init__(self, scenario):
        self.scenario = scenario
        self.results = []  # (group, ok, text)

    def check(self, group, ok, text):
        self.results.append((group, bool(ok), text))
        if not ok:
            say("FAIL [%s] %s" % (group, text))
        return bool(ok)

    def equal(self, group, actual, expected, what):
        return self.check(group, actual == expected, "%s: expected %r, got %r" % (what, expected, actual))

    @property
    def failed(self):
        return [r for r in self.results if not r[1]]

    def summary(self):
        groups = []
        for g, _, _ in self.results:
            if g not in groups:
                groups.append(g)
        print("\n== %s" % self.scenario)
        for g in groups:
            rows = [r for r in self.results if r[0] == g]
            bad = [r for r in rows if not r[1]]
            print("  %-4s %-26s %d checks%s" % ("ok" if not bad else "FAIL", g, len(rows),
                                               "" if not bad else ", %d failed" % len(bad)))
            for _, _, text in bad:
                print("         - %s" % text)


def check_reports(c, ws, build_id, specs, expected_attempts):
    """Every spec reported with the right parts in order, accepted exactly once, judged right."""
    reports = ws.record.of("report")
    path = "%s/parallel/builds/%d/report_test_result" % (ws.prefix, build_id)
    known = {str(s.spec_id) for s in specs}
    c.equal("reports", sorted({part_text(r, "spec_id") for r in reports} - known), [],
            "reports for spec ids the server never handed out")
    for s in specs:
        mine = [r for r in reports if part_text(r, "spec_id") == str(s.spec_id)]
        if not s.posted:
            # No result file: the server still hears how the run ended (a load error).
            c.equal("reports", len(mine), 1, "%s: load-error posts of a run without a result file" % s.spec_file)
            if mine:
                try:
                    doc = json.loads(part_text(mine[0], "result_xml"))
                except ValueError:
                    doc = {}
                c.check("reports", str(doc.get("TEST_LOAD_ERROR", "")).startswith("exit status "),
                        "%s: the post is a load error naming the exit status: %r" % (s.spec_file, doc))
            continue
        c.equal("reports", len(mine), expected_attempts.get(s.spec_id, 1), "%s: number of posts" % s.spec_file)
        c.equal("reports", sum(1 for r in mine if accepted(r)), 1, "%s: posts answered OK" % s.spec_file)
        if mine and not accepted(mine[-1]):
            c.check("reports", False, "%s: the last post was not the accepted one" % s.spec_file)
        for r in mine:
            c.equal("reports", (r["method"], r["path"]), ("POST", path), "%s: request" % s.spec_file)
            names = [p["name"] for p in r.get("parts", [])]
            c.equal("reports", names, REPORT_PARTS + (["screenshot_zip"] if s.screenshots else []),
                    "%s: multipart parts in order" % s.spec_file)
            c.equal("reports", part_text(r, "spec_file"), s.spec_file, "%s: spec_file part" % s.spec_file)
            c.equal("reports", part_text(r, "ip_address"), AGENT_NAME, "%s: ip_address part" % s.spec_file)
            c.equal("reports", part_text(r, "browser"), BROWSER, "%s: browser part" % s.spec_file)
        xmls = {part_text(r, "result_xml") for r in mine}
        c.equal("reports", len(xmls), 1 if mine else 0, "%s: one result document for all its posts" % s.spec_file)
        if mine:
            passed, tests, failed = verdict(part_text(mine[-1], "result_xml") or "")
            c.equal("verdicts", (passed, tests), (s.passed, s.tests),
                    "%s (%s): (passed, tests) of the posted result" % (s.spec_file, s.framework))
            if not s.passed:
                c.check("verdicts", failed > 0, "%s: a failing script has failures" % s.spec_file)


def check_retries(c, ws, specs, expected_attempts):
    """Each unanswered post is repeated a second later, with the same content."""
    for s in specs:
        mine = [r for r in ws.record.of("report") if part_text(r, "spec_id") == str(s.spec_id)]
        for first, again in zip(mine, mine[1:]):
            gap = again["time_ms"] - first["time_ms"]
            c.check("retries", gap >= 950, "%s: retry %d ms after the unanswered post (want >= 1 s)"
                    % (s.spec_file, gap))
            for name in REPORT_PARTS:
                c.equal("retries", part_text(again, name), part_text(first, name),
                        "%s: part %s of the retry" % (s.spec_file, name))
            if s.screenshots:
                c.equal("retries", part(again, "screenshot_zip").get("size"),
                        part(first, "screenshot_zip").get("size"), "%s: zip size of the retry" % s.spec_file)
        if expected_attempts.get(s.spec_id, 1) > 1 and mine:
            c.check("retries", not accepted(mine[0]), "%s: the first post was the refused one" % s.spec_file)


def check_sequence(c, ws, build_id, specs):
    """Tests are fetched in order, one at a time: the next only after the previous was reported."""
    nexts = ws.record.of("next_test")
    path = "%s/parallel/builds/%d/next_test" % (ws.prefix, build_id)
    for r in nexts:
        c.equal("sequence", (r["method"], r["path"], r.get("query")), ("GET", path, {"ip_address": AGENT_NAME}),
                "next-test request #%d" % r["count"])
    handed = [r for r in nexts if answer_text(r) != "Invalid|nil"]
    c.equal("sequence", [answer_text(r) for r in handed], ["%s|%d" % (s.spec_file, s.spec_id) for s in specs],
            "tests handed out")
    reports = ws.record.of("report")
    for i, s in enumerate(specs):
        if i >= len(handed):
            break
        mine = [r["seq"] for r in reports if part_text(r, "spec_id") == str(s.spec_id) and accepted(r)]
        if not s.posted:
            # Nothing to report: the next test is fetched once the run has ended.
            if i + 1 < len(handed):
                c.check("sequence", handed[i]["seq"] < handed[i + 1]["seq"], "the build went on after %s" % s.spec_file)
            continue
        if not mine:
            continue
        c.check("sequence", handed[i]["seq"] < mine[0], "%s reported after it was handed out" % s.spec_file)
        if i + 1 < len(handed):
            c.check("sequence", mine[0] < handed[i + 1]["seq"],
                    "the next test was fetched only after %s was reported" % s.spec_file)
    for r in ws.record.of("building"):
        c.equal("sequence", (r["method"], r["path"], r.get("query")),
                ("GET", "%s/parallel/building" % ws.prefix, {"ip_address": AGENT_NAME}),
                "build check #%d" % r["count"])


def check_end(c, ws, build_id):
    """After the last report: "Invalid|nil", a build check answered "None", the completion line,
    and from then on no next-test request nor report."""
    reqs = ws.record.requests()
    invalid, check = closing_requests(reqs)
    c.check("end of build", invalid is not None, "a next-test request answered Invalid|nil after the last report")
    if c.check("end of build", check is not None, "a build check after that Invalid|nil"):
        c.equal("end of build", answer_json(check), {"error": "None"}, "answer of that build check")
        later = [r["endpoint"] for r in reqs if r["seq"] > check["seq"] and r["endpoint"] != "building"]
        c.equal("end of build", later, [], "requests other than build checks after the build ended")
    line = "|INFO|Build #%d is completed" % build_id
    c.equal("end of build", ws.agent_stdout().count(line), 1, "lines %r on the agent's standard output" % line)


def archive_time(name, build_id):
    m = re.fullmatch(r"00000%d-(\d{14})" % build_id, name)
    if not m:
        return None
    try:
        return datetime.strptime(m.group(1), "%Y%m%d%H%M%S")
    except ValueError:
        return None


def check_disk(c, ws, build_id, specs, started, ended):
    """One archive folder per test (its result XML, and screenshots.zip for the screenshot test);
    nothing with a dot left in the results folder, no screenshots folder."""
    leftovers = sorted(n for n in os.listdir(ws.results)
                       if n == "screenshots" or ("." in n and os.path.isfile(os.path.join(ws.results, n))))
    c.equal("archive", leftovers, [], "files left in the results folder")
    archive = os.path.join(ws.results, "archive")
    folders = sorted(os.listdir(archive)) if os.path.isdir(archive) else []
    specs = [s for s in specs if s.posted]  # a run without a result file leaves nothing to archive
    c.equal("archive", len(folders), len(specs), "number of archive folders (%s)" % folders)
    for name in folders:
        when = archive_time(name, build_id)
        if c.check("archive", when is not None, "folder name %r is 00000%d-YYYYmmddHHMMSS" % (name, build_id)):
            c.check("archive", started.replace(microsecond=0) <= when <= ended,
                    "folder %s dated within the run (%s .. %s)" % (name, started, ended))
    # Folders sort by time, tests ran in order: the n-th folder belongs to the n-th test.
    reports = ws.record.of("report")
    for name, s in zip(folders, specs):
        folder = os.path.join(archive, name)
        want = ["SPEC.result.xml"] + (["screenshots.zip"] if s.screenshots else [])
        c.equal("archive", sorted(os.listdir(folder)), sorted(want), "contents of %s (%s)" % (name, s.spec_file))
        ok = [r for r in reports if part_text(r, "spec_id") == str(s.spec_id) and accepted(r)]
        xml_path = os.path.join(folder, "SPEC.result.xml")
        if ok and os.path.isfile(xml_path):
            with open(xml_path, encoding="utf-8") as f:
                archived = f.read()
            posted = part_text(ok[0], "result_xml")
            expect = strip_cdata(archived) if len(archived.encode()) > STRIP_LIMIT else archived
            c.check("archive", posted == expect, "%s: archived result equals the posted one" % s.spec_file)
        zip_path = os.path.join(folder, "screenshots.zip")
        if s.screenshots and ok and os.path.isfile(zip_path):
            saved = part(ok[0], "screenshot_zip").get("saved_path")
            with open(zip_path, "rb") as a, open(saved, "rb") as b:
                c.check("archive", a.read() == b.read(), "%s: archived zip equals the posted one" % s.spec_file)


def check_screenshots(c, ws, specs):
    """The posted zip holds exactly the PNG files the test wrote, byte for byte, deflated."""
    for s in [s for s in specs if s.screenshots]:
        probe = read_probe(ws, s.probe) or {}
        wrote = probe.get("screenshots", {})
        c.equal("screenshots", sorted(wrote), s.screenshots, "%s: PNGs the test wrote" % s.spec_file)
        for r in ws.record.of("report"):
            if part_text(r, "spec_id") != str(s.spec_id):
                continue
            z = part(r, "screenshot_zip")
            if not c.check("screenshots", z is not None, "%s: post #%d has a screenshot_zip" % (s.spec_file, r["count"])):
                continue
            c.equal("screenshots", (z["filename"], z["content_type"]), ("screenshots.zip", "application/zip"),
                    "zip part filename and content type")
            saved = z.get("saved_path")
            if not c.check("screenshots", saved and os.path.isfile(saved), "zip part saved by the server"):
                continue
            with zipfile.ZipFile(saved) as zf:
                c.equal("screenshots", zf.testzip(), None, "first corrupt entry of the zip")
                infos = zf.infolist()
                c.equal("screenshots", sorted(i.filename for i in infos), sorted(wrote), "zip entries")
                for i in infos:
                    c.equal("screenshots", hashlib.sha256(zf.read(i)).hexdigest(), wrote.get(i.filename),
                            "sha256 of entry %s" % i.filename)
                    c.equal("screenshots", i.compress_type, zipfile.ZIP_DEFLATED, "compression of %s" % i.filename)
    for s in [s for s in specs if not s.screenshots]:
        for r in ws.record.of("report"):
            if part_text(r, "spec_id") == str(s.spec_id):
                c.check("screenshots", part(r, "screenshot_zip") is None, "%s posted without a zip" % s.spec_file)


def read_probe(ws, name):
    try:
        with open(os.path.join(ws.probe, name + ".json"), encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


def check_environment(c, ws, specs, checkout):
    """What each framework's process saw: working folder and environment."""
    expected_env = {
        "AGENT_NAME": AGENT_NAME,
        "RUN_IN_TANDREL_AGENT": "true",
        "TD_TEST_REPORT_DIR": ws.results,
        "TANDREL_SERVER": ws.url,
        "BROWSER": BROWSER,
        "BROWSER_HEADLESS": "true",
        "HOME": ws.home,
        "PATH": ws.exec_path,
        "TEMP": ws.temp,  # the configured temporary folder replaces "/tmp" for TEMP only
        "TMP": "/tmp",
        "NODE_PATH": "/usr/local/lib/node_modules",
        "E2E_PROBE_DIR": ws.probe,
        "SHOP_GREETING": GREETING,
        "OTHER_ONLY": None,  # another application's variable
        "E2E_INHERITED": "kept",
        # Only Playwright scripts record it: their JUnit reporter writes the result file there.
        "PLAYWRIGHT_JUNIT_OUTPUT_NAME": os.path.join(ws.results, "SPEC.result.xml"),
    }
    for s in [s for s in specs if s.probe]:
        probe = read_probe(ws, s.probe)
        if not c.check("environment", probe is not None, "%s wrote its probe %s.json" % (s.spec_file, s.probe)):
            continue
        want_cwd = {"checkout": checkout, "tests": os.path.join(checkout, UI_TESTS_DIR),
                    "assembly": os.path.dirname(ws.dll or "")}[s.cwd]
        c.equal("environment", os.path.realpath(probe["cwd"]), os.path.realpath(want_cwd),
                "%s: working folder" % s.spec_file)
        for name, value in probe["env"].items():
            c.equal("environment", value, expected_env[name], "%s: %s" % (s.spec_file, name))
        if s.framework == "Ant":
            c.equal("environment", probe.get("test_name"), s.spec_file[:-len(".class")], "Ant -DTestName")
        if s.framework == "Playwright":
            c.check("environment", "PLAYWRIGHT_JUNIT_OUTPUT_NAME" in probe["env"],
                    "%s: recorded PLAYWRIGHT_JUNIT_OUTPUT_NAME" % s.spec_file)
            agent = probe.get("userAgent") or ""
            c.check("environment", "Chrome/" in agent and "Headless" not in agent,
                    "%s: a headed Chromium opened the page (%s)" % (s.spec_file, agent))


# ---------------------------------------------------------------------------------------------
# Scenarios


def command_word(value):
    """A value as the agent writes it into a command line (blanks and quotes kept together)."""
    if not any(ch in value for ch in " \t\"'\\"):
        return value
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def check_dotnet(c, ws, specs):
    """The described dotnet command line and console lines, once per .cs script, and the runs of
    the assembly they caused (none without TEST_DLL_PATH)."""
    runs = [s for s in specs if s.framework == "dotnet"]
    if not runs:
        return
    out = ws.agent_stdout()
    result = os.path.join(ws.results, "SPEC.result.xml")
    assembly = ws.dll or ""
    command = "dotnet test %s --logger 'junit;LogFilePath=%s'  --filter %s" % (
        command_word(assembly), result.replace("\\", "\\\\").replace("'", "\\'"), DOTNET_FILTER)
    c.equal("dotnet", out.count("[DEBUG] Test Exeuction Command: %s\n" % command), len(runs),
            "console lines with the command %r" % command)
    line = "Execute CS Test: %s | %s | %s\n" % (assembly, DOTNET_FILTER, result)
    c.equal("dotnet", out.count(line), len(runs), "console lines %r" % line)
    c.equal("dotnet", out.count("Environment variable TEST_DLL_PATH not found.\n"), 0 if ws.dll else len(runs),
            "console lines saying TEST_DLL_PATH is not set")
    try:
        with open(ws.dotnet_runs) as f:
            ran = f.read().split()
    except FileNotFoundError:
        ran = []
    c.equal("dotnet", ran, ["pass" if s.passed else "fail" for s in runs] if ws.dll else [],
            "cases the xunit assembly ran, in order")


def run_scenario_one(args, with_mocha, with_playwright=False, dll=None):
    build_id = 7
    specs = sample_specs(100, with_mocha, with_playwright, with_dotnet=dll is not None)
    c = Checks("scenario 1: a build of %s (build #%d)" % (", ".join(sorted({s.framework for s in specs})), build_id))
    say("==== " + c.scenario)
    ws = Workspace("one", args.build_dir, args.keep)
    stop = threading.Event()
    try:
        ws.write_scenario(build_id, specs, prefix="/tandrel")
        ws.start_server()
        ws.write_config(ws.url, with_mocha)
        ws.dll = dll
        started = datetime.now()
        ws.start_agent()
        threading.Thread(target=progress_printer, args=(ws, specs, stop), daemon=True).start()
        limit = 240 + (90 if with_playwright else 0) + (90 if dll else 0)
        done = wait_for(ws, "the end of build #%d" % build_id, lambda: build_over(ws, build_id, specs), limit)
        c.check("run", done, "build #%d finished within %d s" % (build_id, limit))
        ended = datetime.now()
        stop.set()
        ws.stop()
        check_reports(c, ws, build_id, specs, {})
        check_sequence(c, ws, build_id, specs)
        check_screenshots(c, ws, specs)
        check_disk(c, ws, build_id, specs, started, ended)
        check_environment(c, ws, specs, ws.checkout)
        check_dotnet(c, ws, specs)
        check_end(c, ws, build_id)
    except Exception as e:  # a broken setup is a failed scenario, reported like the others
        c.check("run", False, "%s: %s" % (type(e).__name__, e))
    finally:
        stop.set()
        ws.stop()
        if c.failed:
            print("--- agent stdout (last lines)\n" + ws.tail(ws.agent_out) +
                  "--- agent stderr (last lines)\n" + ws.tail(ws.agent_err))
        ws.cleanup(bool(c.failed))
    return c


def scripted_attempts(specs, failing_counts):
    """Posts per spec when the reports numbered in failing_counts are refused or dropped."""
    attempts, count = {}, 0
    for s in specs:
        while True:
            count += 1
            attempts[s.spec_id] = attempts.get(s.spec_id, 0) + 1
            if count not in failing_counts:
                break
    return attempts


def run_scenario_two(args, with_mocha):
    """The server is down when the agent starts; some reports are refused or cut off."""
    build_id = 12345
    c = Checks("scenario 2: server down at first, refused and dropped reports (build #%d)" % build_id)
    wanted = {"spec/cart_spec.rb", "pytests/test_stock.py", "pytests/test_screenshots.py", "ant/InvoiceTest.class"}
    specs = [s for s in sample_specs(200, with_mocha) if s.spec_file in wanted]
    report_script = [{"count": 1, "body": "Error"}, {"count": 3, "body": "Error"}, {"count": 5, "drop": True}]
    expected_attempts = scripted_attempts(specs, {1, 3, 5})
    say("==== " + c.scenario)
    ws = Workspace("two", args.build_dir, args.keep)
    stop = threading.Event()
    holder = free_port_holder()
    try:
        port = holder.getsockname()[1]
        # The first candidate folder does not exist; the agent must settle on the second.
        work_dir = "%s;%s" % (os.path.join(ws.root, "no-such-checkout"), ws.checkout)
        ws.write_scenario(build_id, specs, work_dir=work_dir, scripts={"report": report_script})
        ws.write_config("http://127.0.0.1:%d" % port, with_mocha)
        started = datetime.now()
        ws.start_agent()
        first = wait_for(ws, "the agent's first build check",
                         lambda: "[ IDLE] Checking Interval: 5000" in ws.agent_stdout(), 60)
        c.check("run", first, "the agent began polling")
        time.sleep(2)  # the first check meets the closed port
        holder.close()
        ws.start_server(port)
        threading.Thread(target=progress_printer, args=(ws, specs, stop), daemon=True).start()
        done = wait_for(ws, "the end of build #%d" % build_id, lambda: build_over(ws, build_id, specs), 240)
        c.check("run", done, "build #%d finished within 240 s" % build_id)
        ended = datetime.now()
        stop.set()
        ws.stop()
        out = ws.agent_stdout()
        # The pauses carry ±10 % jitter, so the back-off shows as the failure's Log-page line.
        c.check("server down", "|WARN|Build check failed: Couldn't connect to server" in out,
                "the agent said on its Log page that the server could not be reached")
        reqs = ws.record.requests()
        first_ms = reqs[0]["time_ms"] if reqs else None
        c.check("server down", first_ms is not None and first_ms < 8000,
                "the agent's next build check reached the server %s ms after it came up (want < 8000)" % first_ms)
        check_reports(c, ws, build_id, specs, expected_attempts)
        check_retries(c, ws, specs, expected_attempts)
        check_sequence(c, ws, build_id, specs)
        check_screenshots(c, ws, specs)
        check_disk(c, ws, build_id, specs, started, ended)
        check_environment(c, ws, specs, ws.checkout)
        check_end(c, ws, build_id)
    except Exception as e:
        c.check("run", False, "%s: %s" % (type(e).__name__, e))
    finally:
        stop.set()
        holder.close()
        ws.stop()
        if c.failed:
            print("--- agent stdout (last lines)\n" + ws.tail(ws.agent_out) +
                  "--- agent stderr (last lines)\n" + ws.tail(ws.agent_err))
        ws.cleanup(bool(c.failed))
    return c


def run_scenario_dotnet_unset(args):
    """dotnet test without TEST_DLL_PATH: the command is run with an empty assembly path, leaves
    no result file, a load error naming its exit status is posted for it, and the build goes on
    with the next script."""
    build_id = 31
    specs = [Spec("dotnet/text_field_pass.cs", 301, True, 2, posted=False),
             Spec("pytests/test_catalog.py", 302, True, 2)]

    def went_on():
        # The fake server keeps the build open while a handed-out test is unreported, so the end
        # here is the "Invalid|nil" after the last script's report, not the build's completion.
        reqs = ws.record.requests()
        ok = {part_text(r, "spec_id") for r in reqs if r["endpoint"] == "report" and accepted(r)}
        return str(specs[1].spec_id) in ok and closing_requests(reqs)[0] is not None

    c = Checks("scenario 3: dotnet test without TEST_DLL_PATH (build #%d)" % build_id)
    say("==== " + c.scenario)
    ws = Workspace("dotnet", args.build_dir, args.keep)
    stop = threading.Event()
    try:
        ws.write_scenario(build_id, specs)
        ws.start_server()
        ws.write_config(ws.url, False)
        started = datetime.now()
        ws.start_agent()
        threading.Thread(target=progress_printer, args=(ws, specs, stop), daemon=True).start()
        done = wait_for(ws, "the last test of build #%d" % build_id, went_on, 120)
        c.check("run", done, "build #%d ran its last script and asked for the next within 120 s" % build_id)
        ended = datetime.now()
        stop.set()
        ws.stop()
        check_reports(c, ws, build_id, specs, {})
        check_sequence(c, ws, build_id, specs)
        check_disk(c, ws, build_id, specs, started, ended)
        check_dotnet(c, ws, specs)
    except Exception as e:
        c.check("run", False, "%s: %s" % (type(e).__name__, e))
    finally:
        stop.set()
        ws.stop()
        if c.failed:
            print("--- agent stdout (last lines)\n" + ws.tail(ws.agent_out) +
                  "--- agent stderr (last lines)\n" + ws.tail(ws.agent_err))
        ws.cleanup(bool(c.failed))
    return c


def preflight(args, extra_tools=()):
    problems = []
    for b in ["tandrel-agent", "fake-build-server"]:
        path = os.path.join(args.build_dir, "bin", b)
        if not os.access(path, os.X_OK):
            problems.append("%s is not built (cmake --build %s)" % (path, args.build_dir))
    tools = missing_tools(extra_tools)
    if tools:
        problems.append("missing tools: %s (run scripts/install-deps)" % ", ".join(tools))
    return problems


def reexec_on_private_display(argv):
    """Runs this script again on a private Xvfb display (scripts/with-xvfb)."""
    say("no $DISPLAY: starting again under scripts/with-xvfb")
    os.execv(WITH_XVFB, [WITH_XVFB, sys.executable, os.path.abspath(__file__)] + argv + ["--private-display"])


def cmd_test(args, argv):
    if not os.environ.get("DISPLAY"):
        reexec_on_private_display(argv)
    problems = preflight(args)
    if problems:
        for p in problems:
            say("ERROR: " + p)
        return 1
    with_mocha = mocha_available()
    with_playwright = playwright_available()
    results = []
    dll, dotnet_error = dotnet_assembly(args.build_dir)
    if dotnet_error:
        # dotnet is on PATH, so its case must run: a failed build is a failed suite.
        c = Checks("the dotnet test assembly")
        c.check("dotnet build", False, dotnet_error)
        results.append(c)
    results += [run_scenario_one(args, with_mocha, with_playwright, dll), run_scenario_two(args, with_mocha)]
    if dll:
        results.append(run_scenario_dotnet_unset(args))
    for c in results:
        c.summary()
    passed = sum(1 for c in results for r in c.results if r[1])
    failed = sum(1 for c in results for r in c.results if not r[1])
    if not with_mocha:
        print("\n(Mocha was skipped: tests/e2e/node/node_modules is absent)")
    if not with_playwright:
        print("\n(Playwright was skipped: tests/e2e/playwright/node_modules or /usr/bin/chromium is absent)")
    if not shutil.which("dotnet"):
        print("\n" + DOTNET_SKIPPED)
    print("\ne2e: %d passed, %d failed  (%.0f s)" % (passed, failed, time.monotonic() - T0))
    return 1 if failed else 0


# ---------------------------------------------------------------------------------------------
# Demo


def print_results(ws, specs):
    reports = ws.record.of("report")
    print("\nResults that reached the fake build server:")
    print("  %-30s %-9s %-6s %s" % ("script", "framework", "result", "details"))
    for s in specs:
        ok = [r for r in reports if part_text(r, "spec_id") == str(s.spec_id) and accepted(r)]
        if not ok:
            print("  %-30s %-9s %-6s %s" % (s.spec_file, s.framework, "-", "no result accepted"))
            continue
        passed, tests, failed = verdict(part_text(ok[0], "result_xml") or "")
        z = part(ok[0], "screenshot_zip")
        extra = ""
        if z and z.get("saved_path") and os.path.isfile(z["saved_path"]):
            with zipfile.ZipFile(z["saved_path"]) as zf:
                extra = ", screenshots: " + " ".join(zf.namelist())
        print("  %-30s %-9s %-6s %d tests, %d failed%s" % (
            s.spec_file, s.framework, "PASS" if passed else "FAIL", tests, failed, extra))


def cmd_demo(args, argv):
    private = args.private_display
    if not os.environ.get("DISPLAY"):
        reexec_on_private_display(argv)
    problems = preflight(args, ["import"] if private else [])
    if problems:
        for p in problems:
            say("ERROR: " + p)
        return 1
    with_mocha = mocha_available()
    build_id = 7
    dll, dotnet_error = dotnet_assembly(args.build_dir)
    if dotnet_error:
        say("NOTICE: %s: the dotnet scripts are left out" % dotnet_error)
    elif not dll:
        say("NOTICE: " + DOTNET_SKIPPED)
    specs = sample_specs(100, with_mocha, with_dotnet=dll is not None)
    ws = Workspace("demo", args.build_dir)
    ws.dll = dll
    stop = threading.Event()
    rc = 0
    try:
        ws.write_scenario(build_id, specs)
        ws.start_server()
        ws.write_config(ws.url, with_mocha)
        say("sample checkout %s, results in %s" % (ws.checkout, ws.results))
        if private:
            ws.start_agent()
            threading.Thread(target=progress_printer, args=(ws, specs, stop), daemon=True).start()
            done = wait_for(ws, "the end of build #%d" % build_id, lambda: build_over(ws, build_id, specs), 240)
            time.sleep(1.5)  # let the window repaint its last rows
            shot = os.path.abspath(args.screenshot or os.path.join(args.build_dir, "demo-screenshot.png"))
            os.makedirs(os.path.dirname(shot), exist_ok=True)
            subprocess.run(["import", "-window", "root", shot], check=False)
            stop.set()
            ws.stop()
            print_results(ws, specs)
            if os.path.isfile(shot):
                print("\nScreenshot of the agent window: %s" % shot)
            else:
                print("\nNo screenshot could be taken")
                rc = 1
            if not done:
                print("The build did not finish; agent output: %s" % ws.agent_out)
                rc = 1
            else:
                print("Build #%d is completed." % build_id)
        else:
            # The window is the user's: the agent runs on their display until they close it.
            ws.start_agent(isolated_home=False, foreground=True)
            threading.Thread(target=progress_printer, args=(ws, specs, stop), daemon=True).start()
            say("the agent window is open on %s; close it (File > Quit) to end the demo" % os.environ["DISPLAY"])

            def announce():
                if wait_for(ws, "the end of build #%d" % build_id, lambda: build_over(ws, build_id, specs), 600):
                    print_results(ws, specs)
                    say("build #%d is completed; the agent keeps polling until you close its window" % build_id)

            threading.Thread(target=announce, daemon=True).start()
            try:
                ws.agent.wait()
            except KeyboardInterrupt:
                say("interrupted")
            stop.set()
            ws.stop()
            say("agent ended; fake build server stopped")
    finally:
        stop.set()
        ws.stop()
        ws.cleanup(False)
    return rc


def main():
    argv = sys.argv[1:]
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["test", "demo"])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"),
                        help="CMake build folder holding bin/tandrel-agent and bin/fake-build-server")
    parser.add_argument("--keep", action="store_true", help="test: keep the temporary folders")
    parser.add_argument("--screenshot", help="demo without a display: where to save the screenshot")
    parser.add_argument("--private-display", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.build_dir = os.path.abspath(args.build_dir)
    return cmd_test(args, argv) if args.mode == "test" else cmd_demo(args, argv)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A headed browser test run by the headless agent on a machine without a display.

  virtual_display_binary.py --agent PATH --server PATH --tools DIR

`--agent` is tandrel-agent-headless, `--server` the fake-build-server program and `--tools` the
folder of fake test tools (its `pytest` runs a script as a shell script). The agent runs without
DISPLAY and WAYLAND_DISPLAY. A Playwright spec driving Debian's Chromium headed (the agent always
passes --headed) must fail without the agent's virtual display, its posted result naming the
missing display, and pass with --virtual-display; with <virtual_display>true</virtual_display>
in the configuration a test gets a working DISPLAY, and the Xvfb the agent started is gone after
the agent stops. Exits 77 (skipped) when Xvfb, Chromium or the Playwright package is missing.
Python standard library only.
"""

import argparse
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import e2e  # noqa: E402  (where the Playwright package and Chromium are, and how results are judged)
from agent_harness import (FAILURES, JUNIT, Agent, Workspace, check, kill_leftovers, no_display_env,  # noqa: E402
                           read, wait_for)

SKIPPED = 77
SPEC = "display.spec.ts"
# Chromium's own words when it has no display; Playwright adds its box around them.
MISSING_DISPLAY = "Missing X server or $DISPLAY"
STARTED = re.compile(r"virtual display (:\d+) \(Xvfb, pid (\d+)\) for the tests")

PLAYWRIGHT_CONFIG = """import { defineConfig } from '@playwright/test';

export default defineConfig({
  testDir: './tests',
  timeout: 60000,
  retries: 0,
  workers: 1,
  outputDir: `${process.env.TEMP}/playwright-output`,
  use: { launchOptions: { executablePath: '%s' } },
});
"""

# Records the display it got and the browser's user agent (a headless Chromium says
# "HeadlessChrome" there), then clicks in a real page.
SPEC_TEXT = """import { test, expect } from '@playwright/test';
import * as fs from 'fs';
import * as path from 'path';

test('clicks a button in a headed browser', async ({ page }) => {
  await page.setContent('<title>Headed</title><button id="b" onclick="this.textContent=`clicked`">click</button>');
  await page.click('#b');
  await expect(page.locator('#b')).toHaveText('clicked');
  const probe = { display: process.env.DISPLAY ?? null, userAgent: await page.evaluate(() => navigator.userAgent) };
  fs.writeFileSync(path.join(__dirname, '..', 'display-probe.json'), JSON.stringify(probe));
});
"""

PROBE_SCRIPT = """printf '%s' "${DISPLAY-unset}" > "$(dirname "$0")/../display.txt"
if xdpyinfo >/dev/null 2>&1; then echo yes; else echo no; fi > "$(dirname "$0")/../connected.txt"
""" + JUNIT.format(failures=0, body="")


def missing_requirements():
    missing = []
    if not shutil.which("Xvfb") and not os.access("/usr/bin/Xvfb", os.X_OK):
        missing.append("Xvfb (Debian package xvfb)")
    if not os.access(e2e.CHROMIUM, os.X_OK):
        missing.append(e2e.CHROMIUM + " (Debian package chromium)")
    if not os.path.isfile(os.path.join(e2e.PLAYWRIGHT_MODULES, "@playwright", "test", "package.json")):
        missing.append(e2e.PLAYWRIGHT_MODULES + " (scripts/install-deps installs it)")
    return missing


def agent_env(ws):
    home = os.path.join(ws.dir, "home")
    os.makedirs(home, exist_ok=True)
    # No display at all, as under a service manager; npx must not look for updates.
    return no_display_env({"HOME": home, "npm_config_update_notifier": "false"})


def configure(ws, tools, virtual_display):
    temp = os.path.join(ws.dir, "temp")
    os.makedirs(temp, exist_ok=True)
    text = read(os.path.join(ws.config, "agent-config.xml"))
    text = text.replace("<temp_directory>/tmp</temp_directory>", "<temp_directory>%s</temp_directory>" % temp)
    if virtual_display:
        text = text.replace("</agent>", "    <virtual_display>true</virtual_display>\n    </agent>")
    ws.write_config(text)


def posted_result(ws):
    for r in ws.reports():
        for p in r.get("parts", []):
            if p.get("name") == "result_xml":
                return p.get("content") or ""
    return None


def server_of(agent):
    m = STARTED.search(agent.out())
    return (m.group(1), int(m.group(2))) if m else (None, None)


def is_running_xvfb(pid):
    comm = read("/proc/%d/comm" % pid).strip()
    return comm == "Xvfb" and "Z" not in read("/proc/%d/stat" % pid).split(")")[-1][:3]


def stop_agent_and_check_display_gone(agent, label):
    display, pid = server_of(agent)
    status = agent.stop(signal.SIGTERM, 60)
    check(status == 0, "%s: SIGTERM: exit status %r, wanted 0" % (label, status))
    if pid is None:
        return
    # The agent reaped it: no process of that number, or by now another one.
    if is_running_xvfb(pid):
        check(False, "%s: the agent's Xvfb (pid %d) still runs after the agent ended" % (label, pid))
        kill_leftovers([pid])  # ours: started by the agent this script started
    check(not os.path.exists("/tmp/.X11-unix/X" + display[1:]),
          "%s: the socket of %s is still there" % (label, display))
    check("virtual display %s ended: Xvfb exited" % display in agent.out(),
          "%s: no line about the display's end" % label)


def run_playwright(program, server, tools, virtual_display):
    label = "Playwright headed, " + ("--virtual-display" if virtual_display else "no virtual display")
    ws = Workspace(server, tools, {SPEC: SPEC_TEXT})
    agent = None
    try:
        configure(ws, tools, False)
        with open(os.path.join(ws.checkout, "playwright.config.ts"), "w") as f:
            f.write(PLAYWRIGHT_CONFIG % e2e.CHROMIUM)
        # npx finds Playwright only in the working folder's node_modules (the checkout here).
        os.symlink(e2e.PLAYWRIGHT_MODULES, os.path.join(ws.checkout, "node_modules"))
        args = ["--config-dir", ws.config] + (["--virtual-display"] if virtual_display else [])
        started = time.monotonic()
        agent = Agent(program, args, agent_env(ws), ws.dir, "agent")
        done = wait_for(lambda: posted_result(ws) is not None or agent.proc.poll() is not None, 240)
        print("%s: result posted after %.1f s" % (label, time.monotonic() - started), flush=True)
        result = posted_result(ws)
        if not check(done and result is not None, "%s: no result posted in 240 s" % label):
            agent.show()
            return
        passed, tests, failed = e2e.verdict(result)
        probe_path = os.path.join(ws.checkout, "display-probe.json")
        if virtual_display:
            display, pid = server_of(agent)
            check(display is not None, "%s: no line naming the agent's display" % label)
            check(passed and tests == 1, "%s: the posted result is not a pass: %s" % (label, result[:3000]))
            probe = json.loads(read(probe_path) or "{}")
            check(display is not None and probe.get("display") == display,
                  "%s: the test saw DISPLAY %r, the agent started %r" % (label, probe.get("display"), display))
            check("HeadlessChrome" not in probe.get("userAgent", "HeadlessChrome"),
                  "%s: the browser ran headless: %r" % (label, probe.get("userAgent")))
            wait_for(lambda: "result: PASS " + SPEC in agent.out(), 10)
            check("result: PASS " + SPEC in agent.out(), "%s: no PASS line on the console" % label)
            stop_agent_and_check_display_gone(agent, label)
        else:
            check(not passed and tests == 1 and failed == 1,
                  "%s: the posted result is not one failed test: %s" % (label, result[:3000]))
            check(MISSING_DISPLAY in result, "%s: the posted failure does not say %r: %s" %
                  (label, MISSING_DISPLAY, result[:3000]))
            check(not os.path.exists(probe_path), "%s: the page was reached without a display" % label)
            check("virtual display" not in agent.out(), "%s: a virtual display without the setting" % label)
        if FAILURES:
            agent.show()
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        ws.close()


def run_configured(program, server, tools):
    """The setting from the configuration file alone; a test sees a display it can use."""
    label = "<virtual_display> in the configuration"
    ws = Workspace(server, tools, {"test_display.py": PROBE_SCRIPT})
    agent = None
    try:
        configure(ws, tools, True)
        agent = Agent(program, ["--config-dir", ws.config], agent_env(ws), ws.dir, "agent")
        done = wait_for(lambda: ws.reports() or agent.proc.poll() is not None, 90)
        if not check(done and ws.reports(), "%s: no result posted in 90 s" % label):
            agent.show()
            return
        display, pid = server_of(agent)
        check(display is not None, "%s: no line naming the agent's display" % label)
        check(read(os.path.join(ws.checkout, "display.txt")) == display,
              "%s: the test saw DISPLAY %r, the agent started %r" %
              (label, read(os.path.join(ws.checkout, "display.txt")), display))
        if shutil.which("xdpyinfo"):
            check(read(os.path.join(ws.checkout, "connected.txt")) == "yes\n",
                  "%s: an X client in the test could not use the display" % label)
        stop_agent_and_check_display_gone(agent, label)
        if FAILURES:
            agent.show()
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        ws.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--tools", required=True)
    args = parser.parse_args()
    missing = missing_requirements()
    if missing:
        print("skipped: missing " + ", ".join(missing), flush=True)
        return SKIPPED
    run_configured(args.agent, args.server, args.tools)
    run_playwright(args.agent, args.server, args.tools, virtual_display=False)
    run_playwright(args.agent, args.server, args.tools, virtual_display=True)
    if FAILURES:
        print("virtual display: %d check(s) failed" % len(FAILURES), flush=True)
        return 1
    print("virtual display: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

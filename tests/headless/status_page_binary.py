#!/usr/bin/env python3
"""The status page of a real headless agent, watched while it runs a build of three tests.

  status_page_binary.py --agent PATH --server PATH --tools DIR [--lang jp] [--screenshot PNG]
                        [--no-browser]

The agent runs with its own virtual display and its status endpoint on loopback, against the
fake build server. The build: a passing test that prints a line at a time, a failing test, and a
Playwright spec in a headed Chromium that keeps its page open until this script has pictured the
screen. Checked:
  * /api/events: test_started, output, result and delivery events; every result event matches a
    post the server saw (spec, outcome from the posted document) and says "delivered";
  * /api/status afterwards: the same results, newest first, and no running test;
  * /screen.png while the headed test runs: a PNG of the display's size;
  * in a real browser (Playwright with Debian's Chromium), the page opened once shows the first
    test's name, then a line of its output while the test still runs, then its result row with
    the right outcome, without a reload, and later the screen picture.
Exits 77 (skipped) when Xvfb, Chromium or the Playwright package is missing. --screenshot saves
the page during the headed test (for the README). Python standard library only.
"""

import argparse
import http.client
import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import e2e  # noqa: E402
from agent_harness import FAILURES, JUNIT, Agent, Workspace, check, end_process, wait_for  # noqa: E402
from virtual_display_binary import PLAYWRIGHT_CONFIG, agent_env, configure, missing_requirements  # noqa: E402

SKIPPED = 77
FIRST, SECOND, HEADED = "a_prints.py", "b_fails.py", "c_headed.spec.ts"
DISPLAY_SIZE = (1920, 1080)
ENDPOINT = re.compile(r"status page (http://127\.0\.0\.1:\d+)/")

# Prints a line at a time; each waits for the one before to have reached the status page, so the
# page sees them come while the test runs (bounded: a minute).
PRINTING = """for i in 1 2 3 4 5 6; do
  echo "step $i of the login test"
  n=0; while [ ! -e "$(dirname "$0")/../seen-$i" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
done
""" + JUNIT.format(failures=0, body="")

FAILING = """echo "about to fail"
""" + JUNIT.format(failures=1, body='<failure message="expected 2, got 3">boom</failure>')

# A headed page that stays open until the script says the screen was pictured (at most 90 s).
HEADED_SPEC = """import { test, expect } from '@playwright/test';
import * as fs from 'fs';
import * as path from 'path';

test('shows a page on the virtual screen', async ({ page }) => {
  test.setTimeout(120000);
  await page.setContent('<title>Checkout</title><body style="background:#2a6;font:48px sans-serif">' +
                        '<h1>Checkout page under test</h1><button id="b">Pay</button></body>');
  await expect(page.locator('#b')).toBeVisible();
  console.log('headed page is up');
  const release = path.join(__dirname, '..', 'release');
  for (let i = 0; i < 900 && !fs.existsSync(release); i++) await page.waitForTimeout(100);
});
"""


class EventStream(threading.Thread):
    """Follows /api/events and keeps every event as (name, data)."""

    def __init__(self, base):
        super().__init__(daemon=True)
        self.host, self.port = base[len("http://"):].split(":")
        self.events = []
        self.lock = threading.Lock()
        self.stopped = False

    def run(self):
        conn = http.client.HTTPConnection(self.host, int(self.port), timeout=300)
        conn.request("GET", "/api/events")
        resp = conn.getresponse()
        self.status = resp.status
        name, data = None, []
        while not self.stopped:
            line = resp.fp.readline()
            if not line:
                return
            line = line.decode("utf-8", "replace").rstrip("\r\n")
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: "):
                data.append(line[6:])
            elif line == "" and name:
                with self.lock:
                    self.events.append((name, json.loads("\n".join(data))))
                name, data = None, []

    def named(self, name):
        with self.lock:
            return [d for n, d in self.events if n == name]


def output_lines(stream):
    lines = []
    for d in stream.named("snapshot"):
        lines += d.get("output", [])
    for d in stream.named("output"):
        lines += d.get("lines", [])
    return lines


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def posted(ws):
    """spec_id → verdict of the posted document, for every accepted post."""
    out = {}
    for r in ws.reports():
        parts = {p.get("name"): p.get("content") for p in r.get("parts", [])}
        passed, tests, failed = e2e.verdict(parts.get("result_xml") or "")
        out[int(parts.get("spec_id"))] = "pass" if passed else "fail"
    return out


def run(program, server, tools, lang, screenshot, browser):
    ws = Workspace(server, tools, {FIRST: PRINTING, SECOND: FAILING, HEADED: HEADED_SPEC})
    agent = None
    watcher = None
    try:
        configure(ws, tools, True)
        if lang:
            with open(os.path.join(ws.config, "locale.txt"), "w") as f:
                f.write(lang + "\n")
        with open(os.path.join(ws.checkout, "playwright.config.ts"), "w") as f:
            f.write(PLAYWRIGHT_CONFIG % e2e.CHROMIUM)
        os.symlink(e2e.PLAYWRIGHT_MODULES, os.path.join(ws.checkout, "node_modules"))
        agent = Agent(program, ["--config-dir", ws.config, "--status-address", "127.0.0.1:0"],
                      agent_env(ws), ws.dir, "agent")
        if not check(wait_for(lambda: ENDPOINT.search(agent.out()), 30), "no status page line on the console"):
            agent.show()
            return
        base = ENDPOINT.search(agent.out()).group(1)
        stream = EventStream(base)
        stream.start()
        if browser:
            env = dict(os.environ, PLAYWRIGHT_MODULES=e2e.PLAYWRIGHT_MODULES, CHROMIUM=e2e.CHROMIUM,
                       MARK_DIR=ws.dir)
            watcher = subprocess.Popen(["node", os.path.join(HERE, "status_page_watch.js"), base + "/", FIRST,
                                        "step 3 of the login test", HEADED, screenshot or ""],
                                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        # Lets the printing test go on one line at a time, once the line reached the feed.
        for i in range(1, 7):
            wanted = "step %d of the login test" % i
            if not check(wait_for(lambda: wanted in output_lines(stream), 120), "no output line %r" % wanted):
                break
            if i == 6 and watcher:
                # The test ends only after the browser has seen a line of it.
                check(wait_for(lambda: os.path.exists(os.path.join(ws.dir, "browser-saw-output")), 120),
                      "the browser never showed the output line")
            open(os.path.join(ws.checkout, "seen-%d" % i), "w").close()

        headed = lambda: any(d.get("spec_file") == HEADED for d in stream.named("test_started"))
        check(wait_for(headed, 240), "the headed test never started")
        wait_for(lambda: "headed page is up" in "\n".join(output_lines(stream)), 120)
        size = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with urllib.request.urlopen(base + "/screen.png", timeout=10) as r:
                check(r.headers.get("Content-Type") == "image/png", "screen.png is %s" % r.headers.get("Content-Type"))
                size = png_size(r.read())
            if size:
                break
        check(size == DISPLAY_SIZE, "screen.png: %r, wanted a PNG of %r" % (size, DISPLAY_SIZE))
        if watcher:
            # The page shows the picture while the test still runs.
            seen_line = wait_for(lambda: watcher.poll() is not None, 180)
            check(seen_line, "the browser watcher did not finish")
        open(os.path.join(ws.checkout, "release"), "w").close()

        check(wait_for(lambda: len(ws.reports()) == 3 and len(stream.named("delivery")) == 3, 240),
              "not all three results posted and delivered: %d posts, %d delivery events" %
              (len(ws.reports()), len(stream.named("delivery"))))
        server_saw = posted(ws)
        results = stream.named("result")
        check(len(results) == 3, "%d result events, wanted 3" % len(results))
        for r in results:
            check(server_saw.get(r["spec_id"]) == r["outcome"],
                  "result event %r does not match the server's record %r" % (r, server_saw))
        check(sorted(d["delivery"] for d in stream.named("delivery")) == ["delivered"] * 3,
              "delivery events: %r" % stream.named("delivery"))
        # The first test may have begun before the stream was opened: the snapshot then has it.
        started = [d["status"]["current_test"]["spec_file"] for d in stream.named("snapshot")
                   if d["status"]["current_test"]]
        started += [d["spec_file"] for d in stream.named("test_started")]
        check(started == [FIRST, SECOND, HEADED], "tests seen starting: %r" % started)
        with urllib.request.urlopen(base + "/api/status", timeout=10) as r:
            status = json.loads(r.read())
        check(status["current_test"] is None, "a test still shown as running: %r" % status["current_test"])
        check([x["spec_file"] for x in status["recent_results"]] == [HEADED, SECOND, FIRST],
              "recent_results not newest first: %r" % status["recent_results"])
        check(all(x["delivery"] == "delivered" and isinstance(x["duration_ms"], int) for x in status["recent_results"]),
              "recent_results: %r" % status["recent_results"])
        check(status["counters"]["tests"]["pass"] == 2 and status["counters"]["tests"]["fail"] == 1,
              "counters: %r" % status["counters"])
        check(status["agent_name"] == "binary-test-agent" and status["server_ok"] is True,
              "agent and server: %r" % {k: status.get(k) for k in ("agent_name", "server_url", "server_ok")})

        if watcher:
            out, err = watcher.communicate(timeout=30)
            try:
                seen = json.loads(out.strip().splitlines()[-1])
            except (ValueError, IndexError):
                seen = {"error": "no report: " + out[-500:] + err[-2000:]}
            check("error" not in seen, "browser: %s" % seen.get("error"))
            if "error" not in seen:
                check(seen["testShown"] <= seen["outputShown"] <= seen["resultShown"],
                      "browser: name, output and result not in that order: %r" % seen)
                check(seen["testStillRunning"], "browser: the output line came only after the test ended")
                check(seen["firstRow"]["outcomeClass"] == "o-pass", "browser: first row %r" % seen["firstRow"])
                check(seen["navigationsAtEnd"] == 1, "browser: the page was loaded %d times" % seen["navigationsAtEnd"])
                check(seen.get("screenShowsPage"), "browser: the screen never showed the headed page")
                check((seen["screen"]["width"], seen["screen"]["height"]) == DISPLAY_SIZE,
                      "browser: the screen picture is %r" % seen["screen"])
                if lang == "jp":
                    check(seen["lang"].startswith("ja") and seen["heading"] == "テスト出力",
                          "browser: the page is not in Japanese: %r" % seen)
            print("browser saw: %s" % json.dumps(seen), flush=True)
        stream.stopped = True
        if FAILURES:
            agent.show()
    finally:
        if watcher:
            end_process(watcher, 10, signal.SIGKILL)
        if agent:
            agent.stop()
        ws.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--lang", default="")
    parser.add_argument("--screenshot", default="")
    parser.add_argument("--no-browser", action="store_true")
    args = parser.parse_args()
    missing = missing_requirements()
    if missing:
        print("skipped: missing " + ", ".join(missing), flush=True)
        return SKIPPED
    run(args.agent, args.server, args.tools, args.lang, args.screenshot, not args.no_browser)
    if FAILURES:
        print("status page: %d check(s) failed" % len(FAILURES), flush=True)
        return 1
    print("status page: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

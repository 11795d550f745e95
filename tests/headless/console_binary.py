#!/usr/bin/env python3
"""The headless agent's console during one build: exactly one time-stamped line per event.

  console_binary.py --agent PATH --server PATH --tools DIR [--transcript-dir DIR]

The real headless program against the fake build server, once with text lines and once with
JSON lines, for a build with a pre-build command and four tests: one that passes, one that fails,
one that cannot be loaded (a JUnit file without tests, and the loader's complaint on its output)
and one that outlives its time limit. Between the build being taken and its summary, the console
holds the build line, the command's outcome, and per test its start, its result (with duration
and unit) and its post outcome, nothing else, in that order. With --transcript-dir the two
consoles are kept there as transcript-text.txt and transcript-json.txt. Python standard library
only.
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (FAILURES, FAILING, PASSING, Agent, Workspace, check, config_xml,  # noqa: E402
                           no_display_env, program_args, wait_for)

TEXT_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (DEBUG|INFO |WARN |ERROR) (.*)$")
LOAD_ERROR = ('echo "LoadError: cannot load such file -- shop_helper"\n'
              'cat > "$OUT" <<EOF\n<?xml version="1.0" encoding="UTF-8"?>\n'
              '<testsuite name="rspec" tests="0" failures="0" errors="0" time="0"></testsuite>\nEOF\n')
SPECS = {
    "test_pass.py": PASSING,
    "test_fail.py": FAILING,
    "test_load.py": LOAD_ERROR,
    "test_slow.py": "sleep 30\n" + PASSING,
}
LIMIT_SECONDS = 2


def expected_events(checkout):
    """(level, message pattern, event, spec file) per line, in order. A load error and a time
    limit say why on their result line; the lines that tell it at length are for --verbose."""
    seconds = r"\d+(\.\d+)? s"

    def test(spec, result_level, result):
        return [("INFO", r"test: " + re.escape(spec), "test", spec),
                (result_level, result, "result", spec),
                ("INFO", r"Results sent OK", "log", spec)]
    return ([("INFO", r"New build #71 for shop", "build", None),
             ("INFO", r"\{PRE-BUILD\} '" + re.escape(checkout) + r"': echo prepared => prepared \| ", "prebuild",
              None)] +
            test("test_pass.py", "INFO", r"result: PASS test_pass\.py \(tests 1, failed 0, " + seconds + r"\)") +
            test("test_fail.py", "WARN", r"result: FAIL test_fail\.py \(tests 1, failed 1, " + seconds + r"\)") +
            test("test_load.py", "WARN", r"result: LOAD ERROR test_load\.py \(" + seconds + r"\): the result reports "
                 r"no tests, so what the test printed was sent") +
            test("test_slow.py", "WARN", r"result: TIME LIMIT test_slow\.py \(tests 0, failed 0, " + seconds +
                 r"\): the test exceeded the time limit of %d s" % LIMIT_SECONDS) +
            [("INFO", r"build #71 summary: passed 1, failed 1, time limit 1, stopped 0, load errors 1, wall time " +
              seconds, "summary", None)])


def build_section(lines, first, last):
    """The lines from the one holding `first` through the one holding `last`."""
    start = next((i for i, l in enumerate(lines) if first in l), None)
    end = next((i for i, l in enumerate(lines) if last in l), None)
    if start is None or end is None or end < start:
        return []
    return lines[start:end + 1]


def run_build(program, server, tools, fmt):
    ws = Workspace(server, tools, SPECS)
    agent = None
    try:
        xml = config_xml(ws.url, ws.results, tools)
        xml = xml.replace("<build></build>",
                          '<build><command app_name="shop" enabled="true">echo prepared</command></build>')
        xml = xml.replace("</agent>", "<test_timeout>%d</test_timeout><kill_grace>1</kill_grace></agent>"
                          % LIMIT_SECONDS)
        ws.write_config(xml)
        args = ["--headless", "--config-dir", ws.config] + (["--log-format", "json"] if fmt == "json" else [])
        agent = Agent(program, args, no_display_env(), ws.dir, "agent-" + fmt)
        done = wait_for(lambda: "build #71 summary:" in agent.out() or agent.proc.poll() is not None, 120)
        if not check(done and agent.proc.poll() is None, "%s: the build did not end with a summary in 120 s" % fmt):
            agent.show()
            return None, ws.checkout
        check(len(ws.reports()) == 4, "%s: %d results accepted, wanted 4" % (fmt, len(ws.reports())))
        agent.stop()
        return agent.out(), ws.checkout
    finally:
        if agent:
            agent.stop()
        ws.close()


def compare(fmt, got, want):
    """got: (level, message, event, spec file, line) per line."""
    ok = check(len(got) == len(want), "%s: %d lines for the build's %d events" % (fmt, len(got), len(want)))
    for i, (g, w) in enumerate(zip(got, want)):
        level, message, event, spec, line = g
        wlevel, pattern, wevent, wspec = w
        ok = check(level == wlevel and re.fullmatch(pattern, message) is not None,
                   "%s: line %d is %r, wanted %s %r" % (fmt, i + 1, line, wlevel, pattern)) and ok
        if fmt == "json":
            ok = check(event == wevent, "%s: line %d has event %r, wanted %r" % (fmt, i + 1, event, wevent)) and ok
            if wspec:
                ok = check(spec == wspec, "%s: line %d names spec %r, wanted %r" % (fmt, i + 1, spec, wspec)) and ok
    if not ok:
        print("---- %s console of the build\n%s" % (fmt, "\n".join(g[4] for g in got)), flush=True)


def check_text(out, checkout):
    lines = out.splitlines()
    bad = [l for l in lines if not TEXT_LINE.match(l)]
    check(not bad, "text: lines that are not 'date time LEVEL message': %r" % bad[:3])
    check(not any(" DEBUG " in l for l in lines), "text: DEBUG lines without --verbose")
    for trace in ("Start build:", "Test Exeuction Command", "running command =>", "Process launch error", "|INFO|",
                  "|WARN|", "|BUILD|", "status: Check server", "status: Prepare", "status: Ready",
                  "status: Executing", "status: New Build"):
        check(trace not in out, "text: the trace %r reached the console without --verbose" % trace)
    section = build_section(lines, "New build #71 for shop", "build #71 summary:")
    got = []
    for l in section:
        m = TEXT_LINE.match(l)
        got.append((m.group(2).strip(), m.group(3), None, None, l) if m else ("?", l, None, None, l))
    compare("text", got, expected_events(checkout))


def check_json(out, checkout):
    records = []
    for l in out.splitlines():
        try:
            records.append((json.loads(l), l))
        except ValueError:
            check(False, "json: a line that is not a JSON object: %r" % l)
    for r, l in records:
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", r.get("time", "")) is not None,
              "json: no time stamp in %r" % l)
        check(r.get("level") != "DEBUG", "json: a DEBUG line without --verbose: %r" % l)
        if "spec_file" in r:
            check(isinstance(r.get("spec_id"), int) and r["spec_id"] >= 500,
                  "json: a line names a spec file without its id: %r" % l)
        if r.get("event") == "result":
            check(isinstance(r.get("duration_ms"), int), "json: a result without its duration: %r" % l)
    lines = [l for _, l in records]
    section = build_section(lines, "New build #71 for shop", "build #71 summary:")
    by_line = {l: r for r, l in records}
    got = [(by_line[l]["level"], by_line[l]["message"], by_line[l]["event"], by_line[l].get("spec_file"), l)
           for l in section]
    compare("json", got, expected_events(checkout))


def main():
    args = program_args("tools", extra=lambda parser: parser.add_argument("--transcript-dir"))
    for fmt, checker in (("text", check_text), ("json", check_json)):
        out, checkout = run_build(args.agent, args.server, args.tools, fmt)
        if out is None:
            continue
        checker(out, checkout)
        if args.transcript_dir:
            with open(os.path.join(args.transcript_dir, "transcript-%s.txt" % fmt), "w") as f:
                f.write(out)
    if FAILURES:
        print("console: %d check(s) failed" % len(FAILURES), flush=True)
        return 1
    print("console: ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The README's sample scenario, followed as the README says: the fake build server on the sample
scenario makes the checkout, an agent configured with --configure for the application "shop"
takes build 7 from it and posts results, and the build check's error page is named by its status.

  sample_scenario.py --agent PATH --server PATH --scenario FILE

`--agent` is tandrel-agent or tandrel-agent-headless, `--server` the fake-build-server program,
`--scenario` tools/fake-build-server/sample-scenario.json. The checkout goes into a temporary
folder (--checkout) instead of /tmp/tandrel-demo/shop. Python standard library only.
"""

import json
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (FAILURES, Agent, FakeServer, check, no_display_env, part, program_args, read, run,  # noqa: E402
                           wait_for)


def main():
    args = program_args("scenario")

    scenario = json.loads(read(args.scenario))
    root = tempfile.mkdtemp(prefix="tandrel-sample-")
    server = agent = None
    try:
        checkout = os.path.join(root, "shop")
        server = FakeServer(args.server, args.scenario, root, extra_args=["--checkout", checkout])
        check(server.checkout == checkout, "the server names the checkout it made: %r" % server.checkout)
        build = scenario["build"]
        for test in scenario["tests"]:
            path = os.path.join(checkout, build["ui_tests_dir"], test["spec_file"])
            check(os.path.isfile(path), "the checkout lacks %s" % path)

        # The README's two commands, on a configuration folder of the test's own.
        home = os.path.join(root, "home")
        os.makedirs(home)
        env = no_display_env({"HOME": home})
        config = os.path.join(root, "agent")
        r = run(args.agent, ["--configure", "--config-dir", config, "--server", server.url, "--name", "demo-agent",
                             "--app-env", "shop:SHOP_ENV=demo"], env)
        check(r.returncode == 0, "--configure: exit %d: %s" % (r.returncode, r.stderr))
        agent = Agent(args.agent, ["--headless", "--config-dir", config], env, root, "agent")

        build_id = str(build["build_id"])
        taken = wait_for(lambda: any(q["path"] == "/parallel/builds/%s/next_test" % build_id
                                     for q in server.requests("next_test")), 120)
        check(taken, "build %s was not taken in 120 s" % build_id)
        first = str(scenario["tests"][0]["spec_id"])
        posted = wait_for(lambda: any(part(q, "spec_id") == first for q in server.requests("report")), 120)
        check(posted, "no result was posted for spec %s" % first)
        checks = server.requests("building")
        check(checks and checks[0]["answer"]["status"] == 500, "the first build check was not answered 500")
        check("the server answered 500 Internal Server Error" in agent.out(),
              "the 500 of the first build check is not named on the console")
        check("Unrecognizable format" not in agent.out(), "the console calls the error page a format problem")
        status = agent.stop(signal.SIGTERM, 60)
        check(status == 0, "SIGTERM: exit status %r" % status)
        if FAILURES:
            agent.show()
    finally:
        if agent:
            agent.stop(signal.SIGKILL)
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), flush=True)
        return 1
    print("sample scenario: build taken, results posted", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The Kubernetes manifest on paper: it parses, the pods get at least test_timeout + kill_grace
to stop (the agent lets the running test finish on SIGTERM), the liveness probe asks /healthz on
the port the configuration binds, and the ConfigMap's file is a configuration the agent reads.

  manifest_check.py --manifest packaging/kubernetes/agent.yaml [--agent PATH]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

try:
    import yaml
except ImportError:  # the interpreter CMake found may lack it; Debian's python3-yaml is for /usr/bin/python3
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--agent")
    args = parser.parse_args()
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL: " + what, flush=True)

    with open(args.manifest) as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    kinds = {d["kind"]: d for d in docs}
    check(set(kinds) >= {"ConfigMap", "Secret", "Deployment"}, "kinds %r" % sorted(kinds))
    config_text = kinds["ConfigMap"]["data"]["agent-config.xml"]
    agent = ET.fromstring(config_text.encode()).find("agent")
    timeout = int(agent.findtext("test_timeout", "3600"))
    grace = int(agent.findtext("kill_grace", "10"))
    status = agent.findtext("status_address", "")
    pod = kinds["Deployment"]["spec"]["template"]["spec"]
    period = pod.get("terminationGracePeriodSeconds", 30)
    check(period >= timeout + grace, "terminationGracePeriodSeconds %r < test_timeout %d + kill_grace %d"
          % (period, timeout, grace))
    probes = [c.get("livenessProbe") for c in pod["containers"] if c.get("livenessProbe")]
    check(len(probes) == 1, "one liveness probe, found %d" % len(probes))
    if probes:
        get = probes[0].get("httpGet", {})
        check(get.get("path") == "/healthz", "probe path %r" % get.get("path"))
        check(status.endswith(":%s" % get.get("port")), "probe port %r, status address %r" % (get.get("port"), status))
    # Secrets come from the Secret, never from the ConfigMap.
    check("TOKEN" not in config_text.upper().replace("SHOP_API_TOKEN", "") and "replace-me" not in config_text,
          "a secret in the ConfigMap")

    if args.agent:
        # The ConfigMap's file plus --configure, as the init container runs it, gives a
        # configuration the agent accepts.
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "agent-config.xml"), "w") as f:
                f.write(config_text)
            r = subprocess.run([args.agent, "--configure", "--config-dir", folder, "--server",
                                "https://ci.lab.example", "--name", "tandrel-agent-5d9f-abcde",
                                "--app-env", "shop:SHOP_API_TOKEN=t0k3n-value"],
                               capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
            check(r.returncode == 0, "--configure on the ConfigMap's file: %d %s" % (r.returncode, r.stderr))
            merged = ET.parse(os.path.join(folder, "agent-config.xml")).getroot()
            check(merged.findtext("agent/name") == "tandrel-agent-5d9f-abcde", "name not set")
            check(merged.findtext("agent/status_address") == status, "status address lost")

    print("%d passed, %d failed" % (0 if failures else 1, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

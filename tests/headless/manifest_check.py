#!/usr/bin/env python3
"""The Kubernetes manifest on paper: it parses, the pods get at least test_timeout + kill_grace
to stop (the agent lets the running test finish on SIGTERM), the liveness probe asks /healthz on
the port the configuration binds, and the ConfigMap's file is a configuration the agent reads.
The agents are a StatefulSet whose configuration folder (outbox/ and running/) is a volume claim
of each pod, so that a rescheduled pod still has what it kept; the init container's set-up, run
again on such a folder, leaves those entries alone.

  manifest_check.py --manifest packaging/kubernetes/agent.yaml [--containerfile FILE] [--agent PATH]
"""

import argparse
import os
import re
import shlex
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
    parser.add_argument("--containerfile", help="default: ../container/Containerfile beside the manifest")
    args = parser.parse_args()
    containerfile = args.containerfile or os.path.join(os.path.dirname(os.path.abspath(args.manifest)),
                                                       "..", "container", "Containerfile")
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL: " + what, flush=True)

    with open(args.manifest) as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    kinds = {d["kind"]: d for d in docs}
    check(set(kinds) >= {"ConfigMap", "Secret", "StatefulSet"}, "kinds %r" % sorted(kinds))
    # A Deployment's pods come back with new names and empty folders: what they kept is lost.
    check("Deployment" not in kinds, "the agents are a Deployment, not a StatefulSet")
    if "StatefulSet" not in kinds or "ConfigMap" not in kinds:
        return 1
    config_text = kinds["ConfigMap"]["data"]["agent-config.xml"]
    agent = ET.fromstring(config_text.encode()).find("agent")
    timeout = int(agent.findtext("test_timeout", "3600"))
    grace = int(agent.findtext("kill_grace", "10"))
    status = agent.findtext("status_address", "")
    sts = kinds["StatefulSet"]["spec"]
    pod = sts["template"]["spec"]
    period = pod.get("terminationGracePeriodSeconds", 30)
    check(period >= timeout + grace, "terminationGracePeriodSeconds %r < test_timeout %d + kill_grace %d"
          % (period, timeout, grace))

    # The governing service exists and is headless.
    services = [d for d in docs if d["kind"] == "Service" and d["metadata"]["name"] == sts.get("serviceName")]
    check(len(services) == 1 and services[0]["spec"].get("clusterIP") == "None",
          "serviceName %r names no headless Service" % sts.get("serviceName"))

    # The agent's configuration folder, as the image starts it, is a claim of the pod's own.
    with open(containerfile) as f:
        entry = re.search(r"^ENTRYPOINT\s+(\[.*\])", f.read(), re.M)
    check(entry is not None, "no ENTRYPOINT in " + containerfile)
    words = yaml.safe_load(entry.group(1)) if entry else []
    config_dir = words[words.index("--config-dir") + 1] if "--config-dir" in words else None
    check(config_dir is not None, "the image's ENTRYPOINT names no --config-dir")
    claims = {c["metadata"]["name"]: c for c in sts.get("volumeClaimTemplates", [])}
    agents = [c for c in pod["containers"] if c["name"] == "agent"]
    check(len(agents) == 1, "one container named agent")
    mounts = {m["mountPath"].rstrip("/"): m["name"] for m in (agents[0].get("volumeMounts", []) if agents else [])}
    claim = mounts.get(config_dir)
    check(claim in claims, "the configuration folder %r is mounted from %r, not a volume claim %r"
          % (config_dir, claim, sorted(claims)))
    pod_volumes = {v["name"] for v in pod.get("volumes", [])}
    check(claim not in pod_volumes, "volume %r is also a pod volume (emptyDir dies with the pod)" % claim)
    if claim in claims:
        spec = claims[claim]["spec"]
        check(spec.get("accessModes") == ["ReadWriteOnce"], "claim %r: one agent per folder (ReadWriteOnce), "
              "got %r" % (claim, spec.get("accessModes")))
        check("storage" in spec.get("resources", {}).get("requests", {}), "claim %r asks for no storage" % claim)
    retention = sts.get("persistentVolumeClaimRetentionPolicy", {})
    check(retention.get("whenScaled", "Retain") == "Retain" and retention.get("whenDeleted", "Retain") == "Retain",
          "claims are deleted with their pods: %r" % retention)
    context = pod.get("securityContext", {})
    check(context.get("fsGroup") is not None, "no fsGroup: a fresh claim is not writable by user %r"
          % context.get("runAsUser"))

    # The init container writes into the same claim, at the folder it names with --config-dir.
    inits = [c for c in pod.get("initContainers", []) if c["name"] == "configure"]
    check(len(inits) == 1, "one init container named configure")
    init_script = " ".join(inits[0].get("args", [])) if inits else ""
    init_mounts = {m["name"]: m["mountPath"].rstrip("/") for m in (inits[0].get("volumeMounts", []) if inits else [])}
    init_dir = init_mounts.get(claim)
    check(init_dir is not None and "--config-dir %s " % init_dir in init_script + " ",
          "the init container does not configure the claim's folder: %r" % init_script)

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
        # The init container's script, run as it is written (with the folders of a test), twice
        # on the same folder as a restarted pod does: the ConfigMap's file plus --configure gives
        # a configuration the agent accepts, and what the agent kept stays.
        with tempfile.TemporaryDirectory() as folder:
            settings = os.path.join(folder, "settings")
            config = os.path.join(folder, "config")
            os.makedirs(settings)
            os.makedirs(os.path.join(config, "outbox"))
            os.makedirs(os.path.join(config, "running"))
            with open(os.path.join(settings, "agent-config.xml"), "w") as f:
                f.write(config_text)
            kept = {os.path.join(config, "outbox", "1700000000000-7-42.result"): "a kept result",
                    os.path.join(config, "running", "7-43.test"): "the test it was killed in"}
            for path, text in kept.items():
                with open(path, "w") as f:
                    f.write(text)
            script = init_script.replace("/settings/", settings + "/").replace(init_dir + "/", config + "/")
            script = script.replace("--config-dir " + init_dir, "--config-dir " + shlex.quote(config))
            script = script.replace("/opt/tandrel-agent/bin/tandrel-agent-headless", shlex.quote(args.agent))
            env = dict(os.environ, SERVER_URL="https://ci.lab.example", POD_NAME="tandrel-agent-2",
                       SHOP_API_TOKEN="t0k3n-value")
            for attempt in (1, 2):
                r = subprocess.run(["/bin/sh", "-c", script], capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL, env=env)
                check(r.returncode == 0, "init script, run %d: %d %s" % (attempt, r.returncode, r.stderr))
            merged = ET.parse(os.path.join(config, "agent-config.xml")).getroot()
            check(merged.findtext("agent/name") == "tandrel-agent-2", "name not set")
            check(merged.findtext("agent/status_address") == status, "status address lost")
            entries = merged.findall("environment_variables/entry")
            check(len(entries) == 1, "the application's variable %d times after two starts" % len(entries))
            for path, text in kept.items():
                check(os.path.exists(path) and open(path).read() == text, "the init script lost " + path)

    print("%d passed, %d failed" % (0 if failures else 1, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""Records what a test process saw, for the end-to-end suite to compare with the agent's settings."""
import json
import os

NAMES = [
    "AGENT_NAME", "RUN_IN_TANDREL_AGENT", "TD_TEST_REPORT_DIR", "TANDREL_SERVER", "BROWSER",
    "BROWSER_HEADLESS", "HOME", "PATH", "TEMP", "TMP", "NODE_PATH", "E2E_PROBE_DIR", "SHOP_GREETING",
    "OTHER_ONLY", "E2E_INHERITED",
]


def write_probe(framework, **extra):
    folder = os.environ.get("E2E_PROBE_DIR")
    if not folder:
        return
    record = {"framework": framework, "cwd": os.getcwd(), "env": {n: os.environ.get(n) for n in NAMES}}
    record.update(extra)
    with open(os.path.join(folder, framework + ".json"), "w", encoding="utf-8") as out:
        json.dump(record, out)

#!/usr/bin/env python3
"""The headless agent against a loopback HTTPS build server with a private CA.

  tls_binary.py --agent PATH --tools DIR

`--agent` is the tandrel-agent (or tandrel-agent-headless) program; `--tools` a folder whose
`pytest` runs a test script as a shell script. A CA, a second unrelated CA, a server certificate
for 127.0.0.1 and client certificates are made with the `openssl` command line in a temporary
folder; the server is Python's http.server behind ssl, on 127.0.0.1 and an ephemeral port. It
records every TLS handshake that fails and every HTTP request that gets through one.
Exits 77 (skipped) when `openssl` is missing, non-zero when a check fails.
Python standard library only.
"""

import argparse
import json
import os
import platform
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SKIPPED = 77
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_harness import (FAILURES, PASSING, check, config_xml, end_process, make_folders,  # noqa: E402
                           no_display_env, pytest_build, read, wait_for)


# ---------------------------------------------------------------------------------------------
# Certificates


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(folder, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=folder)
    return os.path.join(folder, name + ".pem")


def make_leaf(folder, name, ca, extensions):
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write(extensions)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name, cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", ext, cwd=folder)
    key = os.path.join(folder, name + ".key")
    os.chmod(key, 0o600)
    return os.path.join(folder, name + ".pem"), key


class Certificates:
    def __init__(self, folder):
        self.ca = make_ca(folder, "agent-ca")
        self.other_ca = make_ca(folder, "unrelated-ca")
        self.server, self.server_key = make_leaf(
            folder, "server", "agent-ca", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        self.client, self.client_key = make_leaf(folder, "client", "agent-ca", "extendedKeyUsage=clientAuth\n")
        self.stranger, self.stranger_key = make_leaf(
            folder, "stranger", "unrelated-ca", "extendedKeyUsage=clientAuth\n")


# ---------------------------------------------------------------------------------------------
# The build server: one build with one test, then nothing


def version_document():
    arch = {"x86_64": "x86_64", "aarch64": "arm64", "arm64": "arm64"}.get(platform.machine(), platform.machine())
    return {"tandrel-agent-linux-" + arch: {"version": "2.2.1", "url": "https://127.0.0.1/agent.deb"},
            "tandrel-agent-linux": {"version": "2.2.1", "url": "https://127.0.0.1/agent.deb"}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, content_type="text/plain"):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        server = self.server
        server.record("GET", self.path, b"")
        if "/parallel/building" in self.path:
            if server.reported:
                self.answer(json.dumps({"error": "None"}), "application/json")
            else:
                self.answer(json.dumps(server.build), "application/json")
        elif "/next_test" in self.path:
            with server.lock:
                first = not server.handed
                server.handed = True
            self.answer("test_a.py|500" if first else "Invalid|nil")
        elif self.path.startswith("/api/version"):
            self.answer(json.dumps(version_document()), "application/json")
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.server.record("POST", self.path, body)
        if self.path.endswith("/report_test_result"):
            self.server.reported = True
        self.answer("OK")


class TlsServer(ThreadingHTTPServer):
    """HTTPS on 127.0.0.1, the handshake done per connection so that its failure is recorded."""

    daemon_threads = True

    def __init__(self, certs, require_client, build):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certs.server, certs.server_key)
        if require_client:
            self.context.verify_mode = ssl.CERT_REQUIRED
            self.context.load_verify_locations(certs.ca)
        self.build = build
        self.lock = threading.Lock()
        self.connections = 0
        self.handshake_errors = []
        self.requests = []
        self.reported = False
        self.handed = False
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "https://127.0.0.1:%d" % self.server_address[1]

    def get_request(self):
        sock, address = self.socket.accept()
        with self.lock:
            self.connections += 1
        return sock, address

    def finish_request(self, request, client_address):
        request.settimeout(10)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            with self.lock:
                self.handshake_errors.append(str(e))
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError) as e:
            # TLS 1.3: a missing client certificate shows when the request is read.
            with self.lock:
                self.handshake_errors.append(str(e))

    def record(self, method, path, body):
        with self.lock:
            self.requests.append((method, path, body))

    def seen(self):
        with self.lock:
            return list(self.requests), list(self.handshake_errors), self.connections

    def close(self):
        self.shutdown()
        self.server_close()


# ---------------------------------------------------------------------------------------------
# The agent


def tls_config_xml(url, tls, results, tools, update_host=None):
    """The agent's configuration with the TLS elements of <master> (name -> value) and, when given,
    an update host."""
    elements = "".join("<%s>%s</%s>" % (name, value, name) for name, value in tls.items())
    update = "\n    <update_host>%s</update_host>" % update_host if update_host else ""
    return config_xml(url, results, tools, build="1", name="tls-test-agent", master_extra=elements, extra=update)


def agent_env(config):
    return no_display_env({"TANDREL_AGENT_CONFIG_DIR": config})


class Case:
    def __init__(self, name, tls, require_client, works, error=None):
        self.name, self.tls, self.require_client, self.works, self.error = name, tls, require_client, works, error


def run_case(program, tools, certs, root, case):
    folder = os.path.join(root, re.sub(r"\W+", "-", case.name))
    config, results, _ = make_folders(folder, "config", "results", "checkout/tests")
    checkout = os.path.join(folder, "checkout")
    with open(os.path.join(checkout, "tests", "test_a.py"), "w") as f:
        f.write(PASSING)
    server = TlsServer(certs, case.require_client, pytest_build(71, checkout))
    with open(os.path.join(config, "agent-config.xml"), "w") as f:
        f.write(tls_config_xml(server.url, case.tls, results, tools))
    out_path = os.path.join(folder, "agent.out")
    with open(out_path, "w") as out:
        agent = subprocess.Popen([program, "--headless", "--config-dir", config], env=agent_env(config),
                                 stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        if case.works:
            done = wait_for(lambda: server.reported or agent.poll() is not None, 60)
            requests, errors, _ = server.seen()
            check(done and agent.poll() is None, "%s: no result was posted over TLS in 60 s" % case.name)
            paths = [(m, p.split("?")[0]) for m, p, _ in requests]
            for want in [("GET", "/parallel/building"), ("GET", "/parallel/builds/71/next_test"),
                         ("POST", "/parallel/builds/71/report_test_result")]:
                check(want in paths, "%s: the server got no %s %s: %r" % (case.name, want[0], want[1], paths))
            posts = [b for m, _, b in requests if m == "POST"]
            check(any(b'name="spec_id"' in b and b"500" in b for b in posts),
                  "%s: the posted result lacks spec_id 500" % case.name)
            check(wait_for(lambda: "server: online" in read(out_path), 10),
                  "%s: the agent never said it is online" % case.name)
            check(not errors, "%s: handshakes failed: %r" % (case.name, errors))
            check("TLS:" not in read(out_path), "%s: a TLS error line on a working connection" % case.name)
        else:
            said = wait_for(lambda: case.error in read(out_path) or agent.poll() is not None, 30)
            check(said and agent.poll() is None, "%s: no line %r in 30 s" % (case.name, case.error))
            # A second poll, so that "nothing got through" covers retries too.
            time.sleep(6)
            requests, errors, connections = server.seen()
            check(not requests, "%s: HTTP requests reached the server: %r" % (case.name, requests))
            lines = [l for l in read(out_path).splitlines() if case.error in l]
            check(lines and all(l.count("TLS:") == 1 for l in lines),
                  "%s: the error is not one line with one TLS reason: %r" % (case.name, lines[:2]))
            check("server: online" not in read(out_path), "%s: the agent said it is online" % case.name)
            failed = [l for l in read(out_path).splitlines() if "curl failed |" in l]
            check(failed and all(case.error in l for l in failed),
                  "%s: a failed request without the line: %r" % (case.name, [l for l in failed if case.error not in l][:2]))
            if case.require_client or "not signed" in case.error:
                check(errors, "%s: the server saw no failed handshake (%d connections)" % (case.name, connections))
            if "cannot read" in case.error:
                check(connections == 0, "%s: the agent connected (%d times) with an unusable file" %
                      (case.name, connections))
        if FAILURES:
            print("---- %s: agent output\n%s" % (case.name, read(out_path)[-3000:]), flush=True)
    finally:
        end_process(agent, 20)
        server.close()


def run_update_checks(program, certs, root):
    """--check-updates: the private CA serves the build server's own host, and no other."""
    rows = [
        # name, update host is the build server's origin, wanted output
        ("update host is the build server", True, "You are up to date."),
        ("update host on another port", False, "TLS: the server's certificate is not signed by a CA in the system's store"),
    ]
    for name, same, want in rows:
        build_server = TlsServer(certs, False, {})
        update_server = build_server if same else TlsServer(certs, False, {})
        config = os.path.join(root, re.sub(r"\W+", "-", name))
        os.makedirs(config)
        try:
            with open(os.path.join(config, "agent-config.xml"), "w") as f:
                f.write(tls_config_xml(build_server.url, {"ca_file": certs.ca}, "/tmp", "/bin", update_server.url))
            r = subprocess.run([program, "--check-updates"], env=agent_env(config), capture_output=True, text=True,
                               timeout=60, stdin=subprocess.DEVNULL)
            # An answer goes to standard output; a failure once, to standard error only.
            shown, other = (r.stdout, r.stderr) if same else (r.stderr, r.stdout)
            check(shown.count(want) == 1 and want not in other,
                  "%s: --check-updates printed %r and %r, wanted %r once on %s" %
                  (name, r.stdout, r.stderr, want, "standard output" if same else "standard error"))
            requests, _, _ = update_server.seen()
            got = [p for _, p, _ in requests]
            check(got == (["/api/version"] if same else []), "%s: the update host got %r" % (name, got))
        finally:
            build_server.close()
            if not same:
                update_server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--tools", required=True)
    args = parser.parse_args()
    if not shutil.which("openssl"):
        print("SKIPPED: the openssl command is not installed (scripts/install-deps installs it)", flush=True)
        return SKIPPED
    root = tempfile.mkdtemp(prefix="tandrel-tls-")
    try:
        certs = Certificates(os.path.join(root))
        missing = os.path.join(root, "no-such-ca.pem")
        client = {"ca_file": certs.ca, "client_cert": certs.client, "client_key": certs.client_key}
        cases = [
            Case("right CA", {"ca_file": certs.ca}, False, True),
            Case("wrong CA", {"ca_file": certs.other_ca}, False, False,
                 "TLS: the server's certificate is not signed by the CA in " + certs.other_ca),
            Case("client certificate required, none configured", {"ca_file": certs.ca}, True, False,
                 "TLS: the server requires a client certificate and none is configured"),
            Case("client certificate configured", client, True, True),
            Case("client certificate from another CA",
                 {"ca_file": certs.ca, "client_cert": certs.stranger, "client_key": certs.stranger_key}, True, False,
                 "TLS: the server refused the client certificate " + certs.stranger),
            Case("missing CA file", {"ca_file": missing}, False, False,
                 "TLS: cannot read the CA file " + missing + ": No such file or directory"),
        ]
        for case in cases:
            print("case: " + case.name, flush=True)
            run_case(args.agent, args.tools, certs, root, case)
        run_update_checks(args.agent, certs, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        print("tls: %d check(s) failed" % len(FAILURES), flush=True)
        return 1
    print("tls: all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

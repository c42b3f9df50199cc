"""The peers inside their namespaces: the real Prometheus (Debian's package)
with back-filled data, and the validation stand-in over HTTPS with a
certificate of the test CA for its namespace's address.

Both can be killed and brought back on the same address and port, as a
restarted or crashed peer comes back.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import time
import urllib.request

import netlab

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CACHE = os.environ.get("VANTREL_NETCHAOS_CACHE", "/tmp/vantrel-netchaos-cache")
PROMETHEUS_PORT = 9090
# Prometheus serves at most --web.max-connections connections (512 by
# default) and leaves the rest unaccepted in its listen queue. The service
# may keep 1,024 pooled connections to it, and an upstream exchange has no
# time limit of its own, so a request sent on a connection past Prometheus's
# limit waits, unanswered, until its caller leaves. Above the pool's bound,
# no connection waits there; $NETCHAOS_PROMETHEUS_MAX_CONNECTIONS=512 shows
# what the default does under 1,000 callers.
PROMETHEUS_MAX_CONNECTIONS = int(os.environ.get("NETCHAOS_PROMETHEUS_MAX_CONNECTIONS", 2048))
VALIDATION_PORT = 8443
# The sample window: every series has a sample each minute of its first ten.
T0 = 1704067200
QUERY_TIME = T0 + 300
TENANTS = tuple("ncproj%02d" % i for i in range(8))
INSTANCES = ("a", "b")


def _openmetrics():
    lines = ["# TYPE netchaos_up gauge"]
    for minute in range(10):
        for tenant in TENANTS:
            for instance in INSTANCES:
                lines.append('netchaos_up{project_id="%s",instance="%s"} 1 %d' %
                             (tenant, instance, T0 + 60 * minute))
    return "\n".join(lines) + "\n# EOF\n"


def tsdb_template():
    """The back-filled blocks, made once per machine and data."""
    data = _openmetrics()
    digest = hashlib.sha256(data.encode()).hexdigest()[:16]
    target = os.path.join(CACHE, "tsdb-" + digest)
    if os.path.isdir(target):
        return target
    os.makedirs(CACHE, exist_ok=True)
    work = target + ".%d" % os.getpid()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    source = os.path.join(work, "data.om")
    with open(source, "w") as f:
        f.write(data)
    subprocess.run(["promtool", "tsdb", "create-blocks-from", "openmetrics", source,
                    os.path.join(work, "tsdb")], check=True, capture_output=True, timeout=120)
    os.replace(os.path.join(work, "tsdb"), target)
    shutil.rmtree(work, ignore_errors=True)
    return target


def server_certificate(directory, address):
    """server.crt/server.key for IP:address, signed by the machine's test CA
    (which scripts/test-ca.sh adds to the trusted roots)."""
    ca = os.path.join(directory, "ca")
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "test-ca.sh"), "install", ca], check=True,
                   capture_output=True, timeout=120)
    key, csr, crt = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,"
                "keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:%s\n" % address)
    subprocess.run(["openssl", "req", "-new", "-nodes", "-newkey", "rsa:2048", "-subj", "/CN=" + address,
                    "-keyout", key, "-out", csr], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "x509", "-req", "-sha256", "-days", "7", "-in", csr, "-CA",
                    os.path.join(ca, "ca.crt"), "-CAkey", os.path.join(ca, "ca.key"), "-set_serial",
                    "0x" + os.urandom(16).hex(), "-extfile", ext, "-out", crt], check=True,
                   capture_output=True, timeout=60)
    return crt, key


class Peer:
    """One server process in a link's namespace."""

    def __init__(self, link, name, argv, ready):
        self.link = link
        self.name = name
        self.argv = argv
        self.ready = ready
        self.log_path = os.path.join(link.lab.directory, name + ".log")
        self.proc = None

    def start(self, timeout=60.0):
        self.launch()
        self.wait_ready(timeout)

    def launch(self):
        """Spawned from the thread that lives longest: the child dies with it."""
        self.proc = self.link.spawn(self.argv, self.log_path)

    def wait_ready(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended with status %d:\n%s" % (self.name, self.proc.returncode,
                                                                    self.log_tail()))
            if self.ready():
                return
            time.sleep(0.1)
        raise RuntimeError("%s not ready within %g s:\n%s" % (self.name, timeout, self.log_tail()))

    def kill(self):
        """Gone at once, as a crash: its connections are reset by the kernel."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def stop(self):
        netlab.stop(self.proc, timeout=15)

    def log_tail(self, lines=20):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def _http_ok(url, context=None):
    try:
        with urllib.request.urlopen(url, timeout=2, context=context) as answer:
            return answer.status == 200
    except Exception:
        return False


def prometheus(link):
    state = os.path.join(link.lab.directory, "prometheus")
    shutil.copytree(tsdb_template(), os.path.join(state, "data"))
    config = os.path.join(state, "prometheus.yml")
    with open(config, "w") as f:
        f.write("# no scrape jobs: the data is back-filled\n")
    address = "%s:%d" % (link.address, PROMETHEUS_PORT)
    argv = ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(state, "data"),
            "--storage.tsdb.retention.time=100y", "--web.listen-address=" + address,
            "--web.max-connections=%d" % PROMETHEUS_MAX_CONNECTIONS, "--log.level=warn"]
    peer = Peer(link, "prometheus", argv, lambda: _http_ok("http://%s/-/ready" % address))
    peer.address = address
    return peer


def validation(link):
    import ssl
    crt, key = server_certificate(link.lab.directory, link.address)
    argv = [sys.executable, os.path.join(HERE, "validation_peer.py"), "--address", link.address,
            "--port", str(VALIDATION_PORT), "--cert", crt, "--key", key]
    url = "https://%s:%d/whoami/" % (link.address, VALIDATION_PORT)
    context = ssl.create_default_context()

    def ready():
        try:
            urllib.request.urlopen(url, timeout=2, context=context)
        except urllib.error.HTTPError as refused:
            return refused.code == 401
        except Exception:
            return False
        return False

    peer = Peer(link, "validation", argv, ready)
    peer.url = url
    return peer

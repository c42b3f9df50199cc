"""The packaged unit in a Debian 12 root booted with systemd (systemd-nspawn).

The package is installed with dpkg into a root made once by debootstrap (kept in
build/container/root; VANTREL_CONTAINER_ROOT names another), booted with a
volatile overlay so that every run starts from the same root. The container
shares this machine's network, so the service in it reaches the stand-in peers
on 127.0.0.1 and the test reaches the service there. Checked through systemd
itself: the start waits for the service's readiness, a restart during a slow
query answers that query, SIGHUP leaves the process running, a killed process is
restarted, and a start with a broken argument file fails.

Needs root, systemd-nspawn and debootstrap (scripts/install-deps.sh container);
skipped with the reason where it cannot run. Not in scripts/test.sh: making the
root takes minutes the first time.
    python3 tests/container/test_systemd_unit.py    (VANTREL_DEB: a built package)
"""

import glob
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

from standins import (EMPTY_VECTOR, Answer, SessionBackend, Upstream, free_port,  # noqa: E402
                      query_target, session_document)
import http.client  # noqa: E402

ROOT = os.environ.get("VANTREL_CONTAINER_ROOT", os.path.join(REPO, "build", "container", "root"))
# Besides systemd, what the package's Depends name (dpkg -i installs nothing).
PACKAGES = ("systemd,systemd-sysv,dbus,ca-certificates,libboost-json1.81.0,libboost-url1.81.0,libcurl4,"
            "libicu72,libjemalloc2,libre2-9,libssl3")
BOOT_SECONDS = 60
COMMAND_SECONDS = 90
QUERY_HOLD_SECONDS = 3.0
TOKEN = "tok-unit"

container = None


def run(args, timeout=COMMAND_SECONDS, **kwargs):
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


def package():
    given = os.environ.get("VANTREL_DEB")
    if given:
        return given
    built = sorted(glob.glob(os.path.join(REPO, "build", "deb", "vantrel_*.deb")), key=os.path.getmtime)
    if built:
        return built[-1]
    out = os.path.join(REPO, "build", "deb")
    made = run(["bash", os.path.join(REPO, "scripts", "package.sh"), "--out", out], timeout=1800)
    if made.returncode != 0:
        raise AssertionError("scripts/package.sh failed:\n" + made.stderr[-3000:])
    return sorted(glob.glob(os.path.join(out, "vantrel_*.deb")), key=os.path.getmtime)[-1]


def makeRoot():
    if os.path.exists(os.path.join(ROOT, "usr", "lib", "systemd", "systemd")):
        return
    shutil.rmtree(ROOT, ignore_errors=True)
    os.makedirs(os.path.dirname(ROOT), exist_ok=True)
    print("\ndebootstrap into %s (once; a few minutes)" % ROOT, file=sys.stderr)
    made = run(["debootstrap", "--variant=minbase", "--include=" + PACKAGES, "bookworm", ROOT,
                "http://deb.debian.org/debian"], timeout=1800)
    if made.returncode != 0:
        shutil.rmtree(ROOT, ignore_errors=True)
        raise unittest.SkipTest("debootstrap failed: " + made.stderr.strip()[-500:])


class Container:
    """The root booted by systemd-nspawn; commands run inside through nsenter."""

    def __init__(self, deb):
        self.log = open(os.path.join(os.path.dirname(ROOT), "nspawn.log"), "w")
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-q", "-b", "--register=no", "--keep-unit", "--volatile=overlay", "-D", ROOT,
             "--bind-ro=%s:/root/vantrel.deb" % os.path.abspath(deb)],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.leader = None
        deadline = time.monotonic() + BOOT_SECONDS
        while time.monotonic() < deadline and self.proc.poll() is None:
            children = run(["pgrep", "-P", str(self.proc.pid)]).stdout.split()
            if children:
                self.leader = children[0]
                state = self.run("systemctl", "is-system-running").stdout.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.2)
        self.stop()
        raise unittest.SkipTest("the container did not boot (see %s)" % self.log.name)

    def run(self, *args, timeout=COMMAND_SECONDS):
        return run(["nsenter", "-t", self.leader, "-m", "-u", "-i", "-p", "-r", "-w", "--", *args], timeout=timeout)

    def check(self, *args):
        done = self.run(*args)
        if done.returncode != 0:
            raise AssertionError("%s failed (%d): %s%s" % (" ".join(args), done.returncode, done.stdout, done.stderr))
        return done.stdout

    def write(self, path, text):
        done = run(["nsenter", "-t", self.leader, "-m", "-r", "-w", "--", "sh", "-c", 'cat > "$1"', "-", path],
                   input=text)
        if done.returncode != 0:
            raise AssertionError("writing %s failed: %s" % (path, done.stderr))

    def show(self, *properties):
        out = self.check("systemctl", "show", "vantrel", *("-p" + p for p in properties))
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # nspawn halts the container
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.log.close()


def setUpModule():
    global container
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to boot a container")
    for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
        if not shutil.which(tool):
            raise unittest.SkipTest("no %s here (scripts/install-deps.sh container)" % tool)
    makeRoot()
    container = Container(package())


def tearDownModule():
    if container is not None:
        container.stop()


class Unit(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.backend = SessionBackend()
        cls.backend.set(TOKEN, session_document("p1"))
        cls.upstream = Upstream(Answer(body=EMPTY_VECTOR, hold=QUERY_HOLD_SECONDS))
        cls.port = free_port()
        cls.internal = free_port()
        cls.args = "\n".join([
            "# written by the test",
            "--listen-address=127.0.0.1:%d" % cls.port,
            "--internal-listen-address=127.0.0.1:%d" % cls.internal,
            "--prometheus-address=" + cls.upstream.address,
            "--backend-auth-url=" + cls.backend.auth_url,
        ]) + "\n"
        # The file is there before the package, which keeps it (a conffile), so
        # that the service starts on the test's ports right from the install.
        container.check("mkdir", "-p", "/etc/vantrel")
        container.write("/etc/vantrel/vantrel.args", cls.args)
        container.check("dpkg", "-i", "--force-confold", "/root/vantrel.deb")

    @classmethod
    def tearDownClass(cls):
        cls.upstream.stop()
        cls.backend.stop()

    def query(self, port=None, timeout=30):
        connection = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=timeout)
        try:
            connection.request("GET", query_target("/api/v1/query", [("query", "up")]),
                               headers={"X-Auth-Token": TOKEN})
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def active(self):
        return container.run("systemctl", "is-active", "vantrel").stdout.strip()

    def test_1_the_install_started_it_as_notify_and_it_serves(self):
        self.assertEqual(self.active(), "active", container.run("journalctl", "-u", "vantrel").stdout)
        shown = self.show_unit()
        self.assertEqual(shown["Type"], "notify")
        self.assertEqual(shown["Restart"], "always")
        self.assertEqual(shown["TimeoutStopUSec"], "40s")
        self.assertEqual(self.query(), (200, EMPTY_VECTOR))
        ready = http.client.HTTPConnection("127.0.0.1", self.internal, timeout=10)
        ready.request("GET", "/-/ready")
        self.assertEqual(ready.getresponse().status, 200)
        ready.close()

    def show_unit(self):
        return container.show("Type", "Restart", "TimeoutStopUSec", "MainPID", "NRestarts", "ActiveState")

    def test_2_a_restart_during_a_slow_query_answers_it(self):
        self.upstream.clear()
        before = self.show_unit()["MainPID"]
        answers = []
        asking = threading.Thread(target=lambda: answers.append(self.query()))
        asking.start()
        self.assertTrue(self.upstream.wait_requests(1), "the query did not reach the upstream")
        restarted = container.run("systemctl", "restart", "vantrel")
        asking.join(60)
        self.assertEqual(restarted.returncode, 0, restarted.stderr)
        self.assertEqual(answers, [(200, EMPTY_VECTOR)])
        self.assertEqual(len(self.upstream.requests), 1, "the query ran twice")
        self.assertNotEqual(self.show_unit()["MainPID"], before)
        journal = container.check("journalctl", "-u", "vantrel", "-o", "cat")
        self.assertIn('msg="Stopped: drain ended" requests_cut=0', journal)
        self.assertEqual(self.query(), (200, EMPTY_VECTOR))

    def test_3_sighup_leaves_it_running(self):
        before = self.show_unit()
        container.check("systemctl", "kill", "-s", "HUP", "vantrel")
        time.sleep(0.5)
        after = self.show_unit()
        self.assertEqual((after["ActiveState"], after["MainPID"]), ("active", before["MainPID"]))
        self.assertEqual(self.query(), (200, EMPTY_VECTOR))

    def test_4_a_killed_service_is_restarted(self):
        before = self.show_unit()
        container.check("systemctl", "kill", "-s", "KILL", "vantrel")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            now = self.show_unit()
            if now["ActiveState"] == "active" and now["MainPID"] not in ("0", before["MainPID"]):
                break
            time.sleep(0.2)
        self.assertEqual(now["ActiveState"], "active")
        self.assertEqual(int(now["NRestarts"]), int(before["NRestarts"]) + 1)

    def test_5_a_restart_with_a_broken_argument_file_fails(self):
        container.write("/etc/vantrel/vantrel.args", self.args + "--no-such-flag\n")
        try:
            broken = container.run("systemctl", "restart", "vantrel")
            self.assertNotEqual(broken.returncode, 0)
        finally:
            container.write("/etc/vantrel/vantrel.args", self.args)
            container.run("systemctl", "reset-failed", "vantrel")
        self.assertEqual(container.run("systemctl", "restart", "vantrel").returncode, 0)
        self.assertEqual(self.active(), "active")


if __name__ == "__main__":
    unittest.main()

"""Network namespaces for the peers, joined to the root namespace through a
userspace wire that can be made slow, lossy or cut.

Each peer gets a namespace of its own and one link:

    root namespace                                      peer's namespace
    tap vnc<pid>r<k> -- vde_switch == wirefilter == vde_switch -- tap vtap0
    10.213.S.(4k+1)/30                                     10.213.S.(4k+2)/30

The kernel here has no netem, so delay and jitter come from wirefilter (the
VDE wire filter, told through its management socket); loss and partitions are
nftables drop rules in the peer's namespace, on both directions. The
namespaces have no route but their link's /30, so nothing they send can leave
the machine; the root namespace gains only those /30 routes, and nothing here
sends to another address.

Everything is undone by Lab.close(), which runs on exit and on SIGTERM too.
The switch and filter processes read their console from a pipe of ours and
end when it closes, so they and the root-side taps go away with this process
even when it is killed; a namespace left behind by a killed run (its name
carries the run's PID) is removed by the next run.
"""

import atexit
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PREFIX = "vnc-"
NS_TAP = "vtap0"
SUBNET_BASE = "10.213"
PR_SET_PDEATHSIG = 1


class Unavailable(Exception):
    """This machine cannot make the lab (no namespaces, no tools, no root)."""


def _run(*cmd, check=True, input=None):
    done = subprocess.run(cmd, input=input, capture_output=True, text=True, timeout=30)
    if check and done.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), (done.stderr or done.stdout).strip()))
    return done


def die_with_parent():
    """Runs in the child before exec: the kernel kills it when we end."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def spawn(argv, log_path, namespace=None, keep_stdin=False):
    """A child process (in `namespace` when given) that dies with us."""
    if namespace is not None:
        argv = ["ip", "netns", "exec", namespace, *argv]
    log = open(log_path, "ab")
    try:
        return subprocess.Popen(argv, stdin=subprocess.PIPE if keep_stdin else subprocess.DEVNULL,
                                stdout=log, stderr=log, preexec_fn=die_with_parent)
    finally:
        log.close()


def stop(proc, timeout=5.0):
    if proc is None or proc.poll() is not None:
        return
    if proc.stdin is not None:
        try:
            proc.stdin.close()
        except OSError:
            pass
    try:
        proc.wait(0.5 if proc.stdin is not None else 0)
        return
    except subprocess.TimeoutExpired:
        pass
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


def missing_tools():
    """The programs the lab needs that are not installed: a fault of the
    machine's set-up (scripts/install-deps.sh test), not a reason to skip."""
    return [t for t in ("ip", "nft", "vde_switch", "wirefilter") if shutil.which(t) is None]


def why_unavailable():
    """None when namespaces can be made here, else the reason they cannot."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun for the taps"
    probe = "%sprobe-%d" % (PREFIX, os.getpid())
    made = _run("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return "network namespaces cannot be made here: " + made.stderr.strip()
    try:
        nft = _run("ip", "netns", "exec", probe, "nft", "add table inet probe", check=False)
        if nft.returncode != 0:
            return "nftables does not work in a namespace: " + nft.stderr.strip()
    finally:
        _run("ip", "netns", "del", probe, check=False)
    return None


def remove_stale():
    """Namespaces of earlier runs whose process is gone."""
    listed = _run("ip", "netns", "list", check=False).stdout
    for line in listed.splitlines():
        name = line.split()[0] if line.split() else ""
        found = re.match(re.escape(PREFIX) + r"(?:probe-)?(\d+)\b", name)
        if found and not os.path.exists("/proc/" + found.group(1)):
            _run("ip", "netns", "del", name, check=False)


def _free_subnet():
    """A 10.213.S.0/24 that no address or route of the machine touches."""
    used = _run("ip", "-4", "route", "show", "table", "all", check=False).stdout
    used += _run("ip", "-4", "addr", check=False).stdout
    first = 20 + os.getpid() % 200
    for i in range(230):
        s = 20 + (first - 20 + i) % 230
        if not re.search(r"\b%s\.%d\." % (re.escape(SUBNET_BASE), s), used):
            return "%s.%d" % (SUBNET_BASE, s)
    raise Unavailable("no free subnet in %s.0.0/16" % SUBNET_BASE)


class Wire:
    """The filter between two switches: delay and jitter, both directions."""

    def __init__(self, mgmt_path):
        self.mgmt_path = mgmt_path

    def command(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.mgmt_path)
            answer = b""
            s.sendall(line.encode() + b"\n")
            while b"1000 Success" not in answer and b"Error" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            if b"1000 Success" not in answer:
                raise RuntimeError("wirefilter %r: %r" % (line, answer[-200:]))

    def delay(self, ms, jitter_ms=0):
        """Each packet held ms +- jitter_ms (uniform), in order."""
        self.command("delay %d+%d" % (ms, jitter_ms) if jitter_ms else "delay %d" % ms)


class Link:
    """One peer's namespace and its wire to the root namespace."""

    def __init__(self, lab, index, name):
        self.lab = lab
        self.name = name
        self.namespace = "%s%d-%s" % (PREFIX, os.getpid(), name)
        self.root_tap = "vnc%dr%d" % (os.getpid(), index)
        base = 4 * index
        self.root_address = "%s.%d" % (lab.subnet, base + 1)
        self.address = "%s.%d" % (lab.subnet, base + 2)
        d = lab.directory
        self.root_switch_sock = os.path.join(d, name + "-root.sw")
        self.ns_switch_sock = os.path.join(d, name + "-ns.sw")
        self.wire = Wire(os.path.join(d, name + "-wire.mgmt"))
        self.processes = []

    def make(self):
        lab = self.lab
        _run("ip", "netns", "add", self.namespace)
        lab.namespaces.append(self.namespace)
        self.ns("ip", "link", "set", "lo", "up")
        log = os.path.join(lab.directory, self.name + "-wire.log")
        self.processes.append(
            spawn(["vde_switch", "-s", self.root_switch_sock, "-t", self.root_tap], log, keep_stdin=True))
        self.processes.append(
            spawn(["vde_switch", "-s", self.ns_switch_sock, "-t", NS_TAP], log, self.namespace,
                  keep_stdin=True))
        _wait(lambda: os.path.exists(os.path.join(self.root_switch_sock, "ctl")) and os.path.exists(
            os.path.join(self.ns_switch_sock, "ctl")), "the switches of " + self.name, self.processes)
        self.processes.append(
            spawn(["wirefilter", "-v", "%s:%s" % (self.root_switch_sock, self.ns_switch_sock), "-M",
                   self.wire.mgmt_path], log, keep_stdin=True))
        _wait(lambda: os.path.exists(self.wire.mgmt_path), "the wire of " + self.name, self.processes)
        _run("ip", "addr", "add", self.root_address + "/30", "dev", self.root_tap)
        # No IPv6 on the wire: no router solicitations, nothing but the tests' traffic.
        try:
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % self.root_tap, "w") as f:
                f.write("1")
        except OSError:
            pass  # a kernel without IPv6
        self.ns("sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/%s/disable_ipv6" % NS_TAP, check=False)
        _run("ip", "link", "set", self.root_tap, "up")
        self.ns("ip", "addr", "add", self.address + "/30", "dev", NS_TAP)
        self.ns("ip", "link", "set", NS_TAP, "up")
        self.ns("nft", "-f", "-", input=_NFT_TABLE)
        _wait(self._reachable, "the link to " + self.name, self.processes, timeout=10)

    def _reachable(self):
        # Anything that comes back (a reset from the closed port) shows the path works.
        with socket.socket() as s:
            s.settimeout(0.5)
            try:
                s.connect((self.address, 9))
            except ConnectionRefusedError:
                return True
            except OSError:
                return False
        return True

    def ns(self, *cmd, input=None, check=True):
        return _run("ip", "netns", "exec", self.namespace, *cmd, input=input, check=check)

    def spawn(self, argv, log_path):
        return spawn(argv, log_path, self.namespace)

    # -- faults

    def clear(self):
        """No delay, no loss, no partition."""
        self.wire.delay(0)
        self._drop_rules("")

    def lose(self, percent):
        """Each packet dropped with this probability, both ways."""
        per_mille = int(round(percent * 10))
        self._drop_rules("numgen random mod 1000 < %d drop" % per_mille)

    def partition(self):
        """Every packet dropped, both ways: no reset, no answer, silence."""
        self._drop_rules("drop")

    def _drop_rules(self, rule):
        script = "flush chain inet netchaos inbound\nflush chain inet netchaos outbound\n"
        if rule:
            script += "add rule inet netchaos inbound %s\nadd rule inet netchaos outbound %s\n" % (rule, rule)
        self.ns("nft", "-f", "-", input=script)

    def close(self):
        for proc in reversed(self.processes):
            stop(proc)
        self.processes.clear()


_NFT_TABLE = """\
table inet netchaos {
  chain inbound { type filter hook input priority 0; policy accept; }
  chain outbound { type filter hook output priority 0; policy accept; }
}
"""


def _wait(predicate, what, processes, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        for proc in processes:
            if proc.poll() is not None:
                raise RuntimeError("%s: %s ended with status %d" % (what, proc.args, proc.returncode))
        time.sleep(0.05)
    raise RuntimeError("%s: not ready within %g s" % (what, timeout))


class Lab:
    """The namespaces and links of one run; use as a context manager."""

    def __init__(self, names):
        if missing_tools():
            raise RuntimeError("not installed: %s" % " ".join(missing_tools()))
        reason = why_unavailable()
        if reason is not None:
            raise Unavailable(reason)
        remove_stale()
        self.directory = tempfile.mkdtemp(prefix="vantrel-netchaos-")
        self.subnet = _free_subnet()
        self.namespaces = []
        self.links = {}
        self._closed = False
        atexit.register(self.close)
        self._previous_term = signal.signal(signal.SIGTERM, self._on_term)
        try:
            for index, name in enumerate(names):
                link = Link(self, index, name)
                self.links[name] = link
                link.make()
        except BaseException:
            self.close()
            raise

    def _on_term(self, signum, frame):
        # Undone first, then ended by the signal itself: an exception raised
        # here could land in an event loop's callback and be swallowed.
        self.close()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    def __getitem__(self, name):
        return self.links[name]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._closed:
            return
        self._closed = True
        for link in self.links.values():
            link.close()
        for namespace in self.namespaces:
            _run("ip", "netns", "del", namespace, check=False)
        for link in self.links.values():
            _run("ip", "link", "del", link.root_tap, check=False)
        shutil.rmtree(self.directory, ignore_errors=True)
        if threading_main():
            signal.signal(signal.SIGTERM, self._previous_term or signal.SIG_DFL)

    def leftovers(self):
        """What of this lab is still on the machine (empty after close)."""
        left = []
        listed = _run("ip", "netns", "list", check=False).stdout
        left += [n for n in self.namespaces if re.search(r"^%s\b" % re.escape(n), listed, re.M)]
        for link in self.links.values():
            if _run("ip", "link", "show", link.root_tap, check=False).returncode == 0:
                left.append(link.root_tap)
        return left


def threading_main():
    import threading
    return threading.current_thread() is threading.main_thread()

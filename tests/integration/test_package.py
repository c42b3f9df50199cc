"""The Debian package as scripts/package.sh builds it: its contents and control data,
lintian, the packaged binary run with the packaged argument file against the real
peers, and an installation with dpkg in a throwaway copy of this machine's root
(an overlay in a private mount namespace), where the systemd unit is verified.

VANTREL_DEB names a package built beforehand; without it the package is built
here (the service is compiled into build/package, a few minutes on 2 cores).
"""

import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import peers
from peers import P1, T_END

peerctl = peers.peerctl
BUILD_SECONDS = 1800
RUN_SECONDS = 120

FILES = {
    "etc/vantrel/vantrel.args": 0o644,
    "lib/systemd/system/vantrel.service": 0o644,
    "usr/bin/vantrel": 0o755,
    "usr/share/bash-completion/completions/vantrel": 0o644,
    "usr/share/doc/vantrel/changelog.gz": 0o644,
    "usr/share/doc/vantrel/copyright": 0o644,
    "usr/share/doc/vantrel/examples/haproxy.cfg": 0o644,
    "usr/share/doc/vantrel/operations.md.gz": 0o644,
    "usr/share/man/man1/vantrel.1.gz": 0o644,
    "usr/share/zsh/vendor-completions/_vantrel": 0o644,
}

deb = None
workdir = None
unpacked = None


def run(args, timeout=RUN_SECONDS, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          **kwargs)


def setUpModule():
    global deb, workdir, unpacked
    if not all(shutil.which(t) for t in ("dpkg-shlibdeps", "lintian", "systemd-analyze")):
        peerctl.installGroup("ops")
    workdir = tempfile.mkdtemp(prefix="vantrel-package-")
    deb = os.environ.get("VANTREL_DEB")
    if not deb:
        built = run(["bash", os.path.join(peers.ROOT, "scripts", "package.sh"), "--out", workdir],
                    timeout=BUILD_SECONDS)
        if built.returncode != 0:
            raise AssertionError("scripts/package.sh failed:\n%s%s" % (built.stdout, built.stderr[-4000:]))
        found = glob.glob(os.path.join(workdir, "vantrel_*.deb"))
        if len(found) != 1:
            raise AssertionError("scripts/package.sh made %s" % found)
        deb = found[0]
    unpacked = os.path.join(workdir, "root")
    run(["dpkg-deb", "-x", deb, unpacked]).check_returncode()


def tearDownModule():
    if workdir:
        shutil.rmtree(workdir, ignore_errors=True)


def field(name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


class Contents(unittest.TestCase):

    def test_files_modes_and_owners(self):
        listing = run(["dpkg-deb", "-c", deb])
        listing.check_returncode()
        files = {}
        for line in listing.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if mode.startswith("-"):
                bits = sum(0o400 >> i for i, c in enumerate(mode[1:]) if c != "-")
                files[path[2:]] = bits
        self.assertEqual(files, FILES)

    def test_name_version_and_architecture(self):
        self.assertEqual(field("Package"), "vantrel")
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(field("Architecture"), arch)
        self.assertEqual(os.path.basename(deb), "vantrel_%s_%s.deb" % (field("Version"), arch))
        commit = run(["git", "-C", peers.ROOT, "rev-parse", "--short=12", "HEAD"]).stdout.strip()
        if commit and not os.environ.get("VANTREL_DEB"):
            self.assertIn(commit[:7], field("Version"))
        # The binary calls itself by the package's version.
        shown = run([os.path.join(unpacked, "usr/bin/vantrel"), "--version"])
        self.assertEqual((shown.returncode, shown.stdout), (0, "vantrel %s\n" % field("Version")))

    def test_depends_names_the_package_of_every_linked_library(self):
        depends = {d.split()[0] for d in re.split(r"[,|]", field("Depends"))}
        dynamic = run(["objdump", "-p", os.path.join(unpacked, "usr/bin/vantrel")]).stdout
        needed = re.findall(r"^\s*NEEDED\s+(\S+)$", dynamic, re.M)
        self.assertIn("libc.so.6", needed)
        for soname in needed:
            with self.subTest(soname=soname):
                owners = run(["dpkg", "-S", "*/" + soname]).stdout
                packages = {line.split(":")[0] for line in owners.splitlines()}
                self.assertTrue(packages & depends, "%s (from %s) not in Depends: %s" % (soname, packages, depends))

    def test_the_argument_file_is_a_conffile(self):
        control = os.path.join(workdir, "control")
        run(["dpkg-deb", "-e", deb, control]).check_returncode()
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/vantrel/vantrel.args"])

    def test_lintian_reports_no_error_or_warning(self):
        result = run(["lintian", "--display-level", ">=warning", "--tag-display-limit", "0", deb], timeout=600)
        tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(tags, [], result.stdout + result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_manual_page_and_completions_come_from_the_binary(self):
        page = run(["man", "-l", os.path.join(unpacked, "usr/share/man/man1/vantrel.1.gz")],
                   env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING="", PAGER="cat"))
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertIn("--prometheus-address", page.stdout)
        self.assertEqual(page.stderr, "")

        binDir = os.path.join(unpacked, "usr/bin")
        script = os.path.join(unpacked, "usr/share/bash-completion/completions/vantrel")
        bash = run(["bash", "-c", 'source "$1"; COMP_WORDS=(vantrel --prom); COMP_CWORD=1; '
                    'complete -p vantrel; _vantrel_bash_autocomplete; printf "%s\\n" "${COMPREPLY[@]}"', "-", script],
                   env=dict(os.environ, PATH=binDir + ":" + os.environ["PATH"]))
        self.assertEqual(bash.returncode, 0, bash.stderr)
        self.assertIn("_vantrel_bash_autocomplete", bash.stdout)
        self.assertIn("--prometheus-address", bash.stdout.splitlines())

        zshFile = os.path.join(unpacked, "usr/share/zsh/vendor-completions/_vantrel")
        with open(zshFile) as f:
            self.assertEqual(f.readline().split(), ["#compdef", "vantrel"])
        if shutil.which("zsh"):
            self.assertEqual(run(["zsh", "-n", zshFile]).returncode, 0)


class ArgumentFile(unittest.TestCase):

    def shipped(self):
        with open(os.path.join(unpacked, "etc/vantrel/vantrel.args")) as f:
            return f.read().splitlines()

    def test_it_lists_every_flag_with_its_default(self):
        usage = run([os.path.join(unpacked, "usr/bin/vantrel"), "--help-long"], env=dict(os.environ, COLUMNS="300"))
        self.assertEqual(usage.returncode, 0)
        defaults = {}
        for name, value in re.findall(r"^  --([a-z-]+)=(\S+)", usage.stdout, re.M):
            defaults[name] = value[1:-1] if value.startswith('"') else value
        listed = {}
        active = []
        for line in self.shipped():
            match = re.match(r"#?--([a-z-]+)=(.*)$", line)
            if match:
                listed[match.group(1)] = match.group(2)
            if not line.startswith("#"):
                active.append(line)
        # The one line the package sets: the operators' listener, on loopback.
        self.assertEqual(active, ["--internal-listen-address=127.0.0.1:3102"])
        self.assertEqual(listed, dict(defaults, **{"internal-listen-address": "127.0.0.1:3102"}))

    def test_the_packaged_binary_serves_with_the_packaged_file_edited(self):
        promFull = peers.prometheusFull()
        backend = peers.session([{
            "cookie": "pkg-cookie",
            "token": "pkg-token",
            "body": {"is_superuser": False, "roles": [{"id": "member"}], "domain_id": "default",
                     "project_id": P1},
        }])
        port = peerctl.freePort()
        internalPort = peerctl.freePort()
        # What an operator does: take a line out of its comment and set the value.
        values = {
            "listen-address": "127.0.0.1:%d" % port,
            "internal-listen-address": "127.0.0.1:%d" % internalPort,
            "backend-auth-url": "https://127.0.0.1:%d/whoami/" % backend.port,
            "prometheus-address": promFull.address,
        }
        lines = []
        for line in self.shipped():
            match = re.match(r"#?--([a-z-]+)=(.*)$", line)
            if match:
                line = "--%s=%s" % (match.group(1), values.get(match.group(1), match.group(2)))
            lines.append(line)
        args = os.path.join(workdir, "vantrel.args")
        with open(args, "w") as f:
            f.write("\n".join(lines) + "\n")

        log = os.path.join(workdir, "service.log")
        with open(log, "wb") as err:
            proc = subprocess.Popen([os.path.join(unpacked, "usr/bin/vantrel"), "@" + args],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                    env=dict(os.environ, http_proxy="", HTTP_PROXY="", no_proxy="", NO_PROXY=""))
        try:
            peerctl.waitUntil("the packaged service", lambda: socket.create_connection(("127.0.0.1", port), 1).close()
                              is None, 20, alive=lambda: proc.poll() is None, logPath=log)
            answer = peers.request(port, "GET", "/api/v1/query", {"query": "vt_memory_bytes", "time": T_END},
                                   headers={"X-Auth-Token": "pkg-token", "Cookie": "session=pkg-cookie"})
            self.assertEqual(answer.status, 200, answer)
            self.assertEqual({s.get("project_id") for s in peers.seriesLabels(answer.json())}, {P1})
            self.assertEqual(peers.request(port, "GET", "/api/v1/query", {"query": "up"}).status, 401)
            for path in ("/-/healthy", "/-/ready", "/metrics"):
                self.assertEqual(peers.request(internalPort, "GET", path, {}).status, 200, path)
        finally:
            proc.terminate()
            status = proc.wait(RUN_SECONDS)
        self.assertEqual(status, 0)
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        validated = [peers.logfmt(line) for line in lines if line.startswith("level=info ") and P1 in line]
        self.assertEqual(len(validated), 1, lines)
        self.assertIn(P1, validated[0]["msg"])


INSTALL = r"""
set -eu
w=$1; deb=$2
mount -t tmpfs tmpfs "$w"
mkdir "$w/upper" "$w/work" "$w/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/work" "$w/root"
mount -t proc proc "$w/root/proc"
mount --rbind /dev "$w/root/dev"
cp "$deb" "$w/root/tmp/vantrel.deb"
inroot() { chroot "$w/root" "$@"; }
echo "== install"
inroot dpkg -i /tmp/vantrel.deb
inroot dpkg-query -W -f '${Status}\n' vantrel
echo "== enabled"
inroot readlink /etc/systemd/system/multi-user.target.wants/vantrel.service
echo "== verify"
# Other units of this machine may have their own complaints; only this unit's count.
status=0
inroot systemd-analyze verify /lib/systemd/system/vantrel.service >"$w/verify" 2>&1 || status=$?
echo "status $status"
grep vantrel "$w/verify" || true
echo "== security"
inroot systemd-analyze security --offline=yes /lib/systemd/system/vantrel.service | tail -1
echo "== purge"
inroot dpkg --purge vantrel
for f in /usr/bin/vantrel /etc/vantrel/vantrel.args /lib/systemd/system/vantrel.service \
    /etc/systemd/system/multi-user.target.wants/vantrel.service; do
  if [ -e "$w/root$f" ] || [ -L "$w/root$f" ]; then echo "left behind: $f"; fi
done
echo "== done"
"""


class Installed(unittest.TestCase):

    def test_dpkg_installs_enables_and_purges_it_in_a_throwaway_root(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root for a private mount namespace")
        probe = run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                     "mount -t tmpfs tmpfs /mnt && mkdir /mnt/u /mnt/w /mnt/r && "
                     "mount -t overlay overlay -o lowerdir=/,upperdir=/mnt/u,workdir=/mnt/w /mnt/r"])
        if probe.returncode != 0:
            self.skipTest("no overlay mount here (%s); the unit was checked unpacked only" % probe.stderr.strip())
        mnt = os.path.join(workdir, "overlay")
        os.makedirs(mnt)
        result = run(["unshare", "-m", "--propagation", "private", "bash", "-c", INSTALL, "-", mnt, deb],
                     timeout=300)
        out = result.stdout
        self.assertEqual(result.returncode, 0, out + result.stderr)
        sections = dict(re.findall(r"^== (\w+)\n(.*?)(?=^== )", out, re.M | re.S))
        self.assertIn("install ok installed", sections["install"])
        self.assertEqual(sections["enabled"].strip(), "/lib/systemd/system/vantrel.service")
        self.assertEqual(sections["verify"].strip(), "status 0", "systemd-analyze verify: " + sections["verify"])
        score = re.search(r"exposure level for vantrel.service: ([0-9.]+) (\w+)", sections["security"])
        self.assertIsNotNone(score, sections["security"])
        print("\nsystemd-analyze security: %s %s" % score.groups(), file=sys.stderr)
        self.assertLessEqual(float(score.group(1)), 2.0)
        self.assertNotIn("left behind", sections["purge"])


class Unit(unittest.TestCase):

    def test_the_unit_runs_the_packaged_file_without_privileges(self):
        with open(os.path.join(unpacked, "lib/systemd/system/vantrel.service")) as f:
            unit = f.read()
        settings = dict(re.findall(r"^(\w+)=(.*)$", unit, re.M))
        self.assertEqual(settings["ExecStart"], "/usr/bin/vantrel @/etc/vantrel/vantrel.args")
        for key, value in [("DynamicUser", "yes"), ("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                           ("PrivateTmp", "yes"), ("PrivateDevices", "yes"), ("CapabilityBoundingSet", ""),
                           ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"), ("Restart", "always"),
                           ("Type", "notify"), ("MemoryDenyWriteExecute", "yes"), ("LimitNOFILE", "65536")]:
            with self.subTest(key=key):
                self.assertEqual(settings.get(key), value)
        # systemd waits longer for the stop than the service's drain takes.
        usage = run([os.path.join(unpacked, "usr/bin/vantrel"), "--help-long"], env=dict(os.environ, COLUMNS="300"))
        grace = int(re.search(r"--shutdown-grace-period=(\d+)", usage.stdout).group(1))
        stop = re.fullmatch(r"(\d+)s", settings["TimeoutStopSec"])
        self.assertIsNotNone(stop, settings["TimeoutStopSec"])
        self.assertGreater(int(stop.group(1)), grace)
        # Documentation= names what the package installs.
        for uri in settings["Documentation"].split():
            if uri.startswith("file://"):
                self.assertIn(uri[len("file:///"):], FILES, uri)
            else:
                self.assertEqual(uri, "man:vantrel(1)")
        score = run(["systemd-analyze", "security", "--offline=yes",
                     os.path.join(unpacked, "lib/systemd/system/vantrel.service")])
        self.assertEqual(score.returncode, 0, score.stderr)
        self.assertRegex(score.stdout, r"exposure level for vantrel.service: (0\.\d|1\.\d|2\.0) ")


if __name__ == "__main__":
    unittest.main()

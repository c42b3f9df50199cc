#!/usr/bin/env python3
"""Starts and stops the real peers of the end-to-end tests and the demo, on loopback.

  peerctl.py prometheus start|stop|status NAME [DATAFILE]
  peerctl.py keystone   start|stop|status
  peerctl.py session    start|stop|status [--sessions FILE] [--plain]
  peerctl.py token      USER [PROJECT|--unscoped]
  peerctl.py revoke     TOKEN
  peerctl.py ca

Every peer keeps its state in STATE_ROOT/prometheus-NAME, STATE_ROOT/keystone or
STATE_ROOT/session (STATE_ROOT is $VANTREL_PEERS_DIR, default /tmp/vantrel-peers):
PID files, the port it listens on ("port"), its logs. "start" does nothing when the
peer already runs and prints the port either way; "stop" ends only the processes
named by the PID files. Keystone is set up once per state directory; later starts
reuse the database and keys. The TLS peers use the machine's one test CA
(scripts/test-ca.sh) with its server certificate in $VANTREL_TEST_CA_DIR (default
/tmp/vantrel-test-ca).

Used as a module by the tests (tests/integration/peers.py) and by the shell
wrappers beside it. Standard library only.
"""

import contextlib
import fcntl
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SYSTEM_PYTHON = "/usr/bin/python3"

with open(os.path.join(HERE, "projects.json"), encoding="utf-8") as _f:
    PROJECTS = json.load(_f)["projects"]

# user: (project, role). Keystone's bootstrap makes admin/admin/admin; the rest are
# made by keystone-seed.py. The password of USER is USER + "-secret".
USERS = {
    "admin": ("admin", "admin"),
    "victor": ("admin", "viewer"),
    "rita": ("admin", "reader"),
    "alice": ("p1", "member"),
    "carl": ("p1", "admin"),
    "bob": ("p2", "member"),
}

# Sessions of the stand-in session back-end when no other file is given. Tokens and
# cookies are short (session mode is chosen for tokens of at most 100 bytes).
DEFAULT_SESSIONS = [
    {
        "cookie": "cookie-alice",
        "token": "session-alice",
        "body": {
            "is_superuser": False,
            "roles": [{"id": "member"}],
            "domain_id": "default",
            "project_id": PROJECTS["p1"],
        },
    },
    {
        "cookie": "cookie-bob",
        "token": "session-bob",
        "body": {
            "is_superuser": False,
            "roles": [{"id": "member"}],
            "domain_id": "default",
            "project_id": PROJECTS["p2"],
        },
    },
    {
        "cookie": "cookie-admin",
        "token": "session-admin",
        "body": {
            "is_superuser": False,
            "roles": [{"id": "admin"}],
            "domain_id": None,
            "project_id": PROJECTS["p1"],
        },
    },
]


class PeerError(Exception):
    pass


def password(user):
    return user + "-secret"


def stateRoot():
    return os.environ.get("VANTREL_PEERS_DIR") or "/tmp/vantrel-peers"


def stateDir(name):
    path = os.path.join(stateRoot(), name)
    os.makedirs(path, exist_ok=True)
    return path


def log(message):
    print("peers: " + message, file=sys.stderr, flush=True)


@contextlib.contextmanager
def locked(name):
    """Serialises start and stop of one peer between processes."""
    os.makedirs(stateRoot(), exist_ok=True)
    with open(os.path.join(stateRoot(), name + ".lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


# ---------------------------------------------------------------- processes


def freePort():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readText(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def writeText(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def processAlive(pid, expect):
    """True when pid runs (not a zombie) and its command line holds expect."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X") and expect in cmdline


def childAlive(pid):
    """True while a process this one spawned runs; unlike processAlive it holds
    between fork and exec, when the command line is still this program's."""
    try:
        return os.waitpid(pid, os.WNOHANG) == (0, 0)
    except ChildProcessError:
        return processAlive(pid, "")


def pidFromFile(pidFile, expect):
    text = readText(pidFile)
    if not text.isdigit():
        return None
    pid = int(text)
    return pid if processAlive(pid, expect) else None


def reap(pid):
    """Collects the exit status when pid is this process's own child."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def spawn(cmd, logPath, pidFile, env=None, cwd=None):
    """Starts cmd in its own session, detached from the caller, and records its PID."""
    with open(logPath, "ab") as logFile:
        proc = subprocess.Popen(cmd,
                                stdin=subprocess.DEVNULL,
                                stdout=logFile,
                                stderr=subprocess.STDOUT,
                                env=env,
                                cwd=cwd,
                                start_new_session=True,
                                close_fds=True)
    writeText(pidFile, "%d\n" % proc.pid)
    # The peer outlives this Popen object; stopPid reaps it by PID. Marking it as
    # collected keeps Popen from warning that it is still running.
    proc.returncode = 0
    return proc.pid


def stopPid(pidFile, expect, timeout=15.0):
    """Ends the process named by pidFile (TERM, then KILL); True when one was running."""
    pid = pidFromFile(pidFile, expect)
    stopped = False
    if pid is not None:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reap(pid)
            if not processAlive(pid, expect):
                break
            time.sleep(0.05)
        else:
            log("%s did not end on SIGTERM; killing PID %d" % (expect, pid))
            os.kill(pid, signal.SIGKILL)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and processAlive(pid, expect):
                reap(pid)
                time.sleep(0.05)
        stopped = True
    with contextlib.suppress(FileNotFoundError):
        os.remove(pidFile)
    return stopped


def waitUntil(what, check, timeout, alive=None, logPath=None):
    """Polls check() until it is true; fails after timeout or when alive() turns false."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            if check():
                return
        except Exception as e:  # a peer that is still starting refuses or resets
            last = e
        if alive is not None and not alive():
            raise PeerError("%s ended while starting%s" % (what, logTail(logPath)))
        time.sleep(0.05)
    raise PeerError("%s not ready after %.0f s (%s)%s" % (what, timeout, last, logTail(logPath)))


def logTail(logPath, lines=15):
    if not logPath:
        return ""
    try:
        with open(logPath, encoding="utf-8", errors="replace") as f:
            tail = f.read().splitlines()[-lines:]
    except OSError:
        return ""
    return "\n--- %s (last lines) ---\n%s" % (logPath, "\n".join(tail))


def httpGet(url, timeout=5.0, context=None, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(req, timeout=timeout, context=context) as answer:
        return answer.status, answer.read()


def noProxy():
    # Loopback peers are never reached through a proxy, whatever the environment says.
    return urllib.request.build_opener(urllib.request.ProxyHandler({}))


urllib.request.install_opener(noProxy())


def installGroup(group):
    log("installing the Debian packages of group '%s'" % group)
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), group], check=True)


class Peer:
    """A running peer: its port, state directory and whether this call started it."""

    def __init__(self, name, port, state, started, **extra):
        self.name = name
        self.port = port
        self.state = state
        self.started = started
        self.__dict__.update(extra)

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port


# ---------------------------------------------------------------- test CA


def caDir():
    # One CA for every state directory: the system trust store holds one test CA.
    return os.environ.get("VANTREL_TEST_CA_DIR") or "/tmp/vantrel-test-ca"


def caTrusted(directory):
    """True when directory's server certificate verifies against the system's roots."""
    cert = os.path.join(directory, "server.crt")
    if not all(os.path.exists(os.path.join(directory, f)) for f in ("ca.crt", "server.crt", "server.key")):
        return False
    paths = ssl.get_default_verify_paths()
    args = ["openssl", "verify"]
    if paths.cafile:
        args += ["-CAfile", paths.cafile]
    if paths.capath:
        args += ["-CApath", paths.capath]
    result = subprocess.run(args + [cert], capture_output=True)
    return result.returncode == 0


def ensureCa():
    """The throwaway test CA and a server certificate for 127.0.0.1, ::1 and localhost,
    made and trusted by scripts/test-ca.sh (one CA per machine)."""
    directory = caDir()
    os.makedirs(directory, exist_ok=True)
    with open(directory + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not caTrusted(directory):
            subprocess.run(["bash", os.path.join(ROOT, "scripts", "test-ca.sh"), "install", directory],
                           check=True, stdin=subprocess.DEVNULL, timeout=300)
            if not caTrusted(directory):
                raise PeerError("the test CA in %s is not trusted by the system store" % directory)
    return directory


def tlsTrusted(port):
    """True when 127.0.0.1:port completes a TLS handshake trusted by the system's roots."""
    context = ssl.create_default_context()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                return True
    except (OSError, ssl.SSLError):
        return False


def caContext():
    return ssl.create_default_context(cafile=os.path.join(caDir(), "ca.crt"))


# ---------------------------------------------------------------- Prometheus


def fileDigest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def prometheusStatus(name):
    state = stateDir("prometheus-" + name)
    pid = pidFromFile(os.path.join(state, "pid"), "prometheus")
    port = readText(os.path.join(state, "port"))
    if pid is None or not port.isdigit():
        return None
    return Peer(name, int(port), state, False, pid=pid)


def prometheusStart(name, dataFile):
    """Prometheus with an empty scrape configuration and dataFile back-filled."""
    if shutil.which("prometheus") is None or shutil.which("promtool") is None:
        installGroup("test")
    dataFile = os.path.abspath(dataFile)
    with locked("prometheus-" + name):
        running = prometheusStatus(name)
        state = stateDir("prometheus-" + name)
        digest = fileDigest(dataFile)
        if running is not None:
            if readText(os.path.join(state, "data.sha256")) == digest:
                return running
            log("prometheus %s runs with other data; restarting it" % name)
            stopPid(os.path.join(state, "pid"), "prometheus")

        tsdb = os.path.join(state, "data")
        if readText(os.path.join(state, "data.sha256")) != digest or not os.path.isdir(tsdb):
            shutil.rmtree(tsdb, ignore_errors=True)
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(state, "data.sha256"))
            subprocess.run(["promtool", "tsdb", "create-blocks-from", "openmetrics", dataFile, tsdb],
                           check=True, capture_output=True)
            writeText(os.path.join(state, "data.sha256"), digest)
        config = os.path.join(state, "prometheus.yml")
        writeText(config, "# no scrape jobs: the data is back-filled\n")

        logPath = os.path.join(state, "log")
        pidFile = os.path.join(state, "pid")
        for attempt in range(3):
            port = freePort()
            pid = spawn([
                "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + tsdb,
                "--storage.tsdb.retention.time=100y", "--web.listen-address=127.0.0.1:%d" % port,
                "--log.level=warn"
            ], logPath, pidFile)
            url = "http://127.0.0.1:%d/-/ready" % port
            try:
                waitUntil("prometheus " + name,
                          lambda: httpGet(url, timeout=2)[0] == 200,
                          30,
                          alive=lambda: childAlive(pid),
                          logPath=logPath)
            except PeerError:
                stopPid(pidFile, "prometheus")
                if attempt == 2:
                    raise
                continue
            writeText(os.path.join(state, "port"), "%d\n" % port)
            return Peer(name, port, state, True, pid=pid)


def prometheusStop(name):
    with locked("prometheus-" + name):
        return stopPid(os.path.join(stateDir("prometheus-" + name), "pid"), "prometheus")


# ---------------------------------------------------------------- Keystone

KEYSTONE_CONF = """\
[DEFAULT]
debug = false
use_stderr = true

[database]
connection = sqlite:///{state}/keystone.db?check_same_thread=false

[token]
provider = fernet
expiration = 3600

[fernet_tokens]
key_repository = {state}/fernet-keys

[fernet_receipts]
key_repository = {state}/fernet-keys

[credential]
key_repository = {state}/credential-keys

[identity]
password_hash_algorithm = bcrypt
password_hash_rounds = 4

[cache]
enabled = true
backend = dogpile.cache.memory
"""


def keystoneInstalled():
    return all(os.path.exists(p) for p in ("/usr/bin/keystone-manage", "/usr/bin/keystone-wsgi-public",
                                            "/usr/bin/uwsgi", "/usr/bin/stunnel4")) and \
        os.path.exists("/usr/lib/uwsgi/plugins/python3_plugin.so")


def keystoneSetup(state):
    """Once per state directory: database, keys, bootstrap and the test identities."""
    if os.path.exists(os.path.join(state, "seeded")):
        return
    log("setting Keystone up in %s (once per state directory)" % state)
    started = time.monotonic()
    for entry in ("keystone.db", "fernet-keys", "credential-keys"):
        path = os.path.join(state, entry)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
    conf = os.path.join(state, "keystone.conf")
    writeText(conf, KEYSTONE_CONF.format(state=state))
    logPath = os.path.join(state, "setup.log")
    manage = ["/usr/bin/keystone-manage", "--config-file", conf]
    owner = ["--keystone-user", "root", "--keystone-group", "root"] if os.geteuid() == 0 else [
        "--keystone-user", str(os.geteuid()), "--keystone-group", str(os.getegid())
    ]
    steps = [
        manage + ["db_sync"],
        manage + ["fernet_setup"] + owner,
        manage + ["credential_setup"] + owner,
        manage + ["bootstrap", "--bootstrap-username", "admin", "--bootstrap-password",
                  password("admin"), "--bootstrap-project-name", "admin", "--bootstrap-role-name",
                  "admin"],
    ]
    users = {
        "projects": PROJECTS,
        "users": {
            u: {"password": password(u), "project": p, "role": r}
            for u, (p, r) in USERS.items() if u != "admin"
        },
    }
    usersPath = os.path.join(state, "users.json")
    writeText(usersPath, json.dumps(users, indent=1))
    steps.append([SYSTEM_PYTHON, os.path.join(HERE, "keystone-seed.py"), conf, usersPath])
    with open(logPath, "ab") as logFile:
        for step in steps:
            logFile.write(("+ %s\n" % " ".join(step)).encode())
            logFile.flush()
            result = subprocess.run(step, stdin=subprocess.DEVNULL, stdout=logFile,
                                    stderr=subprocess.STDOUT, timeout=300)
            if result.returncode != 0:
                raise PeerError("Keystone set-up step failed: %s%s" % (" ".join(step), logTail(logPath)))
    writeText(os.path.join(state, "seeded"), "%.1f s\n" % (time.monotonic() - started))
    log("Keystone set up in %.1f s" % (time.monotonic() - started))


def keystoneStatus():
    state = stateDir("keystone")
    uwsgiPid = pidFromFile(os.path.join(state, "uwsgi.pid"), "uwsgi")
    tlsPid = pidFromFile(os.path.join(state, "stunnel.pid"), "stunnel")
    port = readText(os.path.join(state, "port"))
    httpPort = readText(os.path.join(state, "http-port"))
    if uwsgiPid is None or tlsPid is None or not port.isdigit() or not httpPort.isdigit():
        return None
    return Peer("keystone", int(port), state, False, httpPort=int(httpPort), pid=uwsgiPid,
                tlsPid=tlsPid)


def readersNeverBlockWriters(state):
    """Puts Keystone's SQLite database in write-ahead-log mode (which stays
    with the file). Under uwsgi's HTTP/1.1 socket a request's read transaction
    can stay open while its connection is kept alive, as the service keeps it;
    in the default mode that held the next revocation's commit until it failed
    with "database is locked"."""
    import sqlite3
    db = sqlite3.connect(os.path.join(state, "keystone.db"), timeout=30)
    try:
        db.execute("PRAGMA journal_mode=WAL")
    finally:
        db.close()


def keystoneStart():
    """Keystone under uwsgi (one process, threads) behind stunnel's TLS, both on loopback."""
    if not keystoneInstalled():
        installGroup("peers")
    ca = ensureCa()
    with locked("keystone"):
        running = keystoneStatus()
        if running is not None:
            if tlsTrusted(running.port):
                return running
            log("keystone's certificate is no longer trusted (a new test CA?); restarting it")
        state = stateDir("keystone")
        keystoneStopLocked(state)
        keystoneSetup(state)
        readersNeverBlockWriters(state)
        env = dict(os.environ, OS_KEYSTONE_CONFIG_DIR=state)
        for attempt in range(3):
            httpPort, tlsPort = freePort(), freePort()
            uwsgiPid = spawn([
                "/usr/bin/uwsgi", "--plugin", "python3", "--http11-socket", "127.0.0.1:%d" % httpPort,
                "--wsgi-file", "/usr/bin/keystone-wsgi-public", "--processes", "1", "--threads", "8",
                "--die-on-term", "--need-app", "--disable-logging", "--buffer-size", "65535"
            ], os.path.join(state, "uwsgi.log"), os.path.join(state, "uwsgi.pid"), env=env, cwd=state)
            tunnel = os.path.join(state, "stunnel.conf")
            writeText(
                tunnel, "foreground = yes\npid =\ndebug = warning\n\n[keystone]\n"
                "accept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s\nkey = %s\n" %
                (tlsPort, httpPort, os.path.join(ca, "server.crt"), os.path.join(ca, "server.key")))
            tlsPid = spawn(["/usr/bin/stunnel4", tunnel], os.path.join(state, "stunnel.log"),
                           os.path.join(state, "stunnel.pid"))
            url = "https://127.0.0.1:%d/v3" % tlsPort
            context = caContext()
            try:
                waitUntil("keystone",
                          lambda: httpGet(url, timeout=5, context=context)[0] == 200,
                          120,
                          alive=lambda: childAlive(uwsgiPid) and childAlive(tlsPid),
                          logPath=os.path.join(state, "uwsgi.log"))
            except PeerError:
                keystoneStopLocked(state)
                if attempt == 2:
                    raise
                continue
            writeText(os.path.join(state, "port"), "%d\n" % tlsPort)
            writeText(os.path.join(state, "http-port"), "%d\n" % httpPort)
            return Peer("keystone", tlsPort, state, True, httpPort=httpPort, pid=uwsgiPid,
                        tlsPid=tlsPid)


def keystoneStopLocked(state):
    a = stopPid(os.path.join(state, "stunnel.pid"), "stunnel")
    b = stopPid(os.path.join(state, "uwsgi.pid"), "uwsgi")
    return a or b


def keystoneStop():
    with locked("keystone"):
        return keystoneStopLocked(stateDir("keystone"))


def keystoneUrl(path):
    peer = keystoneStatus()
    if peer is None:
        raise PeerError("keystone is not running (scripts/peers/keystone.sh start)")
    return "https://127.0.0.1:%d%s" % (peer.port, path)


def keystoneToken(user, project=None, unscoped=False, userPassword=None):
    """A new token of user, scoped to project (default: the user's own) or unscoped."""
    if not unscoped and project is None:
        project = USERS[user][0]
    auth = {
        "identity": {
            "methods": ["password"],
            "password": {
                "user": {
                    "name": user,
                    "domain": {"id": "default"},
                    "password": userPassword or password(user),
                }
            },
        }
    }
    if not unscoped:
        auth["scope"] = {"project": {"name": project, "domain": {"id": "default"}}}
    req = urllib.request.Request(keystoneUrl("/v3/auth/tokens"),
                                 data=json.dumps({"auth": auth}).encode(),
                                 headers={"Content-Type": "application/json"},
                                 method="POST")
    with urllib.request.urlopen(req, timeout=30, context=caContext()) as answer:
        return answer.headers["X-Subject-Token"]


def keystoneValidate(token):
    """Keystone's own answer for token: (status, document or None)."""
    req = urllib.request.Request(keystoneUrl("/v3/auth/tokens"),
                                 headers={"X-Auth-Token": token, "X-Subject-Token": token})
    try:
        with urllib.request.urlopen(req, timeout=30, context=caContext()) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as e:
        return e.code, None


def keystoneRevoke(token):
    req = urllib.request.Request(keystoneUrl("/v3/auth/tokens"),
                                 headers={"X-Auth-Token": token, "X-Subject-Token": token},
                                 method="DELETE")
    with urllib.request.urlopen(req, timeout=30, context=caContext()) as answer:
        return answer.status


# ---------------------------------------------------------------- session stand-in


def sessionStatus():
    state = stateDir("session")
    pid = pidFromFile(os.path.join(state, "pid"), "session-backend.py")
    port = readText(os.path.join(state, "port"))
    if pid is None or not port.isdigit():
        return None
    return Peer("session", int(port), state, False, pid=pid,
                tls=readText(os.path.join(state, "scheme")) == "https",
                sessions=os.path.join(state, "sessions.d"),
                requests=os.path.join(state, "requests.jsonl"))


def sessionStart(sessionsFile=None, tls=True):
    """The stand-in session back-end over HTTPS (or plain HTTP).

    It serves every *.json file of STATE/session/sessions.d: default.json holds
    DEFAULT_SESSIONS, or the content of sessionsFile when one is given; others may
    add files of their own while it runs (the tests do).
    """
    ca = ensureCa() if tls else None
    with locked("session"):
        state = stateDir("session")
        sessions = os.path.join(state, "sessions.d")
        os.makedirs(sessions, exist_ok=True)
        default = os.path.join(sessions, "default.json")
        if sessionsFile:
            shutil.copyfile(sessionsFile, default)
        else:
            writeText(default, json.dumps({"sessions": DEFAULT_SESSIONS}, indent=1) + "\n")
        running = sessionStatus()
        if running is not None and running.tls == tls and (not tls or tlsTrusted(running.port)):
            return running
        stopPid(os.path.join(state, "pid"), "session-backend.py")
        portFile = os.path.join(state, "port")
        with contextlib.suppress(FileNotFoundError):
            os.remove(portFile)
        cmd = [
            sys.executable or SYSTEM_PYTHON,
            os.path.join(HERE, "session-backend.py"), "--port-file", portFile, "--sessions", sessions,
            "--record",
            os.path.join(state, "requests.jsonl")
        ]
        if tls:
            cmd += ["--cert", os.path.join(ca, "server.crt"), "--key", os.path.join(ca, "server.key")]
        logPath = os.path.join(state, "log")
        pid = spawn(cmd, logPath, os.path.join(state, "pid"))
        try:
            waitUntil("session stand-in",
                      lambda: readText(portFile).isdigit(),
                      15,
                      alive=lambda: childAlive(pid),
                      logPath=logPath)
        except PeerError:
            stopPid(os.path.join(state, "pid"), "session-backend.py")
            raise
        writeText(os.path.join(state, "scheme"), "https\n" if tls else "http\n")
        return Peer("session", int(readText(portFile)), state, True, pid=pid, tls=tls,
                    sessions=sessions, requests=os.path.join(state, "requests.jsonl"))


def sessionStop():
    with locked("session"):
        return stopPid(os.path.join(stateDir("session"), "pid"), "session-backend.py")


# ---------------------------------------------------------------- command line


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    what, args = argv[1], argv[2:]
    try:
        if what == "prometheus" and len(args) >= 2:
            action, name = args[0], args[1]
            if action == "start" and len(args) == 3:
                peer = prometheusStart(name, args[2])
                print(peer.port)
                return 0
            if action == "stop":
                prometheusStop(name)
                return 0
            if action == "status":
                peer = prometheusStatus(name)
                print(peer.port if peer else "stopped")
                return 0 if peer else 3
        elif what == "keystone" and len(args) == 1:
            if args[0] == "start":
                print(keystoneStart().port)
                return 0
            if args[0] == "stop":
                keystoneStop()
                return 0
            if args[0] == "status":
                peer = keystoneStatus()
                print(peer.port if peer else "stopped")
                return 0 if peer else 3
        elif what == "session" and args:
            action = args[0]
            rest = args[1:]
            tls = "--plain" not in rest
            sessionsFile = None
            if "--sessions" in rest:
                sessionsFile = rest[rest.index("--sessions") + 1]
            if action == "start":
                print(sessionStart(sessionsFile, tls).port)
                return 0
            if action == "stop":
                sessionStop()
                return 0
            if action == "status":
                peer = sessionStatus()
                print(peer.port if peer else "stopped")
                return 0 if peer else 3
        elif what == "token" and 1 <= len(args) <= 2:
            user = args[0]
            if len(args) == 2 and args[1] == "--unscoped":
                print(keystoneToken(user, unscoped=True))
            else:
                print(keystoneToken(user, args[1] if len(args) == 2 else None))
            return 0
        elif what == "revoke" and len(args) == 1:
            keystoneRevoke(args[0])
            return 0
        elif what == "ca" and not args:
            print(ensureCa())
            return 0
    except (PeerError, subprocess.CalledProcessError, urllib.error.URLError, OSError) as e:
        print("peers: %s" % e, file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

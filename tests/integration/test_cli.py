"""The service's command line through the real binary: exit statuses, the exact
lines of the failure forms, the usage text, the manual page and completion in
real bash and zsh.

The binary comes from the environment variable VANTREL_BIN; without it the
tests are skipped. No command here starts the server: every run ends by
itself after reading its command line, and each is bounded in time.
"""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

RUN_SECONDS = 20
# Longest wait for an interactive shell to show what a test waits for.
SHELL_SECONDS = 20

USAGE_80 = """usage: {name} [<flags>]

The Vantrel

Flags:
  --help                        Show context-sensitive help (also try
                                --help-long and --help-man).
  --listen-address="0.0.0.0:3101"  
                                Address to listen on.
  --keystone-address="127.0.0.1:5000"  
                                Keystone address
  --keystone-auth-url="/v3/auth/tokens"  
                                Keystone authentication URL
  --backend-auth-url="https://127.0.0.1:8888/api/v2/accounts/whoami/"  
                                Backend authentication URL
  --prometheus-address="127.0.0.1:9090"  
                                Prometheus address
  --cache-max-size=1000         The maximum size of tokens cache
  --cache-item-ttl=120          Default cache TTL
  --max-concurrent-queries=0    Most queries in flight towards Prometheus at
                                once, for all projects (0: no limit)
  --max-concurrent-queries-per-project=0  
                                Most queries of one project in flight towards
                                Prometheus at once (0: no limit)
  --max-queued-queries-per-project=100  
                                Most queries of one project waiting for a slot
                                under a limit; more get 429
  --queue-timeout=30            Seconds a query waits for a slot under a limit
                                before it gets 429
  --log-level=info              Only log messages with the given severity or
                                above. One of: [debug, info, warn, error]
  --internal-listen-address=""  Address of the operators' listener, which serves
                                /metrics, /-/healthy and /-/ready without
                                credentials. Empty: none.
  --shutdown-grace-period=30    Seconds the requests in flight get to finish
                                after SIGTERM or SIGINT
  --read-header-timeout=60      Seconds a request head may take to arrive whole.
                                0: no limit
  --idle-timeout=300            Seconds an idle keep-alive connection is kept
                                open. 0: no limit
  --[no-]enable-label-apis      Also serve the label, label-values, series,
                                exemplar, metadata and build-info endpoints,
                                each confined to the caller's project.
  --[no-]access-log             Log one line at info for each answered request:
                                caller, user, project, expression, status,
                                durations and size.
  --check-config                Check the flags as a start would, then exit:
                                0 when it would start.
  --version                     Show application version.

"""

# A switch's row shows "--[no-]name"; completion offers "--name".
ALL_FLAGS = ["--" + name for name in re.findall(r"^  --(?:\[no-\])?([a-z-]+)", USAGE_80, re.M)]

# The log level's row at 200 columns: its help on the flag's own line.
WIDE_LOG_LEVEL_ROW = re.compile(r"^  --log-level=info +Only log messages with the given severity or "
                                r"above\. One of: \[debug, info, warn, error\]$", re.M)


def help_on_one_line(text):
    """True when no flag's help wraps: only a flag too wide for the column (its
    line ends in two blanks) has its help on the next line."""
    lines = text.splitlines()
    for at, line in enumerate(lines[:-1]):
        if line.startswith("  --") and not line.endswith("  ") and lines[at + 1].startswith("   "):
            return False
    return True


def binary():
    path = os.environ.get("VANTREL_BIN", "")
    return path if path and os.access(path, os.X_OK) else None


def form_a(message, name="vantrel"):
    return f"Error parsing commandline arguments: {message}\n{name}: error: {message}\n"


def form_b(message, name="vantrel"):
    return f"Error parsing commandline arguments: {message}\n" + USAGE_80.format(name=name)


@unittest.skipIf(binary() is None, "VANTREL_BIN names no executable")
class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vantrel-cli-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        # Started as "vantrel" from a directory of our own, whatever the
        # build named the binary.
        self.bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(self.bin_dir)
        self.program = os.path.join(self.bin_dir, "vantrel")
        os.symlink(os.path.abspath(binary()), self.program)
        self.env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        self.env["PATH"] = self.bin_dir + os.pathsep + self.env.get("PATH", "")

    def run_program(self, *words, program=None, env=None):
        return subprocess.run([program or self.program, *words], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, env=env or self.env,
                              timeout=RUN_SECONDS)

    def assertRun(self, words, status, out="", err=""):
        result = self.run_program(*words)
        self.assertEqual(result.stderr, err, words)
        self.assertEqual(result.stdout, out, words)
        self.assertEqual(result.returncode, status, words)

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(content)
        return path

    def test_help_writes_the_usage_text_to_standard_error(self):
        usage = USAGE_80.format(name="vantrel")
        self.assertRun(["--help"], 0, err=usage)
        self.assertRun(["--help", "--cache-max-size=abc"], 0, err=usage)
        self.assertRun(["--help-long"], 0, out=usage)

    def test_columns_sets_the_width(self):
        env = dict(self.env, COLUMNS="200")
        result = self.run_program("--help", env=env)
        self.assertEqual(result.returncode, 0)
        lines = result.stderr.splitlines()
        self.assertRegex(result.stderr, r"(?m)^  --help +Show context-sensitive help \(also try "
                         r"--help-long and --help-man\)\.$")
        self.assertRegex(result.stderr, WIDE_LOG_LEVEL_ROW)
        self.assertTrue(help_on_one_line(result.stderr), result.stderr)
        self.assertLess(len(lines), len(USAGE_80.splitlines()))
        for columns in ("20", "1", "0", "-3"):
            result = self.run_program("--help", env=dict(self.env, COLUMNS=columns))
            self.assertEqual(result.returncode, 0, columns)
            for flag in ALL_FLAGS:
                # A switch shows as --[no-]name.
                self.assertIn(flag[2:], result.stderr, columns)

    def run_on_terminal(self, word, stream, columns):
        """Runs the program with `word` and `stream` ("out" or "err") on a
        terminal `columns` wide, the other stream on a pipe; gives what the
        terminal and the pipe received."""
        controller, terminal = pty.openpty()
        try:
            fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
            attributes = termios.tcgetattr(terminal)
            attributes[1] &= ~termios.OPOST  # line feeds as written, no carriage returns
            termios.tcsetattr(terminal, termios.TCSANOW, attributes)
            streams = {"stdout": terminal if stream == "out" else subprocess.PIPE,
                       "stderr": terminal if stream == "err" else subprocess.PIPE}
            process = subprocess.Popen([self.program, word], stdin=subprocess.DEVNULL,
                                       env=self.env, **streams)
            os.close(terminal)
            terminal = -1
            shown = b""
            deadline = time.monotonic() + RUN_SECONDS
            while time.monotonic() < deadline:
                ready, _, _ = select.select([controller], [], [], 0.1)
                if ready:
                    try:
                        data = os.read(controller, 65536)
                    except OSError:  # the program has ended and closed the terminal
                        break
                    if not data:
                        break
                    shown += data
                elif process.poll() is not None:
                    break
            piped, _ = process.communicate(timeout=RUN_SECONDS)
            return shown.decode(), (piped or b"").decode(), process.returncode
        finally:
            os.close(controller)
            if terminal >= 0:
                os.close(terminal)

    def test_width_comes_from_the_terminal_of_the_stream_written(self):
        shown, piped, status = self.run_on_terminal("--help", "err", 200)
        self.assertEqual(status, 0)
        self.assertRegex(shown.replace("\r\n", "\n"), WIDE_LOG_LEVEL_ROW)
        self.assertEqual(piped, "")
        shown, piped, status = self.run_on_terminal("--help-long", "out", 200)
        self.assertEqual(status, 0)
        self.assertRegex(shown.replace("\r\n", "\n"), WIDE_LOG_LEVEL_ROW)
        # Standard error on a wide terminal does not widen standard output.
        shown, piped, status = self.run_on_terminal("--help-long", "err", 200)
        self.assertEqual(shown, "")
        self.assertEqual(piped, USAGE_80.format(name="vantrel"))
        shown, piped, status = self.run_on_terminal("--help", "err", 60)
        self.assertRegex(shown.replace("\r\n", "\n"),
                         r"  --help( +)Show context-sensitive help\n  \1      "
                         r"\(also try --help-long and\n  \1      --help-man\)\.\n")

    def test_program_name_is_the_last_element_of_the_path(self):
        other = os.path.join(self.dir, "tenant-gate")
        os.symlink(os.path.abspath(binary()), other)
        result = self.run_program("--help", program=other)
        self.assertEqual(result.stderr, USAGE_80.format(name="tenant-gate"))
        result = self.run_program("-h", program=other)
        self.assertEqual(result.stderr, form_a("unknown short flag '-h'", "tenant-gate"))
        self.assertEqual(result.returncode, 1)

    def test_failures_of_form_a(self):
        for words, message in [
            (["--foo=1"], "unknown long flag '--foo'"),
            (["--verbose"], "unknown long flag '--verbose'"),
            (["-h"], "unknown short flag '-h'"),
            (["-"], "unknown short flag '-'"),
            (["--cache-item-ttl", "-5"], "expected argument for flag '--cache-item-ttl'"),
            (["--listen-address"], "expected argument for flag '--listen-address'"),
            (["serve"], "unexpected serve"),
            (["@"], "expected @ file to expand arguments from"),
            (["--help", "--foo"], "unknown long flag '--foo'"),
        ]:
            self.assertRun(words, 1, err=form_a(message))

    def test_failures_of_form_b(self):
        for words, message in [
            (["--log-level=DEBUG"], "unrecognized log level: DEBUG"),
            (["--cache-max-size=abc"], 'strconv.ParseFloat: parsing "abc": invalid syntax'),
            (["--cache-item-ttl=1e400"], 'strconv.ParseFloat: parsing "1e400": value out of range'),
            (["--listen-address=:8080", "--listen-address=:9090"],
             "flag 'listen-address' cannot be repeated"),
        ]:
            self.assertRun(words, 1, err=form_b(message))

    def test_argument_files(self):
        missing = os.path.join(self.dir, "missing")
        self.assertRun(["@" + missing], 1, err=form_a(
            f'failed to open arguments file "{missing}": open {missing}: no such file or directory'))
        self.assertRun(["@" + self.dir], 1, err=form_a(
            f'failed to read arguments from "{self.dir}": read {self.dir}: is a directory'))
        refused = self.write("refused", "# a comment\r\n--log-level\r\nDEBUG\r\n")
        self.assertRun(["@" + refused], 1, err=form_b("unrecognized log level: DEBUG"))
        helps = self.write("helps", "--log-level=debug\n# comment\n--help\n")
        self.assertRun(["@" + helps], 0, err=USAGE_80.format(name="vantrel"))
        self_naming = os.path.join(self.dir, "self")
        self.write("self", "@" + self_naming + "\n")
        self.assertRun(["@" + self_naming], 1, err=form_a("unexpected @" + self_naming))

    def test_manual_page_renders_without_warnings(self):
        page = self.run_program("--help-man")
        self.assertEqual(page.returncode, 0)
        self.assertEqual(page.stderr, "")
        self.assertTrue(page.stdout.startswith('.TH "vantrel" 1'), page.stdout)
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        path = self.write("vantrel.1", page.stdout)
        env = dict(self.env, MANWIDTH="80", MANPAGER="cat", LC_ALL="C.UTF-8")
        env.pop("MAN_KEEP_FORMATTING", None)
        rendered = subprocess.run(["man", "--warnings=all", "-l", path], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, env=env, timeout=RUN_SECONDS)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        self.assertEqual(rendered.stderr, "")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"):
            self.assertRegex(rendered.stdout, rf"(?m)^{section}$")
        self.assertIn("vantrel [<flags>]", rendered.stdout)
        self.assertIn("The Vantrel", rendered.stdout)
        self.assertIn('--listen-address="0.0.0.0:3101"', rendered.stdout)
        self.assertIn("Keystone authentication URL", rendered.stdout)
        self.assertNotIn("--help-long\n", rendered.stdout)

    def test_completion_candidates(self):
        every = "\n".join(ALL_FLAGS)
        for words, out in [
            (["--ca"], every),
            (["--"], every),
            (["--log-level", "--ca"], every),
            (["--cache-max-size"], ""),
            (["--cache-max-size", ""], ""),
            ([""], ""),
            (["--help-man"], ""),
        ]:
            self.assertRun(["--completion-bash", *words], 0, out=out)

    def complete_in(self, shell_command, script_flag, line_words):
        script = self.run_program(script_flag)
        self.assertEqual(script.returncode, 0)
        path = self.write("completion", script.stdout)
        words = " ".join("'" + w + "'" for w in line_words)
        env = dict(self.env, HOME=self.dir, ZDOTDIR=self.dir)
        return subprocess.run(
            [*shell_command, f'source "{path}"; COMP_WORDS=({words}); '
             f'COMP_CWORD={len(line_words) - 1}; _vantrel_bash_autocomplete; '
             'printf "%s\\n" "${COMPREPLY[@]}"'],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
            timeout=RUN_SECONDS)

    def test_bash_completes_flags(self):
        if shutil.which("bash") is None:
            self.skipTest("bash is not installed")
        result = self.complete_in(["bash", "--norc", "--noprofile", "-c"],
                                  "--completion-script-bash", ["vantrel", "--ca"])
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.stdout.split(), ["--cache-max-size", "--cache-item-ttl"])
        result = self.complete_in(["bash", "--norc", "--noprofile", "-c"],
                                  "--completion-script-bash",
                                  ["vantrel", "--log-level=debug", "--k"])
        self.assertEqual(result.stdout.split(), ["--keystone-address", "--keystone-auth-url"])
        result = self.complete_in(["bash", "--norc", "--noprofile", "-c"],
                                  "--completion-script-bash", ["vantrel", "--listen-address", ""])
        self.assertEqual(result.stdout.split(), [])
        registered = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c",
             f'source <("{self.program}" --completion-script-bash); complete -p vantrel'],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, env=self.env,
            timeout=RUN_SECONDS)
        self.assertEqual(registered.stdout.strip(),
                         "complete -o default -F _vantrel_bash_autocomplete vantrel")

    def test_zsh_runs_the_function_with_the_words_typed(self):
        if shutil.which("zsh") is None:
            self.skipTest("zsh is not installed")
        # zsh filters the candidates by the current word itself, after the
        # function has run, so here they all come back.
        result = self.complete_in(["zsh", "-f", "-c"], "--completion-script-zsh",
                                  ["vantrel", "--ca"])
        self.assertEqual(result.stdout.split(), ALL_FLAGS, result.stderr)
        result = self.complete_in(["zsh", "-f", "-c"], "--completion-script-zsh",
                                  ["vantrel", "--listen-address", ""])
        self.assertEqual(result.stdout.split(), [], result.stderr)

    def interactive_completion(self, shell, setup, typed, expected):
        """Types `setup`, then `typed` and two tabs into an interactive shell on
        a terminal; gives what the shell wrote once every text of `expected`
        has appeared after the tabs, or at the deadline."""
        env = dict(self.env, HOME=self.dir, ZDOTDIR=self.dir, TERM="dumb", PS1="$ ")
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execvpe(shell[0], shell, env)
            finally:
                os._exit(127)
        output = b""
        try:
            def read_until(done, seconds):
                nonlocal output
                deadline = time.monotonic() + seconds
                while not done() and time.monotonic() < deadline:
                    ready, _, _ = select.select([fd], [], [], 0.1)
                    if ready:
                        try:
                            data = os.read(fd, 4096)
                        except OSError:
                            return
                        if not data:
                            return
                        output += data
            os.write(fd, setup.encode() + b"; echo READY-$((6*7))\n")
            read_until(lambda: b"READY-42" in output, SHELL_SECONDS)
            start = len(output)
            os.write(fd, typed.encode() + b"\t\t")
            read_until(lambda: all(e.encode() in output[start:] for e in expected),
                       SHELL_SECONDS)
            return output[start:].decode(errors="replace")
        finally:
            os.close(fd)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)

    def test_interactive_bash_completes(self):
        if shutil.which("bash") is None:
            self.skipTest("bash is not installed")
        script = self.write("completion.bash", self.run_program("--completion-script-bash").stdout)
        shown = self.interactive_completion(
            ["bash", "--norc", "--noprofile", "-i"],
            f"source '{script}'; bind 'set show-all-if-ambiguous on'", "vantrel --ca",
            ["--cache-max-size", "--cache-item-ttl"])
        self.assertIn("--cache-max-size", shown)
        self.assertIn("--cache-item-ttl", shown)
        self.assertNotIn("--log-level", shown)

    def test_interactive_zsh_completes(self):
        if shutil.which("zsh") is None:
            self.skipTest("zsh is not installed")
        script = self.write("completion.zsh", self.run_program("--completion-script-zsh").stdout)
        shown = self.interactive_completion(["zsh", "-f", "-i"], f"source '{script}'",
                                            "vantrel --ca",
                                            ["--cache-max-size", "--cache-item-ttl"])
        self.assertIn("--cache-max-size", shown)
        self.assertIn("--cache-item-ttl", shown)
        self.assertNotIn("--log-level", shown)

if __name__ == "__main__":
    unittest.main()

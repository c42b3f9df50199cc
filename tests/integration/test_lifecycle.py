"""The service's life through its binary: the operators' listener, the drain on
SIGTERM, SIGHUP, the readiness notification, and the time limits on heads and
idle connections."""

import http.client
import os
import signal
import socket
import tempfile
import threading
import time
import unittest

from standins import (EMPTY_VECTOR, WAIT_SECONDS, Answer, ServiceTestCase, free_port, query_target,
                      read_response, session_document, wait_until)

TOKEN = "tok-life"
QUERY = "GET " + query_target("/api/v1/query", [("query", "up")]) + " HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + TOKEN


def get(port, path, timeout=WAIT_SECONDS):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        return answer.status, answer.getheader("Content-Type"), answer.read()
    finally:
        connection.close()


def closed_by_peer(sock):
    """True when the service ends the connection (within the socket's bound) with nothing more sent."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


class Lifecycle(ServiceTestCase):

    def start(self, *flags, answer=None, env=None):
        self.backend = self.session_backend()
        self.backend.set(TOKEN, session_document("p1"))
        self.upstream_peer = self.upstream(answer)
        self.internal = free_port()
        return self.vantrel(*self.backend.flags, *self.upstream_peer.flags,
                            "--internal-listen-address=127.0.0.1:%d" % self.internal, *flags, env=env)

    def connect(self, port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.addCleanup(sock.close)
        return sock

    def slow_query(self, service):
        """A query held at the upstream; gives its socket once the upstream has it."""
        sock = self.connect(service.port)
        sock.sendall((QUERY + "\r\n\r\n").encode())
        self.assertTrue(self.upstream_peer.wait_requests(1), "the query did not reach the upstream")
        return sock

    def idle_connection(self, service):
        """A keep-alive connection that has been answered once."""
        sock = self.connect(service.port)
        sock.sendall(b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(read_response(sock.makefile("rb")).status, 401)
        return sock

    def wait_exit(self, service, timeout=WAIT_SECONDS):
        try:
            return service.process.wait(timeout)
        except Exception:
            return None

    def test_durations_out_of_range_are_refused_at_start_naming_the_flag(self):
        for flag in ("--shutdown-grace-period", "--read-header-timeout", "--idle-timeout"):
            for value in ("-1", "31536001"):
                with self.subTest(flag=flag, value=value):
                    status, _, err = self.run_binary("%s=%s" % (flag, value))
                    self.assertEqual(status, 1)
                    self.assertEqual(err, "Failed to initialize vantrel: %s: %d is not a number of seconds "
                                          "from 0 to 31536000\n" % (flag, int(value)))

    def test_the_internal_listener_serves_probes_and_metrics_and_the_query_listener_does_not(self):
        service = self.start()
        self.assertEqual(get(self.internal, "/-/healthy")[0], 200)
        self.assertEqual(get(self.internal, "/-/ready")[0], 200)
        status, content_type, _ = get(self.internal, "/metrics")
        self.assertEqual((status, content_type), (200, "text/plain; version=0.0.4; charset=utf-8"))
        for path in ("/-/healthy", "/-/ready", "/metrics"):
            self.assertEqual(get(service.port, path)[0], 404, path)

    def test_the_drain_finishes_a_slow_query_refuses_new_connections_and_is_not_ready(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        service = self.start(answer=Answer(body=EMPTY_VECTOR, gate=gate))
        slow = self.slow_query(service)
        idle = self.idle_connection(service)

        service.process.send_signal(signal.SIGTERM)
        service.wait_log(lambda line: (line.msg or "").startswith("Stopping"))
        self.assertTrue(closed_by_peer(idle), "an idle connection outlived the start of the drain")
        self.assertTrue(wait_until(lambda: refused(service.port)), "the listener still accepts")
        self.assertEqual(get(self.internal, "/-/ready")[0], 503)
        self.assertEqual(get(self.internal, "/-/healthy")[0], 200)

        gate.set()
        answer = read_response(slow.makefile("rb"))
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.header("Connection"), "close")
        self.assertEqual(self.wait_exit(service), 0)
        stopped = [line for line in service.log(lifecycle=True) if line.msg == "Stopped: drain ended"]
        self.assertEqual([line.fields.get("requests_cut") for line in stopped], ["0"])
        # The one query went to the upstream once.
        self.assertEqual(len(self.upstream_peer.requests), 1)

    def test_the_grace_period_cuts_what_is_left_and_a_second_signal_exits_at_once(self):
        for second in (False, True):
            with self.subTest(second_signal=second):
                service = self.start("--shutdown-grace-period=%d" % (30 if second else 1),
                                     answer=Answer(body=EMPTY_VECTOR, hold=None))
                slow = self.slow_query(service)
                service.process.send_signal(signal.SIGTERM)
                if second:
                    service.wait_log(lambda line: (line.msg or "").startswith("Stopping"))
                    service.process.send_signal(signal.SIGINT)
                    self.assertEqual(self.wait_exit(service), 1)
                else:
                    self.assertEqual(self.wait_exit(service), 0)
                    stopped = [line for line in service.log(lifecycle=True) if line.msg == "Stopped: drain ended"]
                    self.assertEqual([line.fields.get("requests_cut") for line in stopped], ["1"])
                self.assertTrue(closed_by_peer(slow))
                self.upstream_peer.stop()

    def test_sighup_leaves_it_serving(self):
        service = self.start()
        service.process.send_signal(signal.SIGHUP)
        lines = service.wait_log(lambda line: "restart" in (line.msg or ""))
        self.assertEqual(len(lines), 1, service.lines())
        self.assertEqual(lines[0].level, "info")
        status = service.request("GET", "/api/v1/query?query=up", [("X-Auth-Token", TOKEN)]).status
        self.assertEqual(status, 200)
        self.assertTrue(service.running())

    def test_the_service_manager_hears_ready_and_stopping(self):
        directory = tempfile.mkdtemp(prefix="vantrel-notify-")
        self.addCleanup(os.rmdir, directory)
        path = os.path.join(directory, "notify")
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        manager.bind(path)
        self.addCleanup(os.unlink, path)
        self.addCleanup(manager.close)
        manager.settimeout(WAIT_SECONDS)
        service = self.start(env={"NOTIFY_SOCKET": path})
        self.assertEqual(manager.recv(256), b"READY=1")
        # Ready means listening: both listeners answer at once.
        self.assertEqual(get(self.internal, "/-/ready")[0], 200)
        service.process.send_signal(signal.SIGTERM)
        self.assertEqual(manager.recv(256), b"STOPPING=1")
        self.assertEqual(self.wait_exit(service), 0)

    def test_time_limits_close_a_slow_head_and_an_idle_connection_but_not_a_slow_answer(self):
        service = self.start("--read-header-timeout=1", "--idle-timeout=1",
                             answer=Answer(body=EMPTY_VECTOR, hold=2.5))
        partial = self.connect(service.port)
        partial.sendall(b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\nX-Auth")
        silent = self.connect(service.port)
        idle = self.idle_connection(service)
        slow = self.slow_query(service)
        self.assertTrue(closed_by_peer(partial), "a head that never ends")
        self.assertTrue(closed_by_peer(silent), "a connection that never sends")
        self.assertTrue(closed_by_peer(idle), "an idle keep-alive connection")
        # Held past both limits at the upstream, the answer comes whole.
        answer = read_response(slow.makefile("rb"))
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.header("Connection"), None)


if __name__ == "__main__":
    unittest.main()

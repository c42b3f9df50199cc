"""The fair share of Prometheus's query slots through the service binary: a
flooding project and a quiet one against an upstream stand-in that holds the
flood's answers until the test lets them go."""

import json
import threading
import unittest

from standins import (EMPTY_VECTOR, WAIT_SECONDS, Answer, ServiceTestCase, free_port,
                      query_target, session_document, wait_until)
from test_operations import sample, scrape

TOKENS = {"flood": "tok-flood", "quiet": "tok-quiet"}


class FairShare(ServiceTestCase):
    def setUp(self):
        self.backend = self.session_backend()
        for project, token in TOKENS.items():
            self.backend.set(token, session_document(project))
        self.released = threading.Event()
        self.addCleanup(self.released.set)

        def answer(request):
            # The flood's queries take as long as the test wants; the quiet
            # project's are answered at once.
            held = any('project_id="flood"' in q for q in request.param_values("query"))
            return Answer(body=EMPTY_VECTOR, gate=self.released if held else None)

        self.upstream = self.upstream()
        self.upstream.responder = answer
        self.answers = []
        self.answered = threading.Condition()

    def start(self, *flags):
        self.service = self.vantrel(*self.backend.flags, *self.upstream.flags, *flags)

    def ask(self, project):
        return self.service.get(query_target("/api/v1/query", [("query", "up")]),
                                token=TOKENS[project])

    def flood(self, count):
        """Sends `count` requests of the flooding project, each on a thread of its own."""
        def one():
            response = self.ask("flood")
            with self.answered:
                self.answers.append(response)
                self.answered.notify_all()

        threads = [threading.Thread(target=one, daemon=True) for _ in range(count)]
        for thread in threads:
            thread.start()
        self.addCleanup(lambda: [t.join(WAIT_SECONDS) for t in threads])
        return threads

    def wait_answers(self, count):
        with self.answered:
            self.assertTrue(self.answered.wait_for(lambda: len(self.answers) >= count,
                                                   WAIT_SECONDS), self.answers)
            return list(self.answers)

    def flood_at_upstream(self):
        return sum('project_id="flood"' in " ".join(r.param_values("query"))
                   for r in self.upstream.requests)

    def assertRefused(self, response, *reason):
        self.assertEqual(response.status, 429, response.body)
        self.assertEqual(response.header("Content-Type"), "application/json")
        document = json.loads(response.body)
        self.assertEqual(document["status"], "error")
        self.assertEqual(document["errorType"], "unavailable")
        for words in reason:
            self.assertIn(words, document["error"])
        return response

    def test_the_quiet_project_is_answered_while_the_flood_waits(self):
        self.start("--max-concurrent-queries=3", "--max-concurrent-queries-per-project=2")
        self.flood(2)
        self.upstream.wait_requests(2)
        self.flood(6)
        for _ in range(3):
            answer = self.ask("quiet")
            self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(self.answers, [], "no flood answer came back before its release")
        self.assertEqual(self.flood_at_upstream(), 2)
        self.released.set()
        answers = self.wait_answers(8)
        self.assertEqual([a.status for a in answers], [200] * 8)
        self.assertEqual(self.flood_at_upstream(), 8)

    def test_a_full_queue_is_answered_429_without_asking_prometheus(self):
        internal = free_port()
        self.start("--max-concurrent-queries-per-project=1", "--max-queued-queries-per-project=2",
                   "--queue-timeout=60", f"--internal-listen-address=127.0.0.1:{internal}")
        self.flood(1)
        self.upstream.wait_requests(1)
        self.flood(4)
        # Two of the four find the queue full; the first flood request holds
        # the one slot until the release, so whatever comes back before it
        # was refused.
        refused = self.wait_answers(2)
        for response in refused:
            self.assertRefused(response, "--max-queued-queries-per-project", "at most 2 wait")
            self.assertEqual(response.header("Retry-After"), "60")
        self.assertEqual(self.flood_at_upstream(), 1)
        samples = scrape(internal)
        self.assertEqual(sample(samples, "vantrel_query_slots_in_use"), 1)
        self.assertEqual(sample(samples, "vantrel_queries_queued"), 2)
        self.assertEqual(sample(samples, "vantrel_queries_rejected_total",
                                limit="queued_per_project"), 2)
        self.released.set()
        answers = self.wait_answers(5)
        self.assertEqual(sorted(a.status for a in answers), [200, 200, 200, 429, 429])
        self.assertEqual(self.flood_at_upstream(), 3)

    def test_a_request_waiting_past_the_queue_timeout_is_answered_429(self):
        self.start("--max-concurrent-queries=1", "--queue-timeout=1")
        self.flood(1)
        self.upstream.wait_requests(1)
        response = self.ask("quiet")
        self.assertRefused(response, "--queue-timeout", "at most 1 queries of all projects",
                           "--max-concurrent-queries")
        self.assertEqual(response.header("Retry-After"), "1")
        self.assertEqual(len(self.upstream.requests), 1)
        self.released.set()
        self.assertEqual(self.wait_answers(1)[0].status, 200)

    def test_limits_out_of_range_stop_the_service_from_starting(self):
        for flag in ("--max-concurrent-queries=-1", "--queue-timeout=0"):
            status, _, err = self.run_binary(*self.backend.flags, flag)
            self.assertEqual(status, 1, err)
            self.assertIn("Failed to initialize vantrel: " + flag.split("=")[0], err)


if __name__ == "__main__":
    unittest.main()

"""Session mode through the HTTPS stand-in of the session back-end's "whoami".

Short tokens (at most 100 bytes) go to the session back-end together with the
session cookie, which "X-Session-Id" may select among several.
"""

import unittest

import peers
from peers import P1, P2, T_END


def document(project, roles=("member", ), superuser=False, domain="default"):
    return {
        "is_superuser": superuser,
        "roles": [{"id": r} for r in roles],
        "domain_id": domain,
        "project_id": project,
    }


SESSIONS = [
    {"cookie": "c-alice", "token": "s-alice", "body": document(P1)},
    {"cookie": "c-alice", "token": "s-first", "body": document(P1)},
    {"cookie": "c-alice", "token": "s-cached", "body": document(P1)},
    {"cookie": "", "token": "s-nocookie", "body": document(P2)},
    {"cookie": "c-root", "token": "s-root", "body": document(P1, roles=(), superuser=True)},
    {"cookie": "c-viewer", "token": "s-viewer", "body": document(P1, roles=("viewer", ), domain=None)},
    {"cookie": "c-foreign", "token": "s-foreign", "body": document(P2, roles=("admin", ), domain="other")},
    {"cookie": "c-noproject", "token": "s-noproject", "body": document(None)},
    {"cookie": "c-forbidden", "token": "s-forbidden", "status": 403, "body": document(P1)},
    {"cookie": "c-text", "token": "s-text", "body": "not json"},
]
# One token per selection case, each known with two sessions: outcomes are cached per
# cookie value and token, so every case must make its own validation.
for case in range(3):
    SESSIONS += [
        {"cookie": "c-alice", "token": "s-shared%d" % case, "body": document(P1)},
        {"cookie": "c-bob", "token": "s-shared%d" % case, "body": document(P2)},
    ]

QUERY = {"query": "vt_memory_bytes", "time": T_END}

service = None
backend = None
promFull = None


def setUpModule():
    global service, backend, promFull
    promFull = peers.prometheusFull()
    backend = peers.session(SESSIONS)
    service = peers.Vantrel("--backend-auth-url=https://127.0.0.1:%d/whoami/" % backend.port,
                            "--prometheus-address=" + promFull.address, "--cache-item-ttl=600")


def tearDownModule():
    if service is not None:
        service.close()


def projectsIn(answer):
    return {labels.get("project_id") for labels in peers.seriesLabels(answer.json())}


class SessionMode(unittest.TestCase):

    def setUp(self):
        peers.clearSessionRequests(backend)

    def ask(self, token, cookies=None, sessionId=None, params=QUERY):
        headers = {}
        if cookies:
            headers["Cookie"] = cookies
        if sessionId is not None:
            headers["X-Session-Id"] = sessionId
        return service.query("/api/v1/query", token, params, headers=headers)

    def test_session_cookie_and_token_select_the_session(self):
        answer = self.ask("s-first", "session=c-alice")
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(projectsIn(answer), {P1})
        received = peers.sessionRequests(backend)
        self.assertEqual(len(received), 1, received)
        self.assertEqual(received[0]["method"], "GET")
        self.assertEqual(received[0]["path"], "/whoami/")
        self.assertEqual(received[0]["cookie"], "c-alice")
        self.assertEqual(peers.header(received[0], "X-Auth-Token"), "s-first")
        self.assertEqual(peers.header(received[0], "X-Subject-Token"), "s-first")

    def test_a_second_request_is_served_from_the_cache(self):
        for _ in range(3):
            self.assertEqual(self.ask("s-cached", "session=c-alice").status, 200)
        self.assertEqual(len(peers.sessionRequests(backend)), 1)

    def test_session_id_selects_the_cookie(self):
        cases = [
            # X-Session-Id, cookies, the cookie value the back-end receives, projects seen
            (None, "session=c-alice; session2=c-bob", "c-alice", {P1}),
            ("2abc", "session=c-alice; session2=c-bob", "c-bob", {P2}),
            ("2", "session2=c-bob; session=c-alice", "c-bob", {P2}),
        ]
        for case, (sessionId, cookies, sent, projects) in enumerate(cases):
            with self.subTest(sessionId=sessionId, cookies=cookies):
                peers.clearSessionRequests(backend)
                answer = self.ask("s-shared%d" % case, cookies, sessionId)
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual(projectsIn(answer), projects)
                received = peers.sessionRequests(backend)
                self.assertEqual([r["cookie"] for r in received], [sent])

    def test_no_cookie_sends_an_empty_session_cookie(self):
        answer = self.ask("s-nocookie")
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(projectsIn(answer), {P2})
        received = peers.sessionRequests(backend)
        self.assertEqual(len(received), 1)
        self.assertEqual(received[0]["cookie"], "")
        self.assertIsNotNone(peers.header(received[0], "Cookie"))

    def test_refusals(self):
        cases = [
            ("s-alice", "session=c-bob"),  # known token, other session
            ("s-alice", None),
            ("s-unknown", "session=c-alice"),
            ("s-noproject", "session=c-noproject"),
            ("s-forbidden", "session=c-forbidden"),
            ("s-text", "session=c-text"),
        ]
        for token, cookies in cases:
            with self.subTest(token=token, cookies=cookies):
                answer = self.ask(token, cookies)
                self.assertEqual(answer.status, 401)
                self.assertEqual(answer.body, b"")

    def test_administrators_and_all_projects(self):
        everything = peers.prometheusQuery(promFull, "/api/v1/query", QUERY).json()
        cases = [
            ("s-root", "session=c-root", None),
            ("s-viewer", "session=c-viewer", None),
            ("s-foreign", "session=c-foreign", {P2}),
            ("s-alice", "session=c-alice", {P1}),
        ]
        for token, cookies, projects in cases:
            with self.subTest(token=token):
                answer = self.ask(token, cookies, params=dict(QUERY, all_projects="1"))
                self.assertEqual(answer.status, 200, answer)
                if projects is None:
                    self.assertEqual(peers.canonical(answer.json()), peers.canonical(everything))
                else:
                    self.assertEqual(projectsIn(answer), projects)


if __name__ == "__main__":
    unittest.main()

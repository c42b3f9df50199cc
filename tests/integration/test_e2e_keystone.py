"""Keystone for real: tokens of each test user, the administrator rule, revocation.

Keystone runs behind TLS whose certificate comes from the throwaway test CA in the
system trust store; the service validates every token there.
"""

import time
import unittest

import peers
from peers import P1, P2, T_END

# user, projects of the series the user sees, whether "all_projects" opens everything
USERS = [
    ("admin", set(), True),
    ("victor", set(), True),
    ("rita", set(), False),
    ("alice", {P1}, False),
    ("carl", {P1}, False),
    ("bob", {P2}, False),
]

QUERY = {"query": "vt_memory_bytes", "time": T_END}

service = None
promFull = None


def setUpModule():
    global service, promFull
    promFull = peers.prometheusFull()
    keystone = peers.keystone()
    service = peers.Vantrel("--keystone-address=" + keystone.address,
                            "--prometheus-address=" + promFull.address, "--cache-item-ttl=600")


def tearDownModule():
    if service is not None:
        service.close()


def projectsIn(answer):
    return {labels.get("project_id") for labels in peers.seriesLabels(answer.json())}


class Tokens(unittest.TestCase):

    def test_each_users_token_validates_and_confines(self):
        for user, projects, _ in USERS:
            with self.subTest(user=user):
                token = peers.token(user)
                self.assertGreater(len(token.encode()), 100)
                answer = service.query("/api/v1/query", token, QUERY)
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual(answer.json()["status"], "success")
                self.assertEqual(projectsIn(answer), projects)

    def test_administrator_rule(self):
        everything = peers.prometheusQuery(promFull, "/api/v1/query", QUERY).json()
        for user, projects, opens in USERS:
            for flag in ("1", "true"):
                with self.subTest(user=user, all_projects=flag):
                    token = peers.token(user)  # a fresh token: outcomes are cached per token
                    answer = service.query("/api/v1/query", token, dict(QUERY, all_projects=flag))
                    self.assertEqual(answer.status, 200, answer)
                    if opens:
                        self.assertEqual(peers.canonical(answer.json()), peers.canonical(everything))
                        self.assertEqual(projectsIn(answer), {P1, P2, None})
                    else:
                        self.assertEqual(projectsIn(answer), projects)

    def test_all_projects_in_a_form_body(self):
        token = peers.token("victor")
        answer = service.query("/api/v1/query", token, form=dict(QUERY, all_projects="1"))
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(projectsIn(answer), {P1, P2, None})

    def test_unscoped_token_is_refused(self):
        for user in ("alice", "admin"):
            with self.subTest(user=user):
                token = peers.token(user, unscoped=True)
                self.assertGreater(len(token.encode()), 100)
                status, document = peers.peerctl.keystoneValidate(token)
                self.assertEqual(status, 200)  # Keystone itself accepts it ...
                self.assertNotIn("project", document["token"])
                answer = service.query("/api/v1/query", token, QUERY)
                self.assertEqual(answer.status, 401)  # ... but it names no project
                self.assertEqual(answer.body, b"")

    def test_unknown_and_missing_tokens_are_refused(self):
        for token in ("x" * 150, "gAAAAA" + "A" * 177):
            with self.subTest(token=token[:10]):
                answer = service.query("/api/v1/query", token, QUERY)
                self.assertEqual(answer.status, 401)
                self.assertEqual(answer.body, b"")
        answer = service.query("/api/v1/query", None, QUERY)
        self.assertEqual(answer.status, 401)


class Revocation(unittest.TestCase):

    def test_revoked_token_is_refused_once_its_cache_entry_ends(self):
        shortLived = peers.Vantrel("--keystone-address=" + peers.keystone().address,
                                   "--prometheus-address=" + promFull.address,
                                   "--cache-item-ttl=1")
        try:
            token = peers.token("bob")
            for front in (shortLived, service):
                answer = front.query("/api/v1/query", token, QUERY)
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual(projectsIn(answer), {P2})

            peers.peerctl.keystoneRevoke(token)
            self.assertNotEqual(peers.peerctl.keystoneValidate(token)[0], 200)

            # The entry stored before the revocation still serves the long-lived cache.
            self.assertEqual(service.query("/api/v1/query", token, QUERY).status, 200)

            # Once the one-second entry has ended, Keystone is asked again and refuses.
            deadline = time.monotonic() + 30
            status = None
            while time.monotonic() < deadline:
                status = shortLived.query("/api/v1/query", token, QUERY).status
                if status == 401:
                    break
                self.assertEqual(status, 200)
                time.sleep(0.2)
            self.assertEqual(status, 401)
        finally:
            shortLived.close()


if __name__ == "__main__":
    unittest.main()

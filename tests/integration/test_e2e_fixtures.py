"""The sample data of the real Prometheus servers is what its generator writes."""

import os
import subprocess
import sys
import tempfile
import unittest

import peers


class SampleData(unittest.TestCase):

    def test_checked_in_files_are_regenerated_byte_for_byte(self):
        script = os.path.join(peers.ROOT, "scripts", "peers", "make-data.py")
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, script, out], check=True, timeout=60)
            for name in ("full.om", "p1.om"):
                with self.subTest(file=name):
                    with open(os.path.join(out, name), "rb") as made, \
                            open(os.path.join(peers.FIXTURES, name), "rb") as kept:
                        self.assertEqual(made.read(), kept.read(),
                                         "run scripts/peers/make-data.py and commit the result")

    def test_p1_file_holds_exactly_p1s_series_of_the_full_file(self):
        def samples(name):
            with open(os.path.join(peers.FIXTURES, name), encoding="utf-8") as f:
                return [line for line in f if not line.startswith("#")]

        full, p1 = samples("full.om"), samples("p1.om")
        mark = 'project_id="%s"' % peers.P1
        self.assertEqual([line for line in full if mark in line], p1)
        self.assertTrue(p1)
        self.assertTrue(any(peers.P2 in line for line in full))
        self.assertTrue(any("project_id" not in line for line in full))


if __name__ == "__main__":
    unittest.main()

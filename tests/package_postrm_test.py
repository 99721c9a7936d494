#!/usr/bin/env python3
"""The package's postrm, as the build configures it, run on a scratch root
(DPKG_ROOT) with the machine's folders as a machine leaves them: a purge
after ordinary use removes both folders; a purge with journals of saves that
never finished keeps the state folder with those journals alone and names
each, and nothing else; files the package did not make are left and named;
a removal without purge touches nothing.

Usage: package_postrm_test.py POSTRM STATE_DIR LOCK_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

POSTRM = STATE = LOCK = ""

# What a machine's state folder holds after ordinary use: the history with
# SQLite's files beside it, images kept from before saves, an image the
# Ansible role copied, and a journal whose writing was cut short.
ORDINARY_USE = ["history.sqlite", "history.sqlite-wal", "history.sqlite-shm", "previous-images/3f1a.bin",
                "images/aa12c22707404cba/firmware-2.3.bin", "card_Bench A_0000002A_9B465FC2.journal.tmp"]
UNFINISHED = "card_Stuck_0000003B_9B465FC2.journal"
SET_ASIDE = "card_Worn_0000004B_1C2D3E4F.journal.set-aside-20261216T101500Z"


class PackagePostrm(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qf-postrm-test-")
        self.addCleanup(shutil.rmtree, self.root)
        self.state = self.root + STATE
        self.lock = self.root + LOCK

    def machine(self, files):
        """The machine's folders holding `files` (paths in the state folder) and a card's lock file."""
        os.makedirs(self.state)
        os.makedirs(self.lock)
        with open(os.path.join(self.lock, "card_0000002A.lock"), "w"):
            pass
        for name in files:
            path = os.path.join(self.state, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"x")

    def postrm(self, action):
        run = subprocess.run(["sh", POSTRM, action], env=dict(os.environ, DPKG_ROOT=self.root),
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "")
        return run.stderr

    def left(self):
        """Every file and folder left in the state folder, relative to it."""
        found = []
        for top, folders, files in os.walk(self.state):
            found += [os.path.relpath(os.path.join(top, name), self.state) for name in folders + files]
        return sorted(found)

    def test_a_purge_after_ordinary_use_removes_both_folders_and_says_nothing(self):
        self.machine(ORDINARY_USE)
        self.assertEqual(self.postrm("purge"), "")
        self.assertFalse(os.path.exists(self.state))
        self.assertFalse(os.path.exists(self.lock))
        # A purge after another with nothing left to remove.
        self.assertEqual(self.postrm("purge"), "")

    def test_a_purge_keeps_only_unfinished_journals_and_names_just_them(self):
        cases = [  # files besides ordinary use, what stays, whether the journals' words are said
            ([UNFINISHED], [UNFINISHED], True),
            ([UNFINISHED, SET_ASIDE], [SET_ASIDE, UNFINISHED], True),
            (["notes.txt"], ["notes.txt"], False),
        ]
        for extra, kept, journals in cases:
            with self.subTest(extra=extra):
                self.machine(ORDINARY_USE + extra)
                said = self.postrm("purge")
                self.assertEqual(self.left(), sorted(kept))
                self.assertFalse(os.path.exists(self.lock))
                named = [line.strip() for line in said.splitlines() if line.startswith("  ")]
                self.assertEqual(sorted(named), sorted(os.path.join(self.state, name) for name in kept))
                self.assertEqual("journals of saves that never finished" in said, journals, said)
                self.assertEqual("files the package did not make" in said, not journals, said)
                self.assertNotIn("history", said)
                shutil.rmtree(self.state)

    def test_a_removal_without_purge_touches_nothing(self):
        self.machine(ORDINARY_USE + [UNFINISHED])
        before = self.left()
        for action in ("remove", "upgrade", "abort-install"):
            self.assertEqual(self.postrm(action), "")
            self.assertEqual(self.left(), before)
            self.assertTrue(os.path.exists(os.path.join(self.lock, "card_0000002A.lock")))


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    POSTRM, STATE, LOCK = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)

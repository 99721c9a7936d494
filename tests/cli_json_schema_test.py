#!/usr/bin/python3
"""Every command's JSON read against the documented schema
(cli/quillferflash-cli.schema.json) with Debian's python3-jsonschema: the
built quillferflash-cli run as a script runs it, on simulated cards in a
temporary folder and on real cards of a PCI bus laid out like sysfs there, on
its ways to success and to failure: list, read (a journal that waits), write
(written, unchanged, a read-back that fails, a file of the wrong size, a save
stopped by SIGTERM), verify (holds, differs), recover (finished, nothing
waiting, a journal never to be programmed), restore, history (all rows, a
card's, a card that does not answer), a card that does not answer and a
real card that the driver library refuses. The schema itself is checked to
refuse a field of the wrong type and a status it does not list.

Usage: cli_json_schema_test.py QUILLFERFLASH_CLI SCHEMA
"""

import copy
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import jsonschema

CLI = ""
SCHEMA = {}
IMAGE_SIZE = 0x8000


def image(seed):
    """An image whose bytes need the erase to set bits."""
    return bytes((a * 7 + seed + (a >> 8)) & 0xFF for a in range(IMAGE_SIZE))


def fake_pci_device(root, address, driver=None):
    """A device of a made-up PCI bus as sysfs lays it out (what libpci reads), with a regular file for its
    BAR 3 resource file; `driver` binds a kernel driver to it."""
    folder = os.path.join(root, "devices", address)
    os.makedirs(folder)
    for name, text in (("vendor", "0x1234\n"), ("device", "0x5678\n"), ("class", "0x078000\n")):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    start = 0xFE000000
    with open(os.path.join(folder, "resource"), "w") as f:
        for bar in range(7):
            used = bar == 3
            f.write("0x%016x 0x%016x 0x%016x\n" % (start if used else 0, start + 0xFFF if used else 0,
                                                   0x40200 if used else 0))
    config = bytearray(256)
    config[0:4] = bytes([0x34, 0x12, 0x78, 0x56])
    config[4] = 0x06  # memory space and bus master enabled
    config[0x1C:0x20] = start.to_bytes(4, "little")
    with open(os.path.join(folder, "config"), "wb") as f:
        f.write(config)
    with open(os.path.join(folder, "resource3"), "wb") as f:
        f.write(b"\xEE" * 0x1000)
    os.chmod(os.path.join(folder, "resource3"), 0o600)
    if driver:
        os.makedirs(os.path.join(root, "drivers", driver), exist_ok=True)
        os.symlink("../../drivers/" + driver, os.path.join(folder, "driver"))


class CommandJson(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qf-json-schema-test-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.sysfs = os.path.join(self.folder, "sysfs")
        fake_pci_device(self.sysfs, "0000:06:00.0", driver="vfio-pci")
        self.cards = [
            "sim,Good,0x2A,%s,untimed" % self.flash(0),
            "sim,Quiet,0x2B,%s,untimed,fail-identity" % self.flash(1),
            "sim,Worn,0x2C,%s,untimed,no-erase" % self.flash(2),
            "sim,Slow,0x2D,%s" % self.flash(3),
            "pci,0000:06:00.0",
        ]
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith(("NUVRAX_", "QUILLFERFLASH_", "XDG_")):
                del self.env[name]
        self.env.update({
            "NUVRAX_CARDS": ";".join(self.cards),
            "NUVRAX_SYSFS": self.sysfs,
            "QUILLFERFLASH_LOCK_DIR": self.folder,
            "QUILLFERFLASH_STATE_DIR": os.path.join(self.folder, "state", "quillferflash"),
            "XDG_STATE_HOME": os.path.join(self.folder, "state"),
            "LC_ALL": "C.UTF-8",
        })
        self.images = {}
        for seed in (3, 11):
            self.images[seed] = os.path.join(self.folder, "image-%d.bin" % seed)
            with open(self.images[seed], "wb") as f:
                f.write(image(seed))
        self.validator = jsonschema.Draft202012Validator(SCHEMA)
        self.seen = set()  # (command, status) pairs met

    def flash(self, card):
        return os.path.join(self.folder, "card%d.flash" % card)

    def cli(self, *args, expect):
        """Runs the command line with --json and returns its document, checked against the schema; its exit
        status must be `expect`."""
        run = subprocess.run([CLI, "--json", *args], env=self.env, capture_output=True, text=True, timeout=60)
        return self.checked(run.returncode, run.stdout, run.stderr, args, expect)

    def checked(self, code, out, err, args, expect):
        self.assertEqual(code, expect, "%s: %s%s" % (args, out, err))
        try:
            document = json.loads(out)
        except ValueError:
            self.fail("%s printed no JSON document: %r %r" % (args, out, err))
        errors = sorted(self.validator.iter_errors(document), key=str)
        self.assertEqual(errors, [], "%s: %s" % (args, out))
        self.assertEqual(document["formatVersion"], 1)
        self.assertEqual(document["exitCode"], expect)
        for result in document.get("results", []):
            self.seen.add((document["command"], result["status"]))
        return document

    def test_the_schema_refuses_a_field_of_the_wrong_type_and_a_status_it_does_not_list(self):
        document = self.cli("list", expect=0)
        self.assertTrue(self.validator.is_valid(document))
        wrong = copy.deepcopy(document)
        wrong["cards"][0]["deviceId"] = "002A"  # the history's type before formatVersion 1
        self.assertFalse(self.validator.is_valid(wrong))
        wrong = copy.deepcopy(document)
        wrong["cards"][0]["undocumented"] = True
        self.assertFalse(self.validator.is_valid(wrong))
        written = self.cli("--yes", "write", "0", self.images[3], expect=0)
        for field, value in (("status", "fine"), ("exitCode", "0"), ("erased", "yes"), ("firstAddress", 16),
                             ("differingBytes", -1), ("imageAfter", "ABC")):
            wrong = copy.deepcopy(written)
            wrong["results"][0][field] = value
            self.assertFalse(self.validator.is_valid(wrong), field)
        wrong = copy.deepcopy(written)
        del wrong["formatVersion"]
        self.assertFalse(self.validator.is_valid(wrong))

    def test_every_command_on_its_ways_to_success_and_to_failure(self):
        # list: every kind of card, and a list that is given an argument.
        listed = self.cli("list", expect=0)
        self.assertEqual([c["identity"] for c in listed["cards"]], [True, False, True, True, False])
        self.assertEqual(listed["cards"][0]["deviceId"], 0x2A)
        self.cli("list", "extra", expect=2)

        # write: written, unchanged, a read-back that fails (its journal stays), a wrong file, a card that
        # does not answer, a real card the library refuses.
        self.cli("--yes", "write", "0", self.images[3], expect=0)
        unchanged = self.cli("--yes", "write", "0", self.images[3], expect=0)
        self.assertEqual(unchanged["results"][0]["status"], "unchanged")
        failed = self.cli("--yes", "write", "2", self.images[3], expect=3)
        self.assertIn("firstAddress", failed["results"][0])
        short = os.path.join(self.folder, "short.bin")
        with open(short, "wb") as f:
            f.write(b"\0" * 100)
        self.cli("--yes", "write", "0", short, expect=4)
        self.cli("--yes", "write", "--sha256", "0" * 64, "0", self.images[3], expect=4)
        self.cli("write", "0", self.images[3], expect=2)
        self.cli("--yes", "write", "1", "4", self.images[3], expect=3)
        self.cli("--yes", "write", "9", self.images[3], expect=3)

        # read: a card, a card whose journal waits, a card that does not answer.
        out = os.path.join(self.folder, "out-{}.bin")
        waiting = self.cli("read", "0", "2", out, expect=0)
        self.assertNotIn("journalWaiting", waiting["results"][0])
        self.assertIn("journalWaiting", waiting["results"][1])
        self.cli("read", "1", out, expect=3)
        self.cli("read", "0", "-", expect=2)
        # list and verify name that journal too, with the command that finishes the save.
        listed_waiting = self.cli("list", expect=0)["cards"][2]["journalWaiting"]
        self.assertEqual(listed_waiting["command"], "quillferflash-cli recover 2")
        self.assertEqual(listed_waiting["lastTry"]["firstAddress"], failed["results"][0]["firstAddress"])
        self.assertIn("journalWaiting", self.cli("verify", "2", self.images[3], expect=1)["results"][0])

        # verify: holds, differs, a file that is missing.
        self.cli("verify", "0", self.images[3], expect=0)
        differs = self.cli("verify", "0", self.images[11], expect=1)
        self.assertRegex(differs["results"][0]["firstAddress"], "^0x[0-9A-F]{4}$")
        self.cli("verify", "0", os.path.join(self.folder, "missing.bin"), expect=4)

        # recover: nothing waits for card 0; card 2's journal, damaged, can never be programmed: a warning
        # beside card 0's result, then set aside. A card that does not answer, and no card named.
        state = self.env["QUILLFERFLASH_STATE_DIR"]
        journals = [name for name in os.listdir(state) if name.endswith(".journal")]
        self.assertEqual(len(journals), 1, journals)
        with open(os.path.join(state, journals[0]), "r+b") as f:
            f.truncate(20)
        warned = self.cli("--yes", "recover", "0", expect=0)
        self.assertTrue(warned.get("warnings"), warned)
        self.cli("recover", "--discard", "2", expect=0)
        self.cli("--yes", "recover", "1", expect=3)
        self.cli("recover", expect=2)

        # restore: the image card 0 held before its last save; a card without history.
        self.cli("--yes", "write", "0", self.images[11], expect=0)
        self.cli("--yes", "restore", "0", expect=0)
        self.cli("--yes", "restore", "1", expect=3)
        self.cli("--yes", "restore", "3", expect=2)

        # history: all, one card's, a card that does not answer, a time that is none.
        everything = self.cli("history", expect=0)
        self.assertTrue(everything["events"])
        self.assertTrue(all(isinstance(e["deviceId"], int) for e in everything["events"]))
        self.assertTrue(any("firstAddress" in e for e in everything["events"]), everything)
        self.cli("history", "0", expect=0)
        self.cli("history", "1", expect=3)

        # A save stopped by SIGTERM before its erase (the slow card reads its upper half first).
        running = subprocess.Popen([CLI, "--json", "--yes", "write", "3", self.images[3]], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)
        running.send_signal(signal.SIGTERM)
        out, err = running.communicate(timeout=60)
        stopped = self.checked(running.returncode, out, err, ("write", "3"), 128 + signal.SIGTERM)
        self.assertEqual(stopped["stoppedBy"], "SIGTERM")

        for pair in (("write", "ok"), ("write", "unchanged"), ("write", "card-error"), ("write", "stopped"),
                     ("read", "ok"), ("verify", "ok"), ("verify", "differs"), ("recover", "ok"),
                     ("restore", "ok")):
            self.assertIn(pair, self.seen)

    def test_a_file_that_cannot_be_written_is_a_file_error_of_its_card(self):
        blocked = os.path.join(self.folder, "not-a-folder")
        with open(blocked, "w") as f:
            f.write("a file")
        document = self.cli("read", "0", os.path.join(blocked, "out.bin"), expect=4)
        self.assertEqual(document["results"][0]["status"], "file-error")


if __name__ == "__main__":
    CLI = sys.argv[1]
    with open(sys.argv[2]) as schema_file:
        SCHEMA = json.load(schema_file)
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)

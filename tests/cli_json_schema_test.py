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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from fake_pci_tree import fake_pci_device  # noqa: E402

CLI = ""
SCHEMA = {}
IMAGE_SIZE = 0x8000


def image(seed):
    """An image whose bytes need the erase to set bits."""
    return bytes((a * 7 + seed + (a >> 8)) & 0xFF for a in range(IMAGE_SIZE))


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
        error = jsonschema.exceptions.best_match(self.validator.iter_errors(document))
        if error is not None:
            self.fail("%s: %s at %s in %s" % (args, error.message, "/".join(map(str, error.absolute_path)), out))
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


class RefusedCard(unittest.TestCase):
    """A real card that the driver library refuses: its result names it by its PCI address and says the
    library's reason, once, in the JSON a script reads and in the line a person reads; list says where it
    is and why."""

    # address, how the device is made up, words of the reason, words of what to do.
    CASES = [
        ("0000:01:00.0", {"driver": "vfio-pci"}, "the kernel driver 'vfio-pci' owns it",
         "echo 0000:01:00.0 > /sys/bus/pci/drivers/vfio-pci/unbind"),
        ("0000:02:00.0", {"power_state": "D3hot"}, "it is in power state D3hot", "echo on > "),
        ("0000:03:00.0", {"command": 0x04}, "the device is not enabled", "echo 1 > "),
        ("0000:04:00.0", {"symlink": True}, "resource3 is a symbolic link, not the kernel's resource file",
         "nothing was written to it"),
        ("0000:05:00.0", {"unreadable": True}, "resource3 (Permission denied)", "udev rule"),
        ("0000:09:00.0", None, "there is no PCI device at this address", "lspci -D"),
    ]

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qf-refused-card-test-")
        self.addCleanup(shutil.rmtree, self.folder)
        sysfs = os.path.join(self.folder, "sysfs")
        os.makedirs(os.path.join(sysfs, "devices"))
        for address, made, _, _ in self.CASES:
            if made is None:
                continue
            made = dict(made)
            symlink = made.pop("symlink", False)
            unreadable = made.pop("unreadable", False)
            folder = fake_pci_device(sysfs, address, **made)
            resource = os.path.join(folder, "resource3")
            if symlink:
                os.rename(resource, os.path.join(self.folder, "elsewhere.file"))
                os.symlink(os.path.join(self.folder, "elsewhere.file"), resource)
            if unreadable:
                os.chmod(resource, 0o400)
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith(("NUVRAX_", "QUILLFERFLASH_", "XDG_")):
                del self.env[name]
        self.env.update({
            "NUVRAX_CARDS": ";".join("pci," + address for address, _, _, _ in self.CASES),
            "NUVRAX_SYSFS": sysfs,
            "QUILLFERFLASH_LOCK_DIR": self.folder,
            "QUILLFERFLASH_STATE_DIR": os.path.join(self.folder, "state"),
            "XDG_STATE_HOME": self.folder,
            "LC_ALL": "C.UTF-8",
        })
        self.validator = jsonschema.Draft202012Validator(SCHEMA)

    def run_cli(self, *args):
        """The command line as a user without rights to another's files: root without the capabilities
        that pass over file permissions, so that a resource file of mode 0400 cannot be opened for writing."""
        argv = [CLI, *args]
        if os.geteuid() == 0:
            argv = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"] + argv
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60)

    def test_each_reason_is_in_the_refused_cards_result_once_and_list_says_where_and_why(self):
        for number, (address, _, says, fix) in enumerate(self.CASES):
            with self.subTest(address=address):
                run = self.run_cli("--json", "read", str(number), os.path.join(self.folder, "out.bin"))
                self.assertEqual(run.returncode, 3, run.stderr)
                document = json.loads(run.stdout)
                self.assertTrue(self.validator.is_valid(document), run.stdout)
                result = document["results"][0]
                self.assertEqual(result["entry"], address)
                self.assertEqual(result["status"], "card-error")
                self.assertIn(says, result["message"])
                self.assertIn(fix, result["message"])
                self.assertTrue(result["message"].endswith("; nothing was read"), result["message"])
                self.assertNotIn("card %s: " % address, result["message"], "the entry names the card")
                # Said in the result only: not in a "nuvrax:" line too, and of no other card.
                self.assertNotIn(says, run.stderr)

                run = self.run_cli("read", str(number), os.path.join(self.folder, "out.bin"))
                self.assertEqual(run.returncode, 3, run.stderr)
                self.assertEqual(run.stderr.count(says), 1, run.stderr)
                self.assertIn("card %d (%s): the card's identity query fails: " % (number, address),
                              run.stderr)

        run = self.run_cli("--json", "list")
        document = json.loads(run.stdout)
        self.assertTrue(self.validator.is_valid(document), run.stdout)
        for card, (address, _, says, fix) in zip(document["cards"], self.CASES):
            self.assertEqual(card["entry"], "Error Getting Data [????]", "the list shows it as the window does")
            self.assertEqual(card["slot"], address)
            self.assertIn(says, card["reason"])
            self.assertNotIn(says, run.stderr)
        run = self.run_cli("list")
        for address, _, says, _ in self.CASES:
            self.assertEqual(run.stdout.count(says), 1, run.stdout)
            self.assertIn("(at %s, identity query fails: " % address, run.stdout)
            self.assertNotIn(says, run.stderr)

    def test_a_card_not_named_keeps_its_line_on_standard_error_once(self):
        self.env["NUVRAX_CARDS"] += ";sim,Good,0x2A,%s,untimed" % os.path.join(self.folder, "good.flash")
        good = str(len(self.CASES))
        run = self.run_cli("read", good, os.path.join(self.folder, "out.bin"))
        self.assertEqual(run.returncode, 0, run.stderr)
        for address, _, says, _ in self.CASES:
            lines = [line for line in run.stderr.splitlines()
                     if line.startswith("nuvrax: card %s: " % address) and says in line]
            self.assertEqual(len(lines), 1, run.stderr)


if __name__ == "__main__":
    CLI = sys.argv[1]
    with open(sys.argv[2]) as schema_file:
        SCHEMA = json.load(schema_file)
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)

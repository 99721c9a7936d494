#!/usr/bin/env python3
"""The Ansible play deploy/ansible/write-cards.yml, run by ansible-playbook
(Debian's ansible-core) against this machine under two inventory names, each
with its own simulated cards, lock folder and state folder, as two machines
would have:

  bench-good    two cards that take the image;
  bench-faulty  one card that takes it and one whose flash is never erased
                (no-erase), so its read-back fails;
  bench-odd     a card named like options ("-D x"), and one with a bit of its
                upper half stuck at one, so that its read-back fails and its
                journal stays though it holds the image; the test damages that
                journal, so that every later write refuses the card. In the
                first test the host's card list names an option ("--force").

It checks the play's recap (only the hosts with a failed card failed), the
report of each card, what the cards' flash files hold afterwards, that every
item of a host's card list is a card (one that reads as an option too), and
that a play started while the host lock is held (a write still running) fails
that host and touches no card; that the play run again changes nothing, and a
write refused before its erase is not a change; that check mode only reads
and says what the write would do to each card (a journal that waits for a
card is finished first, or makes the write fail), and that the history play
gathers every host's cards into one file. The module's own checks: its
documentation as ansible-doc reads it against the options it takes, the
image needed only outside check mode, the old option name still taken, and
its failure message, which carries the command line's reason to the
controller (for a real card of a made-up PCI bus that the driver library
refuses, where it is and why).
Everything lives in a temporary folder that is removed at the end.

Usage: ansible_play_test.py QUILLFERFLASH_CLI PLAYBOOK
"""

import ast
import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from fake_pci_tree import fake_pci_device  # noqa: E402

CLI = ""
PLAYBOOK = ""
IMAGE_SIZE = 0x8000

HOSTS = {
    # inventory name: (card entries without the flash file: NAME,DEVICE-ID,FLAGS), cards to write
    "bench-good": ([("good-a", "Good A,0x2A,untimed"), ("good-b", "Good B,0x2B,untimed")], [0, "Good B[002B]"]),
    "bench-faulty": ([("fine", "Fine,0x3A,untimed"), ("stuck", "Stuck,0x3B,untimed,no-erase")], [0, 1]),
    "bench-odd": ([("dash", "-D x,0x4A,untimed"), ("worn", "Worn,0x4B,untimed,stuck=0x9000:0x01")],
                  ["-D x[004A]", 1]),
}


def image(seed):
    """An image whose bytes need the erase to set bits."""
    return bytes((a * 7 + seed + (a >> 8)) & 0xFF for a in range(IMAGE_SIZE))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class AnsiblePlay(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qf-ansible-test-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.flash = {}  # card key -> flash file
        self.env = {}  # inventory name -> the write's environment
        for host, (cards, _) in HOSTS.items():
            base = os.path.join(self.folder, host)
            for sub in ("cards", "lock", "state"):
                os.makedirs(os.path.join(base, sub))
            entries = []
            for key, entry in cards:
                self.flash[key] = os.path.join(base, "cards", key + ".flash")
                name, device, *flags = entry.split(",")
                entries.append(",".join(["sim", name, device, self.flash[key], *flags]))
            self.env[host] = {
                "NUVRAX_CARDS": ";".join(entries),
                "QUILLFERFLASH_LOCK_DIR": os.path.join(base, "lock"),
                "XDG_STATE_HOME": os.path.join(base, "state"),
                "QUILLFERFLASH_STATE_DIR": os.path.join(base, "state", "quillferflash"),
                "LC_ALL": "C.UTF-8",
            }
            # The first use of a simulated card makes its flash file.
            listed = subprocess.run([CLI, "list"], env=self.env[host], capture_output=True, text=True)
            self.assertEqual(listed.returncode, 0, listed.stderr)
        self.before = {key: read(path) for key, path in self.flash.items()}

        self.images = {}
        for seed in (3, 11):
            self.images[seed] = os.path.join(self.folder, "firmware-%d.bin" % seed)
            with open(self.images[seed], "wb") as f:
                f.write(image(seed))

        self.inventory = os.path.join(self.folder, "inventory.yml")
        self.write_inventory()

        # Ansible keeps its temporary files and settings in the folder too, and
        # reads no configuration of this machine or this user.
        home = os.path.join(self.folder, "home")
        os.makedirs(home)
        config = os.path.join(self.folder, "ansible.cfg")
        with open(config, "w") as f:
            f.write("[defaults]\n")
        self.ansible_env = {
            name: value
            for name, value in os.environ.items()
            if not name.startswith(("ANSIBLE_", "NUVRAX_", "QUILLFERFLASH_", "XDG_"))
        }
        self.ansible_env.update(
            {
                "HOME": home,
                "ANSIBLE_CONFIG": config,
                "ANSIBLE_HOME": os.path.join(home, ".ansible"),
                "ANSIBLE_LOCAL_TEMP": os.path.join(home, "tmp-local"),
                "ANSIBLE_REMOTE_TEMP": os.path.join(home, "tmp-remote"),
                "ANSIBLE_NOCOLOR": "1",
                "ANSIBLE_FORCE_COLOR": "0",
                "ANSIBLE_STDOUT_CALLBACK": "default",
                "ANSIBLE_RETRY_FILES_ENABLED": "0",
                "LC_ALL": "C.UTF-8",
            }
        )

    def write_inventory(self, cards=None):
        """The inventory of HOSTS; `cards` gives some hosts other card lists."""
        cards = cards or {}
        inventory = {
            "quillfer_cards": {
                "vars": {
                    "ansible_connection": "local",
                    "ansible_python_interpreter": "{{ ansible_playbook_python }}",
                    "quillferflash_cli": CLI,
                    "quillferflash_become": False,
                },
                "hosts": {
                    host: {
                        "quillferflash_cards": cards.get(host, to_write),
                        "quillferflash_environment": self.env[host],
                        "quillferflash_image_dir": os.path.join(self.folder, host, "images"),
                    }
                    for host, (_, to_write) in HOSTS.items()
                },
            }
        }
        with open(self.inventory, "w") as f:
            json.dump(inventory, f, indent=2)  # JSON is YAML

    def play(self, seed, *extra, playbook=None):
        run = subprocess.run(
            ["ansible-playbook", "-i", self.inventory, playbook or PLAYBOOK, "-e",
             "quillferflash_image=" + self.images[seed], *extra],
            env=self.ansible_env,
            cwd=self.folder,
            capture_output=True,
            text=True,
            timeout=120,
        )
        return run.returncode, run.stdout + run.stderr

    def recap(self, output):
        """ok and failed counts per host from the PLAY RECAP."""
        self.assertIn("PLAY RECAP", output, output)
        counts = {}
        for line in output.split("PLAY RECAP", 1)[1].splitlines():
            match = re.match(r"^(\S+)\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", line)
            if match:
                counts[match[1]] = {
                    "ok": int(match[2]),
                    "changed": int(match[3]),
                    "unreachable": int(match[4]),
                    "failed": int(match[5]),
                }
        return counts

    def card_lines(self, output, host):
        """The per-card report lines of one host: 'card N (ENTRY): STATUS: MESSAGE'."""
        return re.findall(r'^ok: \[%s\] => \(item=card \d+\) => \{\n\s+"msg": "(.*)"\n\}' % re.escape(host), output, re.M)

    def cards_said(self, output, host):
        """Each card line of one host as (entry, status, message)."""
        lines = self.card_lines(output, host)
        return [re.match(r"card \d+ \((.*?)\): ([a-z-]+): (.*)", line).groups() for line in lines]

    def fatal(self, output, host):
        """The results of the tasks that failed host, as the controller shows them."""
        return [json.loads(line) for line in
                re.findall(r"^fatal: \[%s\]: FAILED! => (\{.*\})$" % re.escape(host), output, re.M)]

    def journals(self, host):
        found = []
        for root, _, files in os.walk(self.env[host]["XDG_STATE_HOME"]):
            found += [os.path.join(root, f) for f in files if f.endswith(".journal")]
        return found

    def hold_host_lock(self, host):
        """Another process holding host's write lock, as a write still running would; closing its
        standard input lets it go."""
        path = os.path.join(self.env[host]["QUILLFERFLASH_LOCK_DIR"], "quillferflash-host-write.lock")
        holder = subprocess.Popen(
            [
                sys.executable,
                "-c",
                "import fcntl, sys\n"
                "f = open(sys.argv[1], 'a')\n"
                "fcntl.flock(f, fcntl.LOCK_EX)\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n",
                path,
            ],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.assertEqual(holder.stdout.readline().strip(), "held")
        # The lock really is held: a non-blocking attempt from here fails.
        with open(path, "a") as f:
            with self.assertRaises(BlockingIOError):
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return holder

    def release(self, holder):
        holder.stdin.close()
        holder.wait(timeout=10)
        holder.stdout.close()

    def library(self):
        return os.path.join(os.path.dirname(PLAYBOOK), "roles", "quillferflash_write", "library")

    def run_module(self, args, *extra):
        """The role's module run once on this machine by `ansible`: whether it failed, and its result."""
        run = subprocess.run(
            ["ansible", "localhost", "-M", self.library(), "-m", "quillferflash_write", "-a", json.dumps(args),
             *extra],
            env=self.ansible_env, cwd=self.folder, capture_output=True, text=True, timeout=120)
        # "localhost | SUCCESS => {...}" or "localhost | FAILED! => {...}"
        shown = re.match(r"localhost \| (SUCCESS|CHANGED|FAILED!) => (\{.*)", run.stdout, re.S)
        self.assertTrue(shown, run.stdout + run.stderr)
        return shown[1] == "FAILED!", json.loads(shown[2])

    def test_the_module_documents_what_it_takes_and_needs_the_image_only_to_write(self):
        # ansible-doc reads every option and return value whole, and the
        # options it shows are those the module takes.
        shown = subprocess.run(["ansible-doc", "--json", "-M", self.library(), "quillferflash_write"],
                               env=self.ansible_env, capture_output=True, text=True, timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        doc = json.loads(shown.stdout)["quillferflash_write"]
        with open(os.path.join(self.library(), "quillferflash_write.py")) as f:
            source = ast.parse(f.read())
        [taken] = [ast.literal_eval(node.value) for node in source.body
                  if isinstance(node, ast.Assign) and getattr(node.targets[0], "id", "") == "MODULE_OPTIONS"]
        options = doc["doc"]["options"]
        self.assertEqual(set(options), set(taken))
        for name, option in options.items():
            # A description written as an inline map split at a comma leaves
            # keys of its own, or no description.
            self.assertLessEqual(set(option), {"description", "type", "elements", "default", "required", "aliases"},
                                 name)
            description = option["description"]
            self.assertTrue(description and all(isinstance(line, str) and line for line in
                                                ([description] if isinstance(description, str) else description)),
                            name)
            for key, absent in (("type", None), ("elements", None), ("default", None), ("required", False),
                                ("aliases", [])):
                self.assertEqual(option.get(key, absent), taken[name].get(key, absent), (name, key))
        keywords = json.loads(subprocess.run(["ansible-doc", "-t", "keyword", "-l", "-j"], env=self.ansible_env,
                                             capture_output=True, text=True, timeout=60, check=True).stdout)
        self.assertEqual(set(options) & set(keywords), set(), "an option named like a task keyword")
        self.assertEqual(set(doc["return"]), {"msg", "rc", "stdout", "stderr", "cards", "would_change", "would_fail"})
        for name, value in doc["return"].items():
            self.assertLessEqual({"description", "returned", "type", "sample"}, set(value), name)
        self.assertIn("quillferflash_write:", doc["examples"])
        self.assertIn("check_mode: true", doc["examples"])

        # Check mode needs no image, and takes the environment under its old
        # name too: the cards are read from that environment's card list.
        lock = os.path.join(self.folder, "bench-good", "lock", "quillferflash-host-write.lock")
        args = {"cli": CLI, "cards": ["0", "Good B[002B]"], "sha256": hashlib.sha256(image(3)).hexdigest(),
                "host_lock": lock, "environment": self.env["bench-good"]}
        failed, checked = self.run_module(args, "--check")
        self.assertFalse(failed, checked)
        self.assertEqual(checked["would_change"], ["Good A[002A]", "Good B[002B]"], checked)
        # A card the host does not list: the read's own reason fails the task.
        failed, refused = self.run_module(dict(args, cards=["0", "Nope"]), "--check")
        self.assertTrue(failed, refused)
        self.assertRegex(refused["msg"], r'^quillferflash-cli read failed \(exit status \d\): .*no card "Nope"')
        # A write needs the image, says so, and touches no card.
        failed, unwritten = self.run_module(args)
        self.assertTrue(failed, unwritten)
        self.assertIn("image is required", unwritten["msg"])
        # A real card that the driver library refuses: the controller learns where it is and why.
        sysfs = os.path.join(self.folder, "sysfs")
        fake_pci_device(sysfs, "0000:06:00.0", driver="vfio-pci")
        environment = dict(self.env["bench-good"], NUVRAX_SYSFS=sysfs)
        environment["NUVRAX_CARDS"] += ";pci,0000:06:00.0"
        failed, refused = self.run_module(dict(args, cards=["2"], environment=environment, image=self.images[3]))
        self.assertTrue(failed, refused)
        self.assertEqual(refused["msg"],
                         "1 of 1 card(s) failed (quillferflash-cli exit status 3): card 2 (0000:06:00.0): card-error: "
                         "the card's identity query fails: the kernel driver 'vfio-pci' owns it; if the card is not "
                         "in use there, unbind it (as root: echo 0000:06:00.0 > "
                         "/sys/bus/pci/drivers/vfio-pci/unbind); nothing was written")
        self.assertNotIn("vfio-pci", refused["stderr"], "said once, in the card's result")
        for key in ("good-a", "good-b"):
            self.assertEqual(read(self.flash[key]), self.before[key], key)

    def test_good_host_passes_faulty_host_fails_and_a_held_host_is_not_touched(self):
        started = time.monotonic()
        # bench-odd's list names an option: it is a card (none is listed by
        # that name), so the write is refused and no card is touched; taken
        # for the option, it would have rewritten card 0.
        self.write_inventory({"bench-odd": ["0", "--force"]})
        reports = os.path.join(self.folder, "reports")
        code, output = self.play(3, "-e", "quillferflash_report_dir=" + reports)
        self.assertNotEqual(code, 0, output)
        recap = self.recap(output)
        self.assertEqual(set(recap), set(HOSTS), output)
        self.assertEqual(recap["bench-good"]["failed"], 0, output)
        self.assertEqual(recap["bench-faulty"]["failed"], 1, output)
        self.assertEqual(recap["bench-odd"]["failed"], 1, output)
        self.assertEqual(sum(counts["unreachable"] for counts in recap.values()), 0, output)

        # A readable line per card, from the JSON.
        good = self.card_lines(output, "bench-good")
        self.assertEqual(len(good), 2, output)
        self.assertTrue(good[0].startswith("card 0 (Good A[002A]): ok: written from "), good)
        self.assertTrue(good[1].startswith("card 1 (Good B[002B]): ok: written from "), good)
        faulty = self.card_lines(output, "bench-faulty")
        self.assertEqual(len(faulty), 2, output)
        self.assertTrue(faulty[0].startswith("card 0 (Fine[003A]): ok: written from "), faulty)
        self.assertTrue(faulty[1].startswith("card 1 (Stuck[003B]): card-error: "), faulty)
        self.assertIn("2 card(s) written from", output)
        self.assertRegex(output, r"fatal: \[bench-faulty\]: FAILED! => .*1 of 2 card\(s\) failed")
        self.assertRegex(output, r"fatal: \[bench-faulty\]: FAILED! => .*card 1 \(Stuck\[003B\]\): card-error")
        self.assertNotRegex(output, r"fatal: \[bench-good\]")

        # The reports saved on the controller are the command line's JSON; the
        # image was written from its copy on each host.
        first = image(3)
        reported = {}
        for host in HOSTS:
            with open(os.path.join(reports, host + ".json")) as f:
                reported[host] = json.load(f)
        for host in ("bench-good", "bench-faulty"):
            copy = reported[host]["results"][0]["file"]
            self.assertTrue(copy.startswith(os.path.join(self.folder, host, "images") + "/"), copy)
            self.assertTrue(copy.endswith("/firmware-3.bin"), copy)
            self.assertEqual(read(copy), first)
        self.assertEqual(reported["bench-good"]["exitCode"], 0)
        self.assertEqual(reported["bench-faulty"]["exitCode"], 3)
        self.assertEqual([r["status"] for r in reported["bench-faulty"]["results"]], ["ok", "card-error"])
        self.assertEqual(reported["bench-odd"]["exitCode"], 3)
        self.assertEqual(reported["bench-odd"]["results"], [])
        self.assertIn('no card "--force"', reported["bench-odd"]["error"])
        self.assertRegex(output, r'fatal: \[bench-odd\]: FAILED! => .*no card \\"--force\\"')
        # The module fails the host itself, once, and its message carries the
        # command line's reason word for word: the failed card's message, or
        # the error of a write refused as a whole.
        [faulty_failure] = self.fatal(output, "bench-faulty")
        self.assertEqual(faulty_failure["rc"], 3)
        self.assertEqual(faulty_failure["msg"],
                         "1 of 2 card(s) failed (quillferflash-cli exit status 3): card 1 (Stuck[003B]): card-error: "
                         + reported["bench-faulty"]["results"][1]["message"])
        [odd_failure] = self.fatal(output, "bench-odd")
        self.assertEqual(odd_failure["msg"],
                         "quillferflash-cli write failed (exit status 3): " + reported["bench-odd"]["error"])
        self.assertEqual(self.card_lines(output, "bench-odd"), [])
        for key in ("dash", "worn"):
            self.assertEqual(read(self.flash[key]), self.before[key], key)
        self.assertEqual(self.journals("bench-odd"), [])

        # Each good card holds the image below its upper half, which is as it was.
        for key in ("good-a", "good-b", "fine"):
            after = read(self.flash[key])
            self.assertEqual(after[:IMAGE_SIZE], first, key)
            self.assertEqual(after[IMAGE_SIZE:], self.before[key][IMAGE_SIZE:], key)
        # The card that is never erased holds what programming over its old
        # flash leaves (NOR programming only clears bits), its upper half is
        # written back over itself, and the save's journal is kept for a recover.
        stuck = read(self.flash["stuck"])
        self.assertEqual(stuck[:IMAGE_SIZE], bytes(a & b for a, b in zip(self.before["stuck"][:IMAGE_SIZE], first)))
        self.assertEqual(stuck[IMAGE_SIZE:], self.before["stuck"][IMAGE_SIZE:])
        self.assertNotEqual(stuck[:IMAGE_SIZE], first)
        self.assertEqual(len(self.journals("bench-faulty")), 1)
        self.assertEqual(self.journals("bench-good"), [])

        # A write still running on bench-good (its host lock held): the play
        # fails that host at once, says why, and no card is touched.
        written = {key: read(path) for key, path in self.flash.items()}
        holder = self.hold_host_lock("bench-good")
        try:
            code, output = self.play(11, "--limit", "bench-good")
        finally:
            self.release(holder)
        self.assertNotEqual(code, 0, output)
        recap = self.recap(output)
        self.assertEqual(recap, {"bench-good": recap["bench-good"]}, output)
        self.assertEqual(recap["bench-good"]["failed"], 1, output)
        self.assertRegex(output, r"fatal: \[bench-good\]: FAILED! => .*a write is still running on this host")
        [held] = self.fatal(output, "bench-good")
        self.assertEqual(held["rc"], 75)
        self.assertIn("quillferflash-host-write.lock", output)
        self.assertIn("touched no card", output)
        self.assertEqual(self.card_lines(output, "bench-good"), [], "no write ran, so no card reports")
        for key, path in self.flash.items():
            self.assertEqual(read(path), written[key], key)
        self.assertEqual(self.journals("bench-good"), [])

        # Once that write is over, the same play writes the host.
        code, output = self.play(11, "--limit", "bench-good")
        self.assertEqual(code, 0, output)
        self.assertEqual(self.recap(output)["bench-good"]["failed"], 0, output)
        for key in ("good-a", "good-b"):
            after = read(self.flash[key])
            self.assertEqual(after[:IMAGE_SIZE], image(11), key)
            self.assertEqual(after[IMAGE_SIZE:], self.before[key][IMAGE_SIZE:], key)
        print("three plays in %.1f s" % (time.monotonic() - started), file=sys.stderr)

    def test_a_second_play_changes_nothing_check_mode_writes_nothing_and_the_history_play_gathers_every_host(self):
        # A report folder, as the example inventory has: the report of each
        # run is saved, and saving it again is no change.
        reports = os.path.join(self.folder, "reports")
        hosts = ["--limit", "bench-good,bench-odd", "-e", "quillferflash_report_dir=" + reports]
        code, output = self.play(3, *hosts)
        self.assertNotEqual(code, 0, output)  # bench-odd's worn card
        recap = self.recap(output)
        self.assertEqual((recap["bench-good"]["failed"], recap["bench-odd"]["failed"]), (0, 1), output)
        self.assertGreaterEqual(recap["bench-good"]["changed"], 1, output)
        # A card named like options is written as any other.
        self.assertEqual([said[:2] for said in self.cards_said(output, "bench-odd")],
                         [("-D x[004A]", "ok"), ("Worn[004B]", "card-error")], output)
        for key in ("dash", "worn"):
            self.assertEqual(read(self.flash[key])[:IMAGE_SIZE], image(3), key)
        # The worn card's journal, kept for a recover, is damaged on disk: from
        # now on every write refuses that card before its erase.
        [worn_journal] = self.journals("bench-odd")
        damaged = bytearray(read(worn_journal))
        damaged[1000] ^= 0x5A
        with open(worn_journal, "wb") as f:
            f.write(damaged)
        untouched = ("good-a", "good-b", "dash", "worn")
        written = {key: read(self.flash[key]) for key in untouched}
        mtimes = {key: os.stat(self.flash[key]).st_mtime_ns for key in untouched}

        # The same image again: every card already holds it or is refused
        # before its erase; nothing is erased, and neither host has changed.
        # The refusal names the card's journal, which the write did not finish.
        code, output = self.play(3, *hosts, "--diff")
        self.assertNotEqual(code, 0, output)
        recap = self.recap(output)
        self.assertEqual({host: (recap[host]["changed"], recap[host]["failed"]) for host in recap},
                         {"bench-good": (0, 0), "bench-odd": (0, 1)}, output)
        self.assertEqual(self.card_lines(output, "bench-good")[0].split(": ")[1], "unchanged", output)
        self.assertIn("0 card(s) written from", output)
        said = self.cards_said(output, "bench-odd")
        self.assertEqual([card[:2] for card in said], [("-D x[004A]", "unchanged"), ("Worn[004B]", "card-error")],
                         output)
        self.assertIn(worn_journal + " cannot be used", said[1][2])
        [odd_failure] = self.fatal(output, "bench-odd")
        self.assertEqual(odd_failure["msg"], "1 of 2 card(s) failed (quillferflash-cli exit status 3): "
                                             "card 1 (Worn[004B]): card-error: " + said[1][2])
        # The reports of this run were saved over those of the first.
        with open(os.path.join(reports, "bench-good.json")) as f:
            self.assertEqual([r["status"] for r in json.load(f)["results"]], ["unchanged", "unchanged"])
        self.assertRegex(output, r"fatal: \[bench-odd\]: FAILED! => .*1 of 2 card\(s\) failed \(quillferflash-cli exit "
                                 r"status 3\): card 1 \(Worn\[004B\]\)")
        for key in untouched:
            self.assertEqual(os.stat(self.flash[key]).st_mtime_ns, mtimes[key], key)
        self.assertEqual(read(worn_journal), bytes(damaged))

        # Every host written with another image; bench-faulty's stuck card
        # keeps the journal of its failed save.
        code, output = self.play(11)
        self.assertNotEqual(code, 0, output)
        [stuck_journal] = self.journals("bench-faulty")
        untouched = tuple(self.flash)
        written = {key: read(self.flash[key]) for key in untouched}
        mtimes = {key: os.stat(self.flash[key]).st_mtime_ns for key in untouched}
        self.assertEqual(written["worn"][:IMAGE_SIZE], image(3))

        # Check mode with the first image: the cards are only read, and each
        # is said as the write would treat it. A card that a journal waits for
        # is never unchanged, even one that holds the image (the worn card):
        # the write finishes that save first, or refuses a journal that cannot
        # be used, and then the host fails as the write's would. The diff
        # shows each card's image hash before and after.
        code, output = self.play(3, "--check", "--diff")
        self.assertNotEqual(code, 0, output)
        recap = self.recap(output)
        self.assertEqual({host: recap[host]["failed"] for host in recap},
                         {"bench-good": 0, "bench-faulty": 0, "bench-odd": 1}, output)
        would = {  # host: each card's entry, status, and words of its message
            "bench-good": [("Good A[002A]", "would-change", "erase the card and program the image"),
                           ("Good B[002B]", "would-change", "erase the card and program the image")],
            "bench-faulty": [("Fine[003A]", "would-change", "erase the card and program the image"),
                             ("Stuck[003B]", "would-finish-journal",
                              "the journal %s of an earlier save" % stuck_journal)],
            "bench-odd": [("-D x[004A]", "would-change", "erase the card and program the image"),
                          ("Worn[004B]", "would-fail", "the journal %s of an earlier save waits for this card and "
                                                       "cannot be used (its checksum" % worn_journal)],
        }
        for host, cards in would.items():
            said = self.cards_said(output, host)
            self.assertEqual([card[:2] for card in said], [card[:2] for card in cards], output)
            for (_, _, words), (_, _, message) in zip(cards, said):
                self.assertIn(words, message)
        self.assertIn("2 card(s) would change: Good A[002A], Good B[002B]", output)
        self.assertIn("2 card(s) would change: Fine[003A], Stuck[003B]", output)
        self.assertRegex(output,
                         r"fatal: \[bench-odd\]: FAILED! => .*1 of 2 card\(s\) would fail: card 1 \(Worn\[004B\]\)")
        [odd_failure] = self.fatal(output, "bench-odd")
        self.assertEqual(odd_failure["msg"], "1 of 2 card(s) would fail: card 1 (Worn[004B]): would-fail: "
                                             + self.cards_said(output, "bench-odd")[1][2])
        first, second = (hashlib.sha256(image(seed)).hexdigest() for seed in (3, 11))
        self.assertIn("-card 0 (Good A[002A]): " + second, output)
        self.assertIn("+card 0 (Good A[002A]): " + first, output)
        for key in untouched:
            self.assertEqual(read(self.flash[key]), written[key], key)
            self.assertEqual(os.stat(self.flash[key]).st_mtime_ns, mtimes[key], key)
        self.assertEqual(self.journals("bench-faulty") + self.journals("bench-odd"), [stuck_journal, worn_journal])

        # Every host's history gathered into one file.
        history = os.path.join(self.folder, "history.json")
        code, output = self.play(11, "-e", "quillferflash_history_file=" + history,
                                 playbook=os.path.join(os.path.dirname(PLAYBOOK), "gather-history.yml"))
        self.assertEqual(code, 0, output)
        with open(history) as f:
            gathered = json.load(f)["hosts"]
        self.assertEqual(set(gathered), set(HOSTS))
        self.assertEqual(gathered["bench-good"]["cards"]["Good A[002A]"]["image"], second)
        self.assertEqual(gathered["bench-good"]["cards"]["Good B[002B]"]["image"], second)
        self.assertEqual(gathered["bench-faulty"]["cards"]["Fine[003A]"]["image"], second)
        self.assertEqual(gathered["bench-faulty"]["cards"]["Stuck[003B]"]["result"], "failed")
        self.assertEqual(gathered["bench-odd"]["cards"]["-D x[004A]"]["image"], second)
        events = [e["event"] for e in gathered["bench-good"]["events"] if e["cardName"] == "Good A"]
        self.assertEqual(events, ["save-started", "save-finished", "unchanged", "save-started", "save-finished"])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    CLI, PLAYBOOK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if shutil.which("ansible-playbook") is None:
        sys.exit("ansible-playbook not found: install Debian's ansible-core (tools/setup.sh does)")
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)

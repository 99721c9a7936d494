#!/usr/bin/python
"""Writes a flash image to a host's Quillfer cards with quillferflash-cli."""

DOCUMENTATION = r"""
module: quillferflash_write
short_description: Write a flash image to Quillfer cards, leaving cards that already hold it alone
description:
  - Runs C(quillferflash-cli --json write --sha256 HASH CARD... IMAGE) under a host-wide lock. A card that
    already holds the image is not erased (status C(unchanged)); the task is changed only when a card was written.
  - The task fails when a card failed, when the command line refused the write, or when another write holds the
    host lock; its C(msg) then names each failed card with the command line's reason.
  - In check mode the cards are only read, and the result names the cards that would change and the cards whose
    write would fail. A card for which the journal of an earlier, unfinished save waits is never taken as
    unchanged, since the write finishes that save first, or refuses the card when the journal cannot be used or
    another user wrote it. The task fails when a card cannot be read or its write would fail.
  - In diff mode each card's image SHA-256 before and after is shown.
options:
  cli:
    description: quillferflash-cli on the host.
    type: path
    default: /usr/bin/quillferflash-cli
  cards:
    description:
      - The cards, as numbers or entries of the host's card list (C(NAME[DEVICE-ID])).
      - Every item is a card, even one that begins with C(-).
    type: list
    elements: str
    required: true
  image:
    description:
      - The image file on the host.
      - Required unless in check mode, which only reads the cards and compares them with C(sha256).
    type: path
  sha256:
    description: The image's SHA-256. A file with another is refused, and no card is touched.
    type: str
    required: true
  force:
    description: Write cards that already hold the image too.
    type: bool
    default: false
  wait:
    description: Seconds to wait for a card that another program uses (C(quillferflash-cli --wait)).
    type: float
    default: 5
  cli_environment:
    description:
      - Variables added to quillferflash-cli's environment on the host, for example C(NUVRAX_CARDS),
        C(QUILLFERFLASH_LOCK_DIR) or C(XDG_STATE_HOME).
      - The old name C(environment) is kept as an alias; it reads like the task keyword, so prefer this one.
    type: dict
    default: {}
    aliases: [environment]
  host_lock:
    description:
      - The host-wide lock file held for the whole write (C(flock --nonblock)).
      - While another process holds it, nothing runs and the task fails at once.
    type: path
    required: true
  note:
    description: Text kept with each history row (C(quillferflash-cli --note)).
    type: str
  meta:
    description: KEY=VALUE pairs kept with each history row (C(quillferflash-cli --meta)).
    type: dict
    default: {}
"""

EXAMPLES = r"""
- name: Write an image to two cards, leaving a card that already holds it alone
  quillferflash_write:
    cards: [0, "Bench A[002A]"]
    image: /var/lib/quillferflash/images/aa12c22707404cba/firmware-2.3.bin
    sha256: aa12c22707404cbacd34ec599783a96e8b333430300bfe086ca5aacd0cd09d8c
    host_lock: /run/lock/quillferflash-host-write.lock
    note: work order 4711
    meta:
      operator: bench7

- name: Say what a write would do to each card, reading the cards only
  quillferflash_write:
    cards: [0, 1]
    sha256: aa12c22707404cbacd34ec599783a96e8b333430300bfe086ca5aacd0cd09d8c
    host_lock: /run/lock/quillferflash-host-write.lock
    cli_environment:
      NUVRAX_CARDS: "pci-ids,1234:5678"
  check_mode: true
  register: planned
"""

RETURN = r"""
msg:
  description: Why the task failed, with the command line's reason for each card that failed.
  returned: failure
  type: str
  sample: "1 of 2 card(s) failed (quillferflash-cli exit status 3): card 1 (Stuck[003B]): card-error: Saving flash
    to card failed: the card does not hold the image (Input/output error). 30208 bytes differ, the first at address
    0000. ..."
rc:
  description: quillferflash-cli's exit status; 75 when another write held the host lock and nothing ran.
  returned: when quillferflash-cli ran
  type: int
  sample: 0
stdout:
  description: quillferflash-cli's JSON document.
  returned: when quillferflash-cli ran
  type: str
  sample: '{"command": "write", "exitCode": 0, "results": [{"card": 0, "entry": "Good A[002A]", "status": "ok", ...}]}'
stderr:
  description: quillferflash-cli's standard error.
  returned: when quillferflash-cli ran
  type: str
  sample: ""
cards:
  description:
    - Each card's result as the command line gave it (C(card), C(entry), C(status), C(message), C(erased),
      C(imageBefore), C(imageAfter), ...).
    - In check mode the status of a card that was read is C(unchanged), C(would-change), C(would-finish-journal)
      or C(would-fail), and C(journalWaiting) names a journal that waits for the card; a card that could not be
      read keeps the read's status and message.
  returned: always
  type: list
  elements: dict
  sample:
    - card: 0
      entry: Good A[002A]
      status: ok
      message: written from /var/lib/quillferflash/images/aa12c22707404cba/firmware-2.3.bin and verified
      erased: true
      exitCode: 0
      differingBytes: 0
      file: /var/lib/quillferflash/images/aa12c22707404cba/firmware-2.3.bin
      imageBefore: a73c49bfb02b2a5986ccc54bb638cb9d1fa54d81794245aa682104ac303b0d6e
      imageAfter: aa12c22707404cbacd34ec599783a96e8b333430300bfe086ca5aacd0cd09d8c
would_change:
  description: The entries of the cards that a write would change.
  returned: in check mode
  type: list
  elements: str
  sample: ["Good A[002A]", "Good B[002B]"]
would_fail:
  description: The entries of the cards whose write would fail.
  returned: in check mode
  type: list
  elements: str
  sample: ["Worn[004B]"]
"""

import hashlib
import json
import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule

# The exit status of flock when another write holds the host lock; quillferflash-cli never returns it.
LOCK_HELD = 75


# The options as DOCUMENTATION describes them, written as a literal that a test can read without Ansible.
MODULE_OPTIONS = {
    "cli": {"type": "path", "default": "/usr/bin/quillferflash-cli"},
    "cards": {"type": "list", "elements": "str", "required": True},
    # Not needed in check mode, which only reads the cards: main() asks for it before a write.
    "image": {"type": "path"},
    "sha256": {"type": "str", "required": True},
    "force": {"type": "bool", "default": False},
    "wait": {"type": "float", "default": 5},
    # Not "environment", the task keyword, which reads as if it set the module's own environment; the old name
    # stays as an alias for the plays that use it.
    "cli_environment": {"type": "dict", "default": {}, "aliases": ["environment"]},
    "host_lock": {"type": "path", "required": True},
    "note": {"type": "str"},
    "meta": {"type": "dict", "default": {}},
}


def history_options(params):
    options = []
    if params["note"]:
        options += ["--note", params["note"]]
    for key, value in sorted(params["meta"].items()):
        options += ["--meta", "%s=%s" % (key, value)]
    return options


def parse(stdout):
    try:
        return json.loads(stdout)
    except ValueError:
        return {}


def card_text(result):
    return "card %s (%s)" % (result.get("card"), result.get("entry"))


def command(params, name, files):
    """quillferflash-cli's NAME with the module's cards and then `files`; "--" ends the options, so that every
    card is taken as a card, even one that begins with "-"."""
    return [name, "--"] + params["cards"] + files


def written(result):
    """Whether the write erased and programmed the card (written and verified, or failed after its erase, or
    a journal finished); a refusal before the erase, a card in use or quiet, or a stop leaves it as it was."""
    return result.get("erased") is True


def check_status(result, params):
    """What the write would do to a card that was read: (status, message)."""
    waiting = result.get("journalWaiting")
    if waiting:
        path = waiting.get("path")
        if waiting.get("problem"):
            return "would-fail", (
                "the journal %s of an earlier save waits for this card and cannot be used (%s): the write would "
                "refuse the card and write nothing; 'quillferflash-cli recover --discard %s' sets the journal aside"
                % (path, waiting["problem"], result.get("card")))
        if waiting.get("writtenBy"):
            return "would-fail", (
                "the journal %s of an earlier save waits for this card, written by another user, %s: the write "
                "would refuse the card and write nothing; 'quillferflash-cli recover --written-by USER %s' takes it "
                "over, 'recover --discard %s' sets it aside" % (path, waiting["writtenBy"], result.get("card"),
                                                                 result.get("card")))
        return "would-finish-journal", (
            "the journal %s of an earlier save that did not finish waits for this card: the write would erase the "
            "card, write back the upper half from the journal and program the image, or refuse when the card's "
            "upper half does not show that it is the journal's unit" % path)
    if result["imageBefore"] == params["sha256"] and not params["force"]:
        return "unchanged", "already holds the image; nothing would be written"
    return "would-change", "the write would erase the card and program the image"


def check(module, params, environ):
    """Reads every card and tells what the write would do to each: nothing to a card that holds the image, finish
    or refuse first for a card that an earlier save's journal waits for, and erase and program the others."""
    folder = tempfile.mkdtemp(prefix="quillferflash-check-")
    try:
        argv = [params["cli"], "--json", "--wait", str(params["wait"])]
        argv += command(params, "read", [os.path.join(folder, "card-{}.bin")])
        rc, stdout, stderr = module.run_command(argv, environ_update=environ)
        report = parse(stdout)
        cards = []
        for result in report.get("results", []):
            entry = {k: result.get(k) for k in ("card", "entry", "status", "message")}
            if result.get("status") == "ok":
                with open(result["file"], "rb") as f:
                    result["imageBefore"] = entry["imageBefore"] = hashlib.sha256(f.read()).hexdigest()
                entry["status"], entry["message"] = check_status(result, params)
                if entry["status"] != "would-fail":
                    entry["imageAfter"] = params["sha256"]
                if result.get("journalWaiting"):
                    entry["journalWaiting"] = result["journalWaiting"]
            cards.append(entry)
        return rc, stdout, stderr, cards
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def reason(report, stderr):
    """The command line's own words for a refusal: its JSON's error, else its standard error."""
    return report.get("error") or stderr.strip() or "no output"


def cards_text(cards):
    return "; ".join("%s: %s: %s" % (card_text(c), c.get("status"), c.get("message")) for c in cards)


def write_failure(rc, report, stderr, cards, host_lock):
    """Why the write fails the task, with the command line's reason for each failed card; None when every card
    holds the image."""
    if rc == LOCK_HELD:
        return ("a write is still running on this host: another write holds the host lock %s (another play, or an "
                "earlier run of this one); this play started no write and touched no card. Run it again once that "
                "write has finished." % host_lock)
    failed = [c for c in cards if c.get("status") not in ("ok", "unchanged")]
    if failed:
        return "%d of %d card(s) failed (quillferflash-cli exit status %d): %s" % (
            len(failed), len(cards), rc, cards_text(failed))
    if rc != 0 or not cards:
        return "quillferflash-cli write failed (exit status %d): %s" % (rc, reason(report, stderr))
    return None


def check_failure(rc, report, stderr, cards):
    """Why check mode fails the task, as the write would fail it: a card that could not be read, or a card whose
    write would fail; None when the write would succeed."""
    read = ("unchanged", "would-change", "would-finish-journal", "would-fail")
    unread = [c for c in cards if c.get("status") not in read]
    would_fail = [c for c in cards if c.get("status") == "would-fail"]
    said = []
    if unread:
        said.append("%d of %d card(s) could not be read (quillferflash-cli exit status %d): %s" % (
            len(unread), len(cards), rc, cards_text(unread)))
    if would_fail:
        said.append("%d of %d card(s) would fail: %s" % (len(would_fail), len(cards), cards_text(would_fail)))
    if not said and (rc != 0 or not cards):
        said.append("quillferflash-cli read failed (exit status %d): %s" % (rc, reason(report, stderr)))
    return ". ".join(said) or None


def main():
    module = AnsibleModule(
        argument_spec=MODULE_OPTIONS,
        supports_check_mode=True,
    )
    params = module.params
    params["sha256"] = params["sha256"].lower()
    environ = {str(k): str(v) for k, v in params["cli_environment"].items()}

    if module.check_mode:
        rc, stdout, stderr, cards = check(module, params, environ)
        would = [c["entry"] for c in cards if c.get("status") in ("would-change", "would-finish-journal")]
        fail = [c["entry"] for c in cards if c.get("status") == "would-fail"]
        result = dict(changed=bool(would), rc=rc, stdout=stdout, stderr=stderr, cards=cards, would_change=would,
                      would_fail=fail)
        failure = check_failure(rc, parse(stdout), stderr, cards)
    else:
        if not params["image"]:
            module.fail_json(msg="image is required to write the cards (only check mode goes without it); "
                                 "no card was touched")
        argv = ["flock", "--nonblock", "--conflict-exit-code", str(LOCK_HELD), "--", params["host_lock"],
                params["cli"], "--yes", "--json", "--wait", str(params["wait"]), "--sha256", params["sha256"]]
        argv += history_options(params)
        if params["force"]:
            argv.append("--force")
        argv += command(params, "write", [params["image"]])
        rc, stdout, stderr = module.run_command(argv, environ_update=environ)
        report = parse(stdout) if rc != LOCK_HELD else {}
        cards = report.get("results", [])
        # Changed: a card erased and programmed, whether it then held the image or failed its read-back (its
        # journal is kept), or finished from an earlier save's journal.
        changed = any(written(c) for c in cards)
        result = dict(changed=changed, rc=rc, stdout=stdout, stderr=stderr, cards=cards)
        failure = write_failure(rc, report, stderr, cards, params["host_lock"])

    if module._diff:
        shown = [c for c in result["cards"] if c.get("imageBefore") or c.get("imageAfter")]
        result["diff"] = {
            "before": "".join("%s: %s\n" % (card_text(c), c.get("imageBefore", "?")) for c in shown),
            "after": "".join("%s: %s\n" % (card_text(c), c.get("imageAfter", c.get("imageBefore", "?"))) for c in shown),
        }
    if failure:
        module.fail_json(msg=failure, **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()

#!/usr/bin/python
"""Writes a flash image to a host's Quillfer cards with quillferflash-cli."""

DOCUMENTATION = r"""
module: quillferflash_write
short_description: Write a flash image to Quillfer cards, leaving cards that already hold it alone
description:
  - Runs C(quillferflash-cli --json write --sha256 HASH CARD... IMAGE) under a host-wide lock. A card that
    already holds the image is not erased (status C(unchanged)); the task is changed only when a card was written.
  - In check mode the cards are only read, and the result names the cards that would change and the cards whose
    write would fail. A card for which the journal of an earlier, unfinished save waits is never taken as
    unchanged, since the write finishes that save first, or refuses the card when the journal cannot be used or
    another user wrote it.
  - In diff mode each card's image SHA-256 before and after is shown.
options:
  cli: {description: quillferflash-cli on the host, type: path, default: /usr/bin/quillferflash-cli}
  cards:
    description: the cards, as numbers or entries of the host's card list; every item is a card, even one that
      begins with "-"
    type: list
    elements: str
    required: true
  image: {description: the image file on the host (not needed in check mode), type: path, required: true}
  sha256: {description: the image's SHA-256; a file with another is refused and no card is touched, type: str, required: true}
  force: {description: write cards that already hold the image too, type: bool, default: false}
  wait: {description: seconds to wait for a card another program uses, type: float, default: 5}
  environment: {description: the write's environment on the host, type: dict, default: {}}
  host_lock: {description: the host-wide lock held for the whole write; while another holds it nothing runs, type: path, required: true}
  note: {description: text kept with each history row, type: str}
  meta: {description: KEY=VALUE pairs kept with each history row, type: dict, default: {}}
"""

RETURN = r"""
rc: {description: quillferflash-cli's exit status; 75 when another write held the host lock, type: int}
stdout: {description: quillferflash-cli's JSON, type: str}
cards:
  description: each card's result (card, entry, status, message, imageBefore, imageAfter; in check mode the status is
    unchanged, would-change, would-finish-journal or would-fail, and journalWaiting names a journal that waits for the
    card)
  type: list
would_change: {description: in check mode the entries of the cards that a write would change, type: list}
would_fail: {description: in check mode the entries of the cards whose write would fail, type: list}
"""

import hashlib
import json
import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule

# The exit status of flock when another write holds the host lock; quillferflash-cli never returns it.
LOCK_HELD = 75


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


def main():
    module = AnsibleModule(
        argument_spec=dict(
            cli=dict(type="path", default="/usr/bin/quillferflash-cli"),
            cards=dict(type="list", elements="str", required=True),
            image=dict(type="path", required=True),
            sha256=dict(type="str", required=True),
            force=dict(type="bool", default=False),
            wait=dict(type="float", default=5),
            environment=dict(type="dict", default={}),
            host_lock=dict(type="path", required=True),
            note=dict(type="str"),
            meta=dict(type="dict", default={}),
        ),
        supports_check_mode=True,
    )
    params = module.params
    params["sha256"] = params["sha256"].lower()
    environ = {str(k): str(v) for k, v in params["environment"].items()}

    if module.check_mode:
        rc, stdout, stderr, cards = check(module, params, environ)
        would = [c["entry"] for c in cards if c.get("status") in ("would-change", "would-finish-journal")]
        fail = [c["entry"] for c in cards if c.get("status") == "would-fail"]
        result = dict(changed=bool(would), rc=rc, stdout=stdout, stderr=stderr, cards=cards, would_change=would,
                      would_fail=fail)
    else:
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

    if module._diff:
        shown = [c for c in result["cards"] if c.get("imageBefore") or c.get("imageAfter")]
        result["diff"] = {
            "before": "".join("%s: %s\n" % (card_text(c), c.get("imageBefore", "?")) for c in shown),
            "after": "".join("%s: %s\n" % (card_text(c), c.get("imageAfter", c.get("imageBefore", "?"))) for c in shown),
        }
    module.exit_json(**result)


if __name__ == "__main__":
    main()

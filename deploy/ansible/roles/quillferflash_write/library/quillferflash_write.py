#!/usr/bin/python
"""Writes a flash image to a host's Quillfer cards with quillferflash-cli."""

DOCUMENTATION = r"""
module: quillferflash_write
short_description: Write a flash image to Quillfer cards, leaving cards that already hold it alone
description:
  - Runs C(quillferflash-cli --json write --sha256 HASH CARD... IMAGE) under a host-wide lock. A card that
    already holds the image is not erased (status C(unchanged)); the task is changed only when a card was written.
  - In check mode the cards are only read, and the result names the cards that would change.
  - In diff mode each card's image SHA-256 before and after is shown.
options:
  cli: {description: quillferflash-cli on the host, type: path, default: /usr/bin/quillferflash-cli}
  cards: {description: the cards, as numbers or entries of the host's card list, type: list, elements: str, required: true}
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
cards: {description: each card's result (card, entry, status, message, imageBefore, imageAfter), type: list}
would_change: {description: check mode, the entries of the cards that a write would change, type: list}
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


def check(module, params, environ):
    """Reads every card and tells which of them do not hold the image."""
    folder = tempfile.mkdtemp(prefix="quillferflash-check-")
    try:
        argv = [params["cli"], "--json", "--wait", str(params["wait"]), "read"] + params["cards"]
        argv.append(os.path.join(folder, "card-{}.bin"))
        rc, stdout, stderr = module.run_command(argv, environ_update=environ)
        report = parse(stdout)
        cards = []
        for result in report.get("results", []):
            entry = {k: result.get(k) for k in ("card", "entry", "status", "message")}
            if result.get("status") == "ok":
                with open(result["file"], "rb") as f:
                    entry["imageBefore"] = hashlib.sha256(f.read()).hexdigest()
                holds = entry["imageBefore"] == params["sha256"]
                entry["status"] = "unchanged" if holds and not params["force"] else "would-change"
                entry["imageAfter"] = params["sha256"]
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
        would = [c["entry"] for c in cards if c.get("status") == "would-change"]
        result = dict(changed=bool(would), rc=rc, stdout=stdout, stderr=stderr, cards=cards, would_change=would)
    else:
        argv = ["flock", "--nonblock", "--conflict-exit-code", str(LOCK_HELD), params["host_lock"],
                params["cli"], "--yes", "--json", "--wait", str(params["wait"]), "--sha256", params["sha256"]]
        argv += history_options(params)
        if params["force"]:
            argv.append("--force")
        argv += ["write"] + params["cards"] + [params["image"]]
        rc, stdout, stderr = module.run_command(argv, environ_update=environ)
        report = parse(stdout) if rc != LOCK_HELD else {}
        cards = report.get("results", [])
        # Changed: a card written, or one that failed after its erase (its journal is kept).
        changed = any(c.get("status") == "ok" or "journal" in c and c.get("status") != "unchanged" for c in cards)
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

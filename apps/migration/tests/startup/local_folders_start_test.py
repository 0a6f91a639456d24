"""The command driver's start and the Local Folders account it keeps: a fresh profile, one that
an older build made (with that build's capability record), and a second start that changes
nothing. Usage: local_folders_start_test.py DRIVER"""

import os
import sqlite3
import subprocess
import sys
import tempfile

# The fixed capability set of Local Folders, as the store writes it.
FIXED = (
    '{"mail":true,"mail_import":true,"mail_push":false,"server_threads":false,'
    '"server_search":false,"arbitrary_keywords":true,"keyword_limit":null,'
    '"max_message_size":null,"folder_hierarchy":true,"multi_folder_message":false,'
    '"move_within_account":false,"drafts_on_server":false,"sent_on_server":false,'
    '"vacation_response":false,"server_rules":false,"shared_mailboxes":false,"calendar":true,'
    '"calendar_ical_native":true,"freebusy":false,"scheduling":false,"tasks":false,'
    '"contacts":true,"directory_search":false,"oauth":false}'
)
# What an older build recorded: mail with folders, calendars and contacts only.
OLDER = (
    FIXED.replace('"mail_import":true', '"mail_import":false')
    .replace('"arbitrary_keywords":true', '"arbitrary_keywords":false')
    .replace('"calendar_ical_native":true', '"calendar_ical_native":false')
)


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def start(driver, profile):
    done = subprocess.run(
        [driver, "--profile", profile],
        input='{"id":1,"command":"accounts_list","args":{}}\n',
        capture_output=True,
        text=True,
        timeout=90,
    )
    if done.returncode != 0:
        fail("driver exit %d: %s" % (done.returncode, done.stderr))
    # Local Folders is never listed.
    if done.stdout.strip() != '{"id":1,"ok":[]}':
        fail("accounts_list answered " + done.stdout)


def local_accounts(profile):
    with sqlite3.connect(os.path.join(profile, "quillmere.db")) as db:
        return db.execute(
            "SELECT id,display_name,capabilities_json FROM accounts WHERE kind='local'"
        ).fetchall()


def dump(profile):
    with sqlite3.connect(os.path.join(profile, "quillmere.db")) as db:
        tables = [
            name
            for (name,) in db.execute(
                "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'"
                " AND name NOT LIKE 'messages_fts%' ORDER BY name"
            )
        ]
        return {t: db.execute("SELECT * FROM \"%s\" ORDER BY 1" % t).fetchall() for t in tables}


def main():
    driver = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        fresh = os.path.join(tmp, "fresh")
        start(driver, fresh)
        accounts = local_accounts(fresh)
        if len(accounts) != 1 or accounts[0][1] != "Local Folders" or accounts[0][2] != FIXED:
            fail("fresh profile holds %r" % accounts)

        older = os.path.join(tmp, "older")
        start(driver, older)
        with sqlite3.connect(os.path.join(older, "quillmere.db")) as db:
            db.execute("UPDATE accounts SET capabilities_json=? WHERE kind='local'", (OLDER,))
        start(driver, older)
        accounts = local_accounts(older)
        if len(accounts) != 1 or accounts[0][2] != FIXED:
            fail("older profile holds %r" % accounts)

        before = dump(older)
        start(driver, older)
        if dump(older) != before:
            fail("a second start changed the store")
    print("Local Folders kept with its capability set on a fresh and an older profile")


if __name__ == "__main__":
    main()

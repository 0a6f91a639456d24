"""A second IMAP client that keeps changing a keyword in a source mailbox while a run reads it.

Its session sets and clears the keyword on every message of the folders, over and over, so the
server tells every other session holding such a folder open about it with FETCH responses the
run did not ask for. stop() ends the churn and leaves the keyword cleared everywhere, so the
source ends as it began.
"""

import imaplib
import ssl
import threading

KEYWORD = "Churned"


class FlagChurn:
    def __init__(self, host, port, cafile, user, password, folders):
        self._args = (host, port, cafile, user, password)
        self._folders = list(folders)
        self._stop = threading.Event()
        self.rounds = 0
        self.error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _connect(self):
        host, port, cafile, user, password = self._args
        conn = imaplib.IMAP4_SSL(host, port, ssl_context=ssl.create_default_context(cafile=cafile))
        conn.login(user, password)
        return conn

    def _each_folder(self, conn, sign):
        for folder in self._folders:
            status, count = conn.select(folder)
            if status == "OK" and int(count[0]) > 0:
                conn.store("1:*", sign + "FLAGS.SILENT", "(%s)" % KEYWORD)

    def _run(self):
        try:
            conn = self._connect()
            while not self._stop.is_set():
                self._each_folder(conn, "+")
                self._stop.wait(0.2)
                self._each_folder(conn, "-")
                self.rounds += 1
                self._stop.wait(0.2)
            conn.logout()
        except Exception as error:  # reported by stop(); the run's own checks go on
            self.error = error

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=60)
        conn = self._connect()
        self._each_folder(conn, "-")
        conn.logout()
        return self.rounds

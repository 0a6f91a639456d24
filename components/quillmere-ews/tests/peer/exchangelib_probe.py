"""Reads the fixture's mailbox with Debian's exchangelib: GetFolder, FindItem, GetItem.

Usage: exchangelib_probe.py URL USER PASSWORD basic|ntlm. Prints one line per message
("subject<TAB>MIME bytes") and "ok" at the end. REQUESTS_CA_BUNDLE names the fixture's CA.
"""

import sys

# Loads OpenSSL's legacy provider, which the NTLM code needs for MD4.
import cryptography.hazmat.bindings.openssl.binding  # noqa: F401
from exchangelib import (BASIC, DELEGATE, NTLM, Account, Build, Configuration, Credentials,
                         Version)

url, user, password, scheme = sys.argv[1:5]
config = Configuration(service_endpoint=url, credentials=Credentials(user, password),
                       auth_type=BASIC if scheme == "basic" else NTLM,
                       version=Version(build=Build(15, 1, 2044, 4)))
account = Account("ann@example.test", config=config, autodiscover=False, access_type=DELEGATE)
inbox = account.inbox
assert inbox.name == "Inbox", inbox.name
count = 0
for item in inbox.all().order_by("datetime_received"):
    print("%s\t%d" % (item.subject, len(item.mime_content)))
    count += 1
assert count == 2, count
print("ok")

"""Reads the fixture's mailbox further with Debian's exchangelib: the folder tree, a listing in
pages of one, an item's MIME, one SyncFolderItems and one SyncFolderHierarchy round with their
states, and a per-item error.

Usage: exchangelib_mailbox.py URL USER PASSWORD. Prints one line per finding and "ok" at the end.
REQUESTS_CA_BUNDLE names the fixture's CA.
"""

import sys

import cryptography.hazmat.bindings.openssl.binding  # noqa: F401
from exchangelib import BASIC, DELEGATE, Account, Build, Configuration, Credentials, Version
from exchangelib.errors import ErrorItemNotFound
from exchangelib.folders import FolderCollection
from exchangelib.properties import ItemId

url, user, password = sys.argv[1:4]
config = Configuration(service_endpoint=url, credentials=Credentials(user, password),
                       auth_type=BASIC, version=Version(build=Build(15, 1, 2044, 4)))
account = Account("ann@example.test", config=config, autodiscover=False, access_type=DELEGATE)

root = account.msg_folder_root
tree = FolderCollection(account=account, folders=[root]).find_folders(depth="Deep")
names = sorted(f.name for f in tree)
print("folders\t%s" % ",".join(names))

listing = account.inbox.all().only("subject")
listing.page_size = 1
subjects = [i.subject for i in listing]
print("listing\t%s" % ",".join(sorted(subjects)))

item = account.inbox.get(id="AAMkAGI1-msg-1")
print("mime\t%d\t%s" % (len(item.mime_content), item.mime_content.split(b"\r\n")[2].decode()))

changes = [(kind, getattr(i, "id", None)) for kind, i in account.inbox.sync_items(only_fields=["subject"])]
print("sync\t%s\t%s" % (",".join(sorted("%s:%s" % c for c in changes)),
                         "state" if account.inbox.item_sync_state else "no state"))

hierarchy = [kind for kind, _ in account.root.sync_hierarchy()]
print("hierarchy\t%d\t%s" % (len(hierarchy), "state" if account.root.folder_sync_state else
                              "no state"))

fetched = list(account.fetch(ids=[ItemId(id="AAMkAGI1-gone"), ItemId(id="AAMkAGI1-msg-2")]))
print("fetch\t%s" % ",".join(type(f).__name__ if isinstance(f, Exception) else f.subject
                              for f in fetched))
assert isinstance(fetched[0], ErrorItemNotFound), fetched
print("ok")

"""Reads contacts and a task of the fixture's mailbox (seed pim.json) with Debian's exchangelib:
a contact written by this system's contact writer (the CreateItem it sends, as recorded by its
unit test), the seeded contact with every field, and the seeded recurring task.

Usage: exchangelib_pim.py URL USER PASSWORD CREATE-REQUEST. Prints one line per field and "ok"
at the end. REQUESTS_CA_BUNDLE names the fixture's CA.
"""

import base64
import os
import ssl
import sys
import urllib.request
import xml.etree.ElementTree as ET

import cryptography.hazmat.bindings.openssl.binding  # noqa: F401
from exchangelib import BASIC, DELEGATE, Account, Build, Configuration, Credentials, Version

url, user, password, request = sys.argv[1:5]
T = "{http://schemas.microsoft.com/exchange/services/2006/types}"

# The writer's CreateItem, posted as it is.
with open(request, "rb") as f:
    body = f.read()
post = urllib.request.Request(url, data=body, method="POST")
post.add_header("Content-Type", "text/xml; charset=utf-8")
post.add_header("Authorization",
                "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode())
tls = ssl.create_default_context(cafile=os.environ["REQUESTS_CA_BUNDLE"])
with urllib.request.urlopen(post, context=tls, timeout=30) as answer:
    written = ET.fromstring(answer.read()).find(".//%sItemId" % T).get("Id")

config = Configuration(service_endpoint=url, credentials=Credentials(user, password),
                       auth_type=BASIC, version=Version(build=Build(15, 1, 2044, 4)))
account = Account("ann@example.test", config=config, autodiscover=False, access_type=DELEGATE)


FIELDS = ("given_name", "middle_name", "surname", "generation", "complete_name", "nickname",
          "birthday", "business_homepage", "phone_numbers", "email_addresses")


def show(tag, contact):
    print("%s\tname\t%s|%s|%s|%s|%s" % (tag, contact.given_name, contact.middle_name,
                                        contact.surname, contact.generation,
                                        contact.complete_name.title if contact.complete_name
                                        else None))
    print("%s\tnickname\t%s" % (tag, contact.nickname))
    print("%s\tbirthday\t%s" % (tag, contact.birthday))
    print("%s\thomepage\t%s" % (tag, contact.business_homepage))
    print("%s\tphones\t%s" % (tag, ",".join("%s=%s" % (p.label, p.phone_number)
                                            for p in contact.phone_numbers or [])))
    print("%s\temails\t%s" % (tag, ",".join(e.email for e in contact.email_addresses or [])))


for tag, item_id in (("written", written), ("seeded", "AAMkAGI1-con-erin")):
    show(tag, account.contacts.all().only(*FIELDS).get(id=item_id))

task = account.tasks.all().only("recurrence").get(id="AAMkAGI1-task-weekly")
pattern, boundary = task.recurrence.pattern, task.recurrence.boundary
print("task\trecurrence\t%s\t%s\t%s\t%s" % (type(pattern).__name__, pattern.interval,
                                             ",".join(str(w) for w in pattern.weekdays),
                                             boundary.number))
print("ok")

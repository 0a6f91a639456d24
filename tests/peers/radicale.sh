#!/usr/bin/env bash
# Radicale 3 (CalDAV and CardDAV source): HTTPS on 127.0.0.1:19443, htpasswd users alice and bob,
# owner-only rights. alice gets a calendar "Werk" (events, one a weekly series in a zone with an
# EXDATE and an override, and VTODOs) and an address book "Contacten" (vCard 3.0, 4.0 and a
# multi-value TYPE card) the first time the DIR starts; then a second event calendar with a
# non-ASCII name, a VTODO-only collection "Taken" and a calendar "Groot" of GENERATED_EVENTS
# (default 3000) generated events. bob gets one calendar of his own.
set -euo pipefail
PEER_NAME=radicale
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

HTTPS_PORT=19443
PY=/usr/bin/python3
RADICALE_USERS=("alice:alice-pass" "bob:bob-pass")

peer_start() {
  peer_ensure_packages python3 python3-radicale openssl curl
  peer_running "$W/run/radicale.pid" && peer_die "already running for $W"
  peer_require_free_ports "$HTTPS_PORT"
  peer_make_tls
  chgrp mail "$W/tls/server.key"
  mkdir -p "$W/dav/collections"
  chown -R mail:mail "$W/dav"
  local u
  : >"$W/etc/dav.htpasswd.tmp"
  for u in "${RADICALE_USERS[@]}"; do
    echo "${u%%:*}:$(openssl passwd -apr1 "${u#*:}")" >>"$W/etc/dav.htpasswd.tmp"
  done
  mv "$W/etc/dav.htpasswd.tmp" "$W/etc/dav.htpasswd"
  chgrp mail "$W/etc/dav.htpasswd"
  chmod 640 "$W/etc/dav.htpasswd"
  cat >"$W/etc/radicale.conf" <<EOF
[server]
hosts = 127.0.0.1:$HTTPS_PORT
ssl = True
certificate = $W/tls/server.pem
key = $W/tls/server.key

[auth]
type = htpasswd
htpasswd_filename = $W/etc/dav.htpasswd
htpasswd_encryption = md5
delay = 0.2

[rights]
type = owner_only

[storage]
filesystem_folder = $W/dav/collections

[web]
type = none

[logging]
# One line per request: the tests count the requests a listing sends.
level = info
mask_passwords = True
EOF
  peer_started=1
  # Throw-away data: without a flush to disk per stored file, the first reading of the generated
  # calendar takes seconds instead of a minute.
  setpriv --reuid=mail --regid=mail --init-groups \
    "$PY" -I -B -c 'import os, runpy; os.fsync = lambda fd: None; runpy.run_module("radicale", run_name="__main__", alter_sys=True)' \
    --config "$W/etc/radicale.conf" \
    </dev/null >>"$W/log/radicale.log" 2>&1 &
  echo $! >"$W/run/radicale.pid"
  peer_wait 20 radicale_answers || peer_die "Radicale does not answer: $(tail -n 5 "$W/log/radicale.log")"
  [ -e "$W/dav/seeded" ] || { radicale_seed && touch "$W/dav/seeded"; }
  [ -e "$W/dav/seeded-calendars" ] || { radicale_seed_calendars && touch "$W/dav/seeded-calendars"; }
  peer_write_env "PID_FILE=$W/run/radicale.pid" "HTTPS_PORT=$HTTPS_PORT" \
    "BASE_URL=https://127.0.0.1:$HTTPS_PORT" \
    "CALENDAR_URL=https://127.0.0.1:$HTTPS_PORT/alice/calendar/" \
    "PRIVATE_CALENDAR_URL=https://127.0.0.1:$HTTPS_PORT/alice/priv%C3%A9/" \
    "TASKS_URL=https://127.0.0.1:$HTTPS_PORT/alice/taken/" \
    "LARGE_CALENDAR_URL=https://127.0.0.1:$HTTPS_PORT/alice/groot/" \
    "BOB_CALENDAR_URL=https://127.0.0.1:$HTTPS_PORT/bob/calendar/" \
    "CONTACTS_URL=https://127.0.0.1:$HTTPS_PORT/alice/contacts/" \
    "LOG_FILE=$W/log/radicale.log"
}

dav() {
  curl -sS --fail --cacert "$W/tls/ca.pem" -u alice:alice-pass -o /dev/null "$@"
}

radicale_answers() {
  peer_running "$W/run/radicale.pid" || return 1
  curl -sS --cacert "$W/tls/ca.pem" -u alice:alice-pass -X PROPFIND -H 'Depth: 0' \
    -o /dev/null -w '%{http_code}' "https://127.0.0.1:$HTTPS_PORT/alice/" | grep -q 207
}

radicale_seed() {
  local base=https://127.0.0.1:$HTTPS_PORT/alice
  dav -X MKCALENDAR -H 'Content-Type: application/xml' "$base/calendar/" --data-binary \
'<?xml version="1.0"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop><D:displayname>Werk</D:displayname><C:supported-calendar-component-set><C:comp name="VEVENT"/><C:comp name="VTODO"/></C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>'
  dav -X MKCOL -H 'Content-Type: application/xml' "$base/contacts/" --data-binary \
'<?xml version="1.0"?><D:mkcol xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav"><D:set><D:prop><D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype><D:displayname>Contacten</D:displayname></D:prop></D:set></D:mkcol>'
  crlf <<'EOF' | dav -X PUT -H 'Content-Type: text/calendar' --data-binary @- "$base/calendar/overleg.ics"
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Quillmere tests//seed//NL
BEGIN:VEVENT
UID:overleg-2024@example.test
DTSTAMP:20240101T090000Z
DTSTART:20240506T090000Z
DTEND:20240506T100000Z
SUMMARY:Overleg
END:VEVENT
END:VCALENDAR
EOF
  crlf <<'EOF' | dav -X PUT -H 'Content-Type: text/calendar' --data-binary @- "$base/calendar/offerte.ics"
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Quillmere tests//seed//NL
BEGIN:VTODO
UID:offerte-todo@example.test
DTSTAMP:20240101T090000Z
DUE:20240520T170000Z
SUMMARY:Offerte sturen
STATUS:NEEDS-ACTION
PRIORITY:1
END:VTODO
END:VCALENDAR
EOF
  crlf <<'EOF' | dav -X PUT -H 'Content-Type: text/calendar' --data-binary @- "$base/calendar/factuur.ics"
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Quillmere tests//seed//NL
BEGIN:VTODO
UID:factuur-todo@example.test
DTSTAMP:20240101T090000Z
SUMMARY:Factuur betalen
STATUS:COMPLETED
COMPLETED:20240102T120000Z
PERCENT-COMPLETE:100
END:VTODO
END:VCALENDAR
EOF
  crlf <<'EOF' | dav -X PUT -H 'Content-Type: text/vcard' --data-binary @- "$base/contacts/jan.vcf"
BEGIN:VCARD
VERSION:3.0
UID:jan-30@example.test
FN:Jan de Vries
N:de Vries;Jan;;;
EMAIL;TYPE=INTERNET:jan@example.test
TEL;TYPE=CELL:+31 6 12345678
END:VCARD
EOF
  crlf <<'EOF' | dav -X PUT -H 'Content-Type: text/vcard' --data-binary @- "$base/contacts/anna.vcf"
BEGIN:VCARD
VERSION:4.0
UID:anna-40@example.test
FN:Anna Jansen
N:Jansen;Anna;;;
EMAIL:anna@example.test
END:VCARD
EOF
  crlf <<'EOF' | dav -X PUT -H 'Content-Type: text/vcard' --data-binary @- "$base/contacts/piet.vcf"
BEGIN:VCARD
VERSION:3.0
UID:piet-types@example.test
FN:Piet Bakker
N:Bakker;Piet;;;
TEL;TYPE=WORK,VOICE:+31 20 1234567
EMAIL;TYPE=INTERNET,WORK:piet@example.test
END:VCARD
EOF
}

crlf() { sed 's/$/\r/'; }

mkcalendar() {  # USER URL DISPLAYNAME COMPONENTS...
  local user=$1 url=$2 name=$3 comps="" c
  shift 3
  for c in "$@"; do comps+="<C:comp name=\"$c\"/>"; done
  curl -sS --fail --cacert "$W/tls/ca.pem" -u "$user:$user-pass" -o /dev/null -X MKCALENDAR \
    -H 'Content-Type: application/xml; charset=utf-8' "$url" --data-binary \
"<?xml version=\"1.0\" encoding=\"utf-8\"?><C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop><D:displayname>$name</D:displayname><C:supported-calendar-component-set>$comps</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>"
}

# GENERATED_EVENTS one-hour events, one resource each, eight a day from 2024-01-01 08:00 UTC,
# written straight into the storage folder as Radicale keeps a collection (an upload through
# HTTP takes minutes: one synced file per item).
generated_calendar() {  # DIR
  "$PY" -I -B - "$1" "${GENERATED_EVENTS:-3000}" <<'PYEOF'
import datetime, json, os, sys
folder, n = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
start = datetime.datetime(2024, 1, 1, 8, 0, 0)
for i in range(n):
    t = start + datetime.timedelta(days=i // 8, hours=i % 8)
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quillmere tests//generated//NL",
             "BEGIN:VEVENT", "UID:generated-%05d@example.test" % i, "DTSTAMP:20240101T000000Z",
             "DTSTART:" + t.strftime("%Y%m%dT%H%M%SZ"),
             "DTEND:" + (t + datetime.timedelta(hours=1)).strftime("%Y%m%dT%H%M%SZ"),
             "SUMMARY:Afspraak %d" % i, "DESCRIPTION:Gegenereerde afspraak nummer %d." % i,
             "END:VEVENT", "END:VCALENDAR"]
    with open(os.path.join(folder, "generated-%05d.ics" % i), "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")
with open(os.path.join(folder, ".Radicale.props"), "w") as f:
    json.dump({"tag": "VCALENDAR", "D:displayname": "Groot",
               "C:supported-calendar-component-set": "VEVENT"}, f)
PYEOF
}

radicale_seed_calendars() {
  local base=https://127.0.0.1:$HTTPS_PORT/alice
  crlf <<'EOF' | dav -X PUT -H 'Content-Type: text/calendar' --data-binary @- "$base/calendar/weekstart.ics"
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Quillmere tests//seed//NL
BEGIN:VTIMEZONE
TZID:Europe/Amsterdam
BEGIN:DAYLIGHT
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
TZNAME:CEST
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU
END:DAYLIGHT
BEGIN:STANDARD
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
TZNAME:CET
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
UID:weekstart-2024@example.test
DTSTAMP:20240101T090000Z
DTSTART;TZID=Europe/Amsterdam:20240108T093000
DTEND;TZID=Europe/Amsterdam:20240108T100000
RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=10
EXDATE;TZID=Europe/Amsterdam:20240115T093000
SUMMARY:Weekstart
END:VEVENT
BEGIN:VEVENT
UID:weekstart-2024@example.test
DTSTAMP:20240101T090000Z
RECURRENCE-ID;TZID=Europe/Amsterdam:20240122T093000
DTSTART;TZID=Europe/Amsterdam:20240122T110000
DTEND;TZID=Europe/Amsterdam:20240122T113000
SUMMARY:Weekstart (later)
END:VEVENT
END:VCALENDAR
EOF
  mkcalendar alice "$base/priv%C3%A9/" 'Privé – Übersicht' VEVENT
  crlf <<'EOF' | dav -X PUT -H 'Content-Type: text/calendar' --data-binary @- "$base/priv%C3%A9/verjaardag.ics"
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Quillmere tests//seed//NL
BEGIN:VEVENT
UID:verjaardag@example.test
DTSTAMP:20240101T090000Z
DTSTART;VALUE=DATE:20240312
DTEND;VALUE=DATE:20240313
RRULE:FREQ=YEARLY
SUMMARY:Verjaardag Anna
END:VEVENT
END:VCALENDAR
EOF
  mkcalendar alice "$base/taken/" Taken VTODO
  crlf <<'EOF' | dav -X PUT -H 'Content-Type: text/calendar' --data-binary @- "$base/taken/bellen.ics"
BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Quillmere tests//seed//NL
BEGIN:VTODO
UID:bellen-todo@example.test
DTSTAMP:20240101T090000Z
SUMMARY:Bellen
END:VTODO
END:VCALENDAR
EOF
  generated_calendar "$W/dav/collections/collection-root/alice/groot"
  chown -R mail:mail "$W/dav/collections/collection-root/alice/groot"
  # Radicale reads (and caches) every item once, here rather than in the first test.
  dav -X PROPFIND -H 'Depth: 1' "$base/" --data-binary \
'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getetag/></D:prop></D:propfind>'
  mkcalendar bob "https://127.0.0.1:$HTTPS_PORT/bob/calendar/" Bob VEVENT
}

peer_stop() {
  peer_stop_pid "$W/run/radicale.pid" "$W/etc/radicale.conf"
  peer_wait_ports_closed "$HTTPS_PORT"
}

peer_main "$@"

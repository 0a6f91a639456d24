#!/usr/bin/env bash
# Radicale 3 (CalDAV and CardDAV source): HTTPS on 127.0.0.1:19443, htpasswd users alice and bob,
# owner-only rights. alice gets a calendar "Werk" (events and VTODOs) and an address book
# "Contacten" (vCard 3.0, 4.0 and a multi-value TYPE card) the first time the DIR starts.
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
mask_passwords = True
EOF
  peer_started=1
  setpriv --reuid=mail --regid=mail --init-groups \
    "$PY" -I -m radicale --config "$W/etc/radicale.conf" \
    </dev/null >>"$W/log/radicale.log" 2>&1 &
  echo $! >"$W/run/radicale.pid"
  peer_wait 20 radicale_answers || peer_die "Radicale does not answer: $(tail -n 5 "$W/log/radicale.log")"
  [ -e "$W/dav/seeded" ] || { radicale_seed && touch "$W/dav/seeded"; }
  peer_write_env "PID_FILE=$W/run/radicale.pid" "HTTPS_PORT=$HTTPS_PORT" \
    "BASE_URL=https://127.0.0.1:$HTTPS_PORT" \
    "CALENDAR_URL=https://127.0.0.1:$HTTPS_PORT/alice/calendar/" \
    "CONTACTS_URL=https://127.0.0.1:$HTTPS_PORT/alice/contacts/"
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
  local crlf
  crlf() { sed 's/$/\r/'; }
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

peer_stop() {
  peer_stop_pid "$W/run/radicale.pid" "$W/etc/radicale.conf"
  peer_wait_ports_closed "$HTTPS_PORT"
}

peer_main "$@"

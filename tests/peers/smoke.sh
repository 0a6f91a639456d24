#!/usr/bin/env bash
# smoke.sh NAME DIR: checks through peer.env that a started test server answers as documented.
set -euo pipefail
name=$1 dir=$2
[ -s "$dir/peer.env" ] || { echo "no $dir/peer.env" >&2; exit 1; }
. "$dir/peer.env"
fail() { echo "$name: $*" >&2; exit 1; }

# tls PORT [STARTTLS-PROTOCOL] < commands: a verified TLS session, the server's lines on stdout
tls() {
  local port=$1 starttls=()
  [ $# -gt 1 ] && starttls=(-starttls "$2")
  timeout 10 openssl s_client -quiet "${starttls[@]}" -connect "$HOST:$port" -CAfile "$CA_FILE" \
    -verify_return_error -verify_hostname "$TLS_NAME" 2>/dev/null || true
}

case $name in
  dovecot)
    out=$(printf 'a1 LOGIN %s %s\r\na2 LOGOUT\r\n' "$ALICE_USER" "$ALICE_PASS" | tls "$IMAPS_PORT")
    grep -q '^\* OK .*Dovecot' <<<"$out" && grep -q '^a1 OK' <<<"$out" || fail "IMAPS: $out"
    out=$(printf 'a1 LOGIN %s %s\r\na2 LOGOUT\r\n' "$BOB_USER" "$BOB_PASS" | tls "$IMAP_PORT" imap)
    grep -q '^a1 OK' <<<"$out" || fail "IMAP STARTTLS: $out"
    out=$(printf 'USER %s\r\nPASS %s\r\nSTAT\r\nQUIT\r\n' "$ALICE_USER" "$ALICE_PASS" | tls "$POP3S_PORT")
    grep -q '^+OK Logged in' <<<"$out" || fail "POP3S: $out"
    out=$(printf 'USER %s\r\nPASS %s\r\nQUIT\r\n' "$BOB_USER" "$BOB_PASS" | tls "$POP3_PORT" pop3)
    grep -q '^+OK Logged in' <<<"$out" || fail "POP3 STLS: $out"
    out=$(printf 'a1 LOGIN %s wrong\r\na2 LOGOUT\r\n' "$ALICE_USER" | tls "$IMAPS_PORT")
    grep -q '^a1 NO' <<<"$out" || fail "a wrong password was not refused: $out"
    ;;
  cyrus)
    code=$(curl -sS -o /dev/null -w '%{http_code}' --cacert "$CA_FILE" -u "$ALICE_USER:$ALICE_PASS" "$JMAP_SESSION_URL")
    [ "$code" = 200 ] || fail "JMAP session answered $code"
    code=$(curl -sS -o /dev/null -w '%{http_code}' --cacert "$CA_FILE" -u "$ALICE_USER:wrong" "$JMAP_SESSION_URL")
    [ "$code" = 401 ] || fail "a wrong password got $code"
    code=$(curl -sS -o /dev/null -w '%{http_code}' --cacert "$CA_FILE" -u "$BOB_USER:$BOB_PASS" -X PROPFIND \
      -H 'Depth: 1' -H 'Content-Type: application/xml' --data '<d:propfind xmlns:d="DAV:"><d:prop><d:displayname/></d:prop></d:propfind>' \
      "${CALDAV_HOME_URL}bob/")
    [ "$code" = 207 ] || fail "CalDAV PROPFIND answered $code"
    out=$(printf 'a1 LOGIN %s %s\r\na2 LOGOUT\r\n' "$ALICE_USER" "$ALICE_PASS" | tls "$IMAPS_PORT")
    grep -q '^a1 OK' <<<"$out" || fail "IMAPS: $out"
    ;;
  scenario)
    code=$(curl -sS -o /dev/null -w '%{http_code}' --cacert "$CA_FILE" \
      --resolve ews-ntlm.example.test:"$EWS_PORT":127.0.0.1 "https://ews-ntlm.example.test:$EWS_PORT/EWS/Exchange.asmx")
    [ "$code" = 401 ] || fail "Exchange endpoint answered $code"
    curl -sSf "http://$HOST:$CONTROL_PORT/counts" | grep -q '"127.0.0.3:993"' || fail "no listener counts"
    ;;
  smtp)
    before=$(ls "$SUBMITTED_DIR" | grep -c '\.json$' || true)
    printf 'From: alice@example.test\r\nTo: bob@example.test\r\nSubject: smoke\r\n\r\nsmoke\r\n' |
      curl -sS --cacert "$CA_FILE" -u "$ALICE_USER:$ALICE_PASS" --ssl-reqd "smtp://$HOST:$SUBMISSION_PORT" \
        --mail-from alice@example.test --mail-rcpt bob@example.test -T - || fail "STARTTLS submission failed"
    after=$(ls "$SUBMITTED_DIR" | grep -c '\.json$' || true)
    [ "$after" -eq $((before + 1)) ] || fail "the message was not kept ($before -> $after)"
    out=$(printf 'EHLO smoke\r\nQUIT\r\n' | tls "$SUBMISSIONS_PORT")
    grep -q '^250.*AUTH' <<<"$out" || fail "implicit TLS: $out"
    ;;
  dns)
    out=$(dig @"$HOST" -p "$DNS_PORT" +short +time=2 +tries=1 "_submission._tcp.$DOMAIN" SRV)
    [ "$out" = "10 1 19587 mail.example.test." ] || fail "SRV: $out"
    out=$(dig @"$HOST" -p "$DNS_PORT" +tcp +short +time=2 +tries=1 "$DOMAIN" MX | sort)
    [ "$out" = $'10 mail.example.test.\n20 mx2.example.test.' ] || fail "MX: $out"
    dig @"$HOST" -p "$DNS_PORT" +time=2 +tries=1 "nothere.$DOMAIN" A | grep -q 'status: NXDOMAIN' || fail "no NXDOMAIN"
    ;;
  *) fail "unknown peer" ;;
esac
echo "$name: ok"

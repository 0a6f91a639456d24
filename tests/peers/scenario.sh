#!/usr/bin/env bash
# Scenario hosts of server discovery on their own loopback addresses and standard ports:
# forwarders to Dovecot (19993, 19143, 19995, 19110) and the submission sink (19465, 19587),
# silent listeners, HTTPS documents and Exchange endpoints (scenario_server.py). dnsmasq
# (dns.sh) names them; the TLS of forwarded connections ends at the real servers.
set -euo pipefail
PEER_NAME=scenario
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

CONTROL_PORT=19082
EWS_PORT=19444
PY=/usr/bin/python3

# A real mail host: IMAP, POP3 and submission on the standard ports.
mail_host() {
  local a=$1 skip=${2:-}
  local p
  for p in 993:19993 143:19143 995:19995 110:19110 465:19465 587:19587 25:19587; do
    [ "${p%%:*}" = "$skip" ] && continue
    printf '"%s:%s": "127.0.0.1:%s",\n' "$a" "${p%%:*}" "${p#*:}"
  done
}

peer_start() {
  peer_ensure_packages python3 openssl curl
  peer_running "$W/run/scenario.pid" && peer_die "already running for $W"
  peer_require_free_ports "$CONTROL_PORT" "$EWS_PORT"
  peer_make_tls
  mkdir -p "$W/bin" "$W/documents"
  install -m 644 "$here/scenario_server.py" "$W/bin/scenario_server.py"
  # srvdoc: the document names servers that answer; srvdoc2: its SMTP server is silent.
  for d in srvdoc srvdoc2; do
    cat >"$W/documents/$d.example.test.xml" <<DOC
<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="$d.example.test">
    <domain>$d.example.test</domain>
    <incomingServer type="imap">
      <hostname>imap.$d.example.test</hostname><port>993</port>
      <socketType>SSL</socketType><username>%EMAILLOCALPART%</username>
      <authentication>password-cleartext</authentication>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>smtp.$d.example.test</hostname><port>465</port>
      <socketType>SSL</socketType><username>%EMAILLOCALPART%</username>
      <authentication>password-cleartext</authentication>
    </outgoingServer>
  </emailProvider>
</clientConfig>
DOC
  done
  local silent=() p
  for p in 993 143 995 110 465 587 25; do silent+=("\"127.0.0.6:$p\""); done
  cat >"$W/etc/scenario.json" <<JSON
{
  "cert": "$W/tls/server.pem", "key": "$W/tls/server.key",
  "documents": "$W/documents", "ready": "$W/run/scenario.ready",
  "control": "127.0.0.1:$CONTROL_PORT",
  "https": ["127.0.0.2:443", "127.0.0.1:$EWS_PORT"],
  "forward": {
$(mail_host 127.0.0.3 465)
$(mail_host 127.0.0.4 465)
"127.0.0.5:993": "127.0.0.1:19993", "127.0.0.5:465": "127.0.0.1:19465",
$(mail_host 127.0.0.7)
$(mail_host 127.0.0.8)
"127.0.0.5:587": "127.0.0.1:19587"
  },
  "silent": [$(IFS=,; echo "${silent[*]}")],
  "exchange": {
    "ews-ntlm.example.test": ["NTLM"],
    "ews-bearer.example.test": ["Bearer realm=\"x\""],
    "ews-both.example.test": ["Bearer", "NTLM"],
    "ews-ok.example.test": "ok",
    "ews-redirect.example.test": "redirect",
    "ews-silent.example.test": "silent"
  }
}
JSON
  rm -f "$W/run/scenario.ready"
  peer_started=1
  "$PY" -I -B "$W/bin/scenario_server.py" "$W/etc/scenario.json" </dev/null \
    >>"$W/log/scenario.log" 2>&1 &
  echo $! >"$W/run/scenario.pid"
  peer_wait 15 scenario_answers || peer_die "scenario hosts do not answer: $(tail -n 5 "$W/log/scenario.log")"
  peer_write_env "PID_FILE=$W/run/scenario.pid" "CONTROL_PORT=$CONTROL_PORT" "EWS_PORT=$EWS_PORT"
}

scenario_answers() {
  [ -s "$W/run/scenario.ready" ] && curl -sf "http://127.0.0.1:$CONTROL_PORT/counts" >/dev/null
}

peer_stop() {
  peer_stop_pid "$W/run/scenario.pid" "$W/bin/scenario_server.py"
  peer_wait_ports_closed "$CONTROL_PORT" "$EWS_PORT"
}

peer_main "$@"

#!/usr/bin/env bash
# SMTP submission sink (aiosmtpd): 19587 with required STARTTLS, 19465 with implicit TLS, AUTH
# PLAIN/LOGIN against alice/bob; what it accepts lands in DIR/submitted.
set -euo pipefail
PEER_NAME=smtp
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

SUBMISSION_PORT=19587
SUBMISSIONS_PORT=19465
PY=/usr/bin/python3

peer_start() {
  peer_ensure_packages python3 python3-aiosmtpd openssl curl
  peer_running "$W/run/smtp-sink.pid" && peer_die "already running for $W"
  peer_require_free_ports "$SUBMISSION_PORT" "$SUBMISSIONS_PORT"
  peer_make_tls
  chgrp mail "$W/tls/server.key"
  mkdir -p "$W/submitted" "$W/bin"
  chown mail:mail "$W/submitted"
  install -m 644 "$here/smtp_sink.py" "$W/bin/smtp_sink.py"
  printf '%s\n' "${PEER_USERS[@]}" >"$W/etc/smtp-users"
  chgrp mail "$W/etc/smtp-users"
  chmod 640 "$W/etc/smtp-users"
  peer_started=1
  setpriv --reuid=mail --regid=mail --init-groups \
    "$PY" -I -B "$W/bin/smtp_sink.py" "$W" "$SUBMISSION_PORT" "$SUBMISSIONS_PORT" \
    </dev/null >>"$W/log/smtp-sink.log" 2>&1 &
  echo $! >"$W/run/smtp-sink.pid"
  peer_wait 15 smtp_answers || peer_die "SMTP sink does not answer: $(tail -n 5 "$W/log/smtp-sink.log")"
  peer_write_env "PID_FILE=$W/run/smtp-sink.pid" "SUBMISSION_PORT=$SUBMISSION_PORT" \
    "SUBMISSIONS_PORT=$SUBMISSIONS_PORT" "SUBMITTED_DIR=$W/submitted"
}

smtp_answers() {
  peer_running "$W/run/smtp-sink.pid" || return 1
  printf 'EHLO probe\r\nQUIT\r\n' | timeout 5 openssl s_client -quiet -connect "127.0.0.1:$SUBMISSIONS_PORT" \
    -CAfile "$W/tls/ca.pem" -verify_return_error -verify_hostname localhost 2>/dev/null | grep -q '^250.*AUTH'
}

peer_stop() {
  peer_stop_pid "$W/run/smtp-sink.pid" "$W/bin/smtp_sink.py"
  peer_wait_ports_closed "$SUBMISSION_PORT" "$SUBMISSIONS_PORT"
}

peer_main "$@"

#!/usr/bin/env bash
# Cyrus IMAP 3.6 as the JMAP (core, mail, submission) + CalDAV + CardDAV destination:
# HTTPS 18443, HTTP 18080, IMAP (STARTTLS) 18143, IMAPS 18993. Submitted mail goes to DIR/outbox.
set -euo pipefail
PEER_NAME=cyrus
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

HTTP_PORT=18080
HTTPS_PORT=18443
IMAP_PORT=18143
IMAPS_PORT=18993
BIN=/usr/lib/cyrus/bin

write_config() {
  cat >"$W/etc/imapd.conf" <<EOF
configdirectory: $W/conf
partition-default: $W/spool
proc_path: $W/conf/proc
mboxname_lockpath: $W/conf/lock
lmtpsocket: $W/run/socket/lmtp
idlesocket: $W/conf/socket/idle
notifysocket: $W/conf/socket/notify
sievedir: $W/conf/sieve
servername: localhost
admins: cyrus
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $W/sasldb2
sasl_mech_list: PLAIN LOGIN
allowplaintext: yes
httpmodules: caldav carddav jmap
conversations: yes
conversations_db: twoskip
jmap_nonstandard_extensions: yes
jmap_set_has_attachment: no
search_engine: xapian
defaultsearchtier: t1
t1searchpartition-default: $W/search
sync_log: yes
sync_log_channels: squatter
munge8bit: no
caldav_allowscheduling: off
calendar_user_address_set: localhost
autocreate_quota: 0
# A destroyed mailbox goes at once; a delayed one keeps a name that the next of the same name,
# destroyed within the same second, collides with.
delete_mode: immediate
autocreate_inbox_folders: Drafts | Sent | Trash | Junk | Archive
autocreate_subscribe_folders: Drafts | Sent | Trash | Junk | Archive
xlist-drafts: Drafts
xlist-sent: Sent
xlist-trash: Trash
xlist-junk: Junk
xlist-archive: Archive
altnamespace: yes
unixhierarchysep: yes
smtp_backend: sendmail
sendmail: $W/bin/sendmail
tls_server_cert: $W/tls/server.pem
tls_server_key: $W/tls/server.key
tls_versions: tls1_2 tls1_3
tls_sessions_db_path: $W/conf/tls_sessions.db
httpallowcompress: no
virtdomains: off
umask: 077
syslog_prefix: cyrus-peer
EOF
  cat >"$W/etc/cyrus.conf" <<EOF
START {
  recover cmd="$BIN/ctl_cyrusdb -C $W/etc/imapd.conf -r"
}
SERVICES {
  imap cmd="$BIN/imapd -C $W/etc/imapd.conf" listen="127.0.0.1:$IMAP_PORT" prefork=0
  imaps cmd="$BIN/imapd -s -C $W/etc/imapd.conf" listen="127.0.0.1:$IMAPS_PORT" prefork=0
  http cmd="$BIN/httpd -C $W/etc/imapd.conf" listen="127.0.0.1:$HTTP_PORT" prefork=0
  https cmd="$BIN/httpd -s -C $W/etc/imapd.conf" listen="127.0.0.1:$HTTPS_PORT" prefork=1
  lmtpunix cmd="$BIN/lmtpd -C $W/etc/imapd.conf" listen="$W/run/socket/lmtp" prefork=0
}
EVENTS {
  checkpoint cmd="$BIN/ctl_cyrusdb -C $W/etc/imapd.conf -c" period=30
}
DAEMON {
  squatter cmd="$BIN/squatter -C $W/etc/imapd.conf -R"
}
EOF
  # JMAP EmailSubmission runs "sendmail -bs": a tiny SMTP sink that keeps message and envelope
  cat >"$W/bin/sendmail" <<EOF
#!/bin/bash
out=$W/outbox
EOF
  cat >>"$W/bin/sendmail" <<'EOF'
stamp=$(date +%s%N)
envelope=
reply() { printf '%s\r\n' "$@"; }
reply "220 localhost ESMTP test sink"
while IFS= read -r line; do
  line=${line%$'\r'}
  case ${line^^} in
    EHLO*) reply "250-localhost" "250-8BITMIME" "250 SIZE 0" ;;
    HELO*) reply "250 localhost" ;;
    MAIL\ FROM:*|RCPT\ TO:*) envelope+="$line"$'\n'; reply "250 2.0.0 OK" ;;
    DATA)
      reply "354 End data with <CR><LF>.<CR><LF>"
      tmp=$out/.$stamp.tmp
      : >"$tmp"
      while IFS= read -r data; do
        [ "${data%$'\r'}" = . ] && break
        [ "${data:0:1}" = . ] && data=${data:1}
        printf '%s\n' "$data" >>"$tmp"
      done
      printf '%s' "$envelope" >"$out/$stamp.env"
      mv "$tmp" "$out/$stamp.eml"
      envelope=
      stamp=$(date +%s%N)
      reply "250 2.0.0 Ok: stored" ;;
    RSET) envelope=; reply "250 2.0.0 OK" ;;
    NOOP) reply "250 2.0.0 OK" ;;
    QUIT) reply "221 2.0.0 Bye"; exit 0 ;;
    *) reply "502 5.5.2 Command not implemented" ;;
  esac
done
EOF
  chmod 755 "$W/bin/sendmail"
  # Cyrus logs only through syslog(3): a small sink on the namespace's own /dev/log
  cat >"$W/bin/syslog-sink.pl" <<'EOF'
use strict; use warnings; use IO::Socket::UNIX; use Socket;
my ($path, $logfile, $masterpid) = @ARGV;
unlink $path;
my $s = IO::Socket::UNIX->new(Type => SOCK_DGRAM, Local => $path) or die "socket $path: $!";
chmod 0666, $path;
open(my $log, '>>', $logfile) or die "$logfile: $!";
$log->autoflush(1);
my $rin = ''; vec($rin, fileno($s), 1) = 1;
my $seen_master = 0;
while (1) {
  my $n = select(my $rout = $rin, undef, undef, 1.0);
  if ($n > 0) { my $msg; $s->recv($msg, 65536); $msg =~ s/\0$//; print $log scalar(localtime), " $msg\n"; }
  if (open(my $p, '<', $masterpid)) { my $pid = <$p>; close $p;
    if (defined $pid) { chomp $pid; if ($pid =~ /^\d+$/) { $seen_master = 1; last unless kill 0, $pid; } } }
  elsif ($seen_master) { last; }
}
EOF
}

make_users() {
  local u
  for u in "cyrus:$(cat "$W/etc/admin-pass")" "${PEER_USERS[@]}"; do
    printf %s "${u#*:}" | saslpasswd2 -p -c -f "$W/sasldb2" -u localhost "${u%%:*}"
  done
  chown cyrus:mail "$W/sasldb2"
  chmod 640 "$W/sasldb2"
}

# The master inside a private mount namespace whose /dev holds a /dev/log of our own.
launch_master() {
  local master=("$BIN/master" -C "$W/etc/imapd.conf" -M "$W/etc/cyrus.conf" -p "$W/run/master.pid"
                -L "$W/log/master.log" -d)
  if [ "${CYRUS_SYSLOG:-1}" = 1 ]; then
    if W=$W unshare -m --propagation private bash -c '
        set -e
        mkdir -p "$W/run/hostdev"
        mount --bind /dev "$W/run/hostdev"
        mount -t tmpfs -o size=1m,mode=755 tmpfs /dev
        for n in null zero full random urandom tty; do touch /dev/$n; mount --bind "$W/run/hostdev/$n" /dev/$n; done
        for d in pts shm mqueue; do
          mkdir -p /dev/$d
          [ -d "$W/run/hostdev/$d" ] && mount --bind "$W/run/hostdev/$d" /dev/$d || true
        done
        umount "$W/run/hostdev"
        rm -f "$W/run/master.pid"
        perl "$W/bin/syslog-sink.pl" /dev/log "$W/log/syslog" "$W/run/master.pid" </dev/null >>"$W/log/syslog-sink.out" 2>&1 &
        echo $! >"$W/run/syslog-sink.pid"
        for i in $(seq 100); do [ -S /dev/log ] && break; sleep 0.02; done
        exec "$@"' cyrus-master "${master[@]}" </dev/null >>"$W/log/master.out" 2>&1; then
      return 0
    fi
    peer_log "no private /dev/log (see $W/log/master.out); starting without Cyrus' syslog"
    peer_stop_pid "$W/run/syslog-sink.pid" "$W/bin/syslog-sink.pl"
  fi
  "${master[@]}" </dev/null >>"$W/log/master.out" 2>&1
}

https_answers() { curl -s -o /dev/null --cacert "$W/tls/ca.pem" "https://127.0.0.1:$HTTPS_PORT/"; }

# First logins create INBOX with the special-use folders, the default calendar and address book.
provision() {
  local u user pass c=(curl -sS --fail --cacert "$W/tls/ca.pem" --max-time 20)
  local body='<d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>'
  for u in "${PEER_USERS[@]}"; do
    user=${u%%:*} pass=${u#*:}
    "${c[@]}" -o /dev/null -u "$user:$pass" "imaps://127.0.0.1:$IMAPS_PORT/" -X 'LIST "" "*"' \
      || peer_die "IMAPS login of $user failed"
    "${c[@]}" -o /dev/null -u "$user:$pass" -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' \
      --data "$body" "https://127.0.0.1:$HTTPS_PORT/dav/calendars/user/$user/" || peer_die "CalDAV of $user failed"
    "${c[@]}" -o /dev/null -u "$user:$pass" -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' \
      --data "$body" "https://127.0.0.1:$HTTPS_PORT/dav/addressbooks/user/$user/" || peer_die "CardDAV of $user failed"
    "${c[@]}" -o /dev/null -u "$user:$pass" "https://127.0.0.1:$HTTPS_PORT/jmap/" || peer_die "JMAP session of $user failed"
  done
}

peer_start() {
  peer_ensure_packages cyrus-common cyrus-imapd cyrus-caldav cyrus-admin cyrus-clients sasl2-bin \
    openssl curl ca-certificates perl util-linux
  peer_running "$W/run/master.pid" && peer_die "already running for $W"
  peer_require_free_ports "$HTTP_PORT" "$HTTPS_PORT" "$IMAP_PORT" "$IMAPS_PORT"
  peer_make_tls
  mkdir -p "$W"/{conf/db,conf/socket,conf/proc,conf/lock,conf/sieve,spool,search,run/socket,outbox,bin}
  [ -s "$W/etc/admin-pass" ] || { openssl rand -hex 16 >"$W/etc/admin-pass"; chmod 600 "$W/etc/admin-pass"; }
  write_config
  make_users
  chown -R cyrus:mail "$W/conf" "$W/spool" "$W/search" "$W/run" "$W/outbox"
  chown cyrus:mail "$W/log"
  chgrp mail "$W/tls/server.key"
  rm -f "$W/run/socket/lmtp"
  peer_started=1
  launch_master
  peer_wait 20 https_answers || peer_die "HTTPS does not answer: $(tail -n 5 "$W/log/master.out" "$W/log/syslog" 2>/dev/null)"
  peer_running "$W/run/master.pid" || peer_die "master is not running"
  provision
  peer_write_env "PID_FILE=$W/run/master.pid" "HTTPS_PORT=$HTTPS_PORT" "HTTP_PORT=$HTTP_PORT" \
    "IMAP_PORT=$IMAP_PORT" "IMAPS_PORT=$IMAPS_PORT" "BASE_URL=https://127.0.0.1:$HTTPS_PORT" \
    "JMAP_SESSION_URL=https://127.0.0.1:$HTTPS_PORT/jmap/" \
    "JMAP_WELL_KNOWN_URL=https://127.0.0.1:$HTTPS_PORT/.well-known/jmap" \
    "CALDAV_HOME_URL=https://127.0.0.1:$HTTPS_PORT/dav/calendars/user/" \
    "CARDDAV_HOME_URL=https://127.0.0.1:$HTTPS_PORT/dav/addressbooks/user/" \
    "PRINCIPAL_URL=https://127.0.0.1:$HTTPS_PORT/dav/principals/user/" \
    "OUTBOX_DIR=$W/outbox" "SYSLOG_FILE=$W/log/syslog"
}

peer_stop() {
  peer_stop_pid "$W/run/master.pid" "$W/etc/imapd.conf"
  peer_stop_pid "$W/run/syslog-sink.pid" "$W/bin/syslog-sink.pl"
  peer_wait_ports_closed "$HTTP_PORT" "$HTTPS_PORT" "$IMAP_PORT" "$IMAPS_PORT"
}

peer_main "$@"

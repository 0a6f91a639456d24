#!/usr/bin/env bash
# Dovecot 2.3: IMAP (STARTTLS) 19143, IMAPS 19993, POP3 (STLS) 19110, POP3S 19995, LMTP 19024,
# Maildirs under DIR/mail. The IMAP and POP3 binaries are unpacked into DIR/opt rather than
# installed, because Debian's dovecot-imapd/pop3d conflict with cyrus-imapd/pop3d.
set -euo pipefail
PEER_NAME=dovecot
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

IMAP_PORT=19143
IMAPS_PORT=19993
POP3_PORT=19110
POP3S_PORT=19995
LMTP_PORT=19024

# dovecot-imapd/pop3d of the installed dovecot-core version, unpacked under W/opt.
unpack_protocols() {
  local version opt=$W/opt
  version=$(dpkg-query -W -f='${Version}' dovecot-core)
  if [ "$(cat "$opt/version" 2>/dev/null)" != "$version" ]; then
    rm -rf "$opt"
    mkdir -p "$opt/debs" "$opt/root"
    (
      cd "$opt/debs"
      # apt's own cache first: it also serves a machine without network
      local v=${version//:/%3a} p found=0
      for p in imapd pop3d; do
        cp "/var/cache/apt/archives/dovecot-${p}_${v}_$(dpkg --print-architecture).deb" . 2>/dev/null \
          && found=$((found + 1))
      done
      [ "$found" = 2 ] && exit 0
      rm -f ./*.deb
      apt-get -qq -o APT::Sandbox::User=root download "dovecot-imapd=$version" "dovecot-pop3d=$version" \
        >>"$W/log/apt.log" 2>&1 \
        || { apt-get -qq -o DPkg::Lock::Timeout=600 update >>"$W/log/apt.log" 2>&1 &&
             apt-get -qq -o APT::Sandbox::User=root download "dovecot-imapd=$version" "dovecot-pop3d=$version" \
               >>"$W/log/apt.log" 2>&1; }
    ) || peer_die "cannot download dovecot-imapd/pop3d $version (see $W/log/apt.log)"
    local deb
    for deb in "$opt"/debs/*.deb; do dpkg-deb -x "$deb" "$opt/root"; done
    rm -rf "$opt/debs"
    echo "$version" >"$opt/version"
  fi
  # libexec_dir and mail_plugin_dir: the installed files plus the unpacked ones
  [ -e "$opt/libexec/modules" ] && [ "$(cat "$opt/farm" 2>/dev/null)" = "$version" ] && return 0
  rm -rf "$opt/libexec" "$opt/modules"
  mkdir -p "$opt/libexec" "$opt/modules"
  local f installed=() unpacked=()
  for f in /usr/lib/dovecot/*; do [ "${f##*/}" = modules ] || installed+=("$f"); done
  for f in "$opt"/root/usr/lib/dovecot/*; do [ "${f##*/}" = modules ] || unpacked+=("$f"); done
  ln -s "${installed[@]}" "$opt/libexec/"
  ln -sf "${unpacked[@]}" "$opt/libexec/"
  ln -sf /usr/lib/dovecot/modules/* "$opt"/root/usr/lib/dovecot/modules/* "$opt/modules/"
  ln -s "$opt/modules" "$opt/libexec/modules"
  echo "$version" >"$opt/farm"
}

# tove's folders are separated by ".", and their names are kept in the index, so that a "/" is
# a character of one folder's own name ("A/B" beside B inside A). Her INBOX refused SELECT and
# APPEND on the CI machine (never here), so tests leave tove's INBOX alone.
user_fields() {
  [ "$1" = tove ] || return 0
  echo "userdb_mail=maildir:~/Maildir:LAYOUT=index userdb_namespace/inbox/separator=."
}

write_config() {
  local users=$W/etc/users.passwd u
  : >"$users"
  for u in "${PEER_USERS[@]}"; do
    echo "${u%%:*}:${u#*:}::::::$(user_fields "${u%%:*}")" >>"$users"
  done
  chown root:dovecot "$users"
  chmod 640 "$users"
  chgrp dovecot "$W/tls/server.key"
  cat >"$W/etc/dovecot.conf" <<EOF
instance_name = quillmere-peer
base_dir = $W/run/dovecot
state_dir = $W/state/dovecot
listen = 127.0.0.1
protocols = imap pop3 lmtp
log_path = $W/log/dovecot.log
info_log_path = $W/log/dovecot.log
default_internal_user = dovecot
default_login_user = dovenull
libexec_dir = $W/opt/libexec
mail_plugin_dir = $W/opt/modules
mail_uid = mail
mail_gid = mail
first_valid_uid = 8
last_valid_uid = 8
first_valid_gid = 8
last_valid_gid = 8
mail_home = $W/mail/%n
mail_location = maildir:~/Maildir:LAYOUT=fs
mail_fsync = never
mail_plugins = \$mail_plugins zlib
hostname = mail.example.test
postmaster_address = postmaster@example.test
pop3_uidl_format = %08Xu%08Xv
ssl = yes
ssl_cert = <$W/tls/server.pem
ssl_key = <$W/tls/server.key
ssl_min_protocol = TLSv1.2
ssl_dh = </usr/share/dovecot/dh.pem
auth_mechanisms = plain login cram-md5
auth_username_format = %Ln
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN $users
}
userdb {
  driver = passwd-file
  args = $users
  default_fields = uid=mail gid=mail home=$W/mail/%n
}
namespace inbox {
  inbox = yes
  separator = /
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $IMAP_PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $IMAPS_PORT
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $POP3_PORT
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $POP3S_PORT
    ssl = yes
  }
}
service lmtp {
  unix_listener lmtp {
    mode = 0666
  }
  inet_listener lmtp {
    address = 127.0.0.1
    port = $LMTP_PORT
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
protocol imap {
  mail_plugins = \$mail_plugins imap_zlib
  mail_max_userip_connections = 100
}
protocol pop3 {
  mail_max_userip_connections = 100
}
EOF
}

imaps_login_works() {
  printf 'a1 LOGIN alice alice-pass\r\na2 LOGOUT\r\n' | timeout 5 openssl s_client -quiet \
    -connect "127.0.0.1:$IMAPS_PORT" -CAfile "$W/tls/ca.pem" -verify_return_error \
    -verify_hostname localhost 2>/dev/null | grep -q '^a1 OK'
}

pop3s_login_works() {
  printf 'USER bob\r\nPASS bob-pass\r\nQUIT\r\n' | timeout 5 openssl s_client -quiet \
    -connect "127.0.0.1:$POP3S_PORT" -CAfile "$W/tls/ca.pem" -verify_return_error \
    -verify_hostname localhost 2>/dev/null | grep -q '^+OK Logged in'
}

peer_start() {
  peer_ensure_packages dovecot-core dovecot-lmtpd python3 openssl ca-certificates
  peer_running "$W/run/dovecot/master.pid" && peer_die "already running for $W"
  peer_require_free_ports "$IMAP_PORT" "$IMAPS_PORT" "$POP3_PORT" "$POP3S_PORT" "$LMTP_PORT"
  peer_make_tls
  unpack_protocols
  mkdir -p "$W/mail" "$W/state/dovecot"
  chown mail:mail "$W/mail"
  write_config
  # a stale penalty socket from an older configuration makes auth retry for seconds
  rm -f "$W/run/dovecot/anvil-auth-penalty"
  dovecot -c "$W/etc/dovecot.conf" -n >/dev/null 2>"$W/log/doveconf.err" \
    || peer_die "configuration refused: $(tail -n 3 "$W/log/doveconf.err")"
  peer_started=1
  dovecot -c "$W/etc/dovecot.conf" </dev/null >>"$W/log/dovecot.out" 2>&1 \
    || peer_die "dovecot failed: $(tail -n 5 "$W/log/dovecot.out" "$W/log/dovecot.log")"
  peer_wait 20 imaps_login_works || peer_die "IMAPS does not answer: $(tail -n 5 "$W/log/dovecot.log")"
  peer_wait 10 pop3s_login_works || peer_die "POP3S does not answer: $(tail -n 5 "$W/log/dovecot.log")"
  peer_write_env "PID_FILE=$W/run/dovecot/master.pid" "IMAP_PORT=$IMAP_PORT" "IMAPS_PORT=$IMAPS_PORT" \
    "POP3_PORT=$POP3_PORT" "POP3S_PORT=$POP3S_PORT" "LMTP_PORT=$LMTP_PORT" "MAIL_DIR=$W/mail" \
    "DOVECOT_CONF=$W/etc/dovecot.conf" "SEED=$here/dovecot_seed.py"
}

peer_stop() {
  peer_stop_pid "$W/run/dovecot/master.pid" "$W/etc/dovecot.conf"
  peer_wait_ports_closed "$IMAP_PORT" "$IMAPS_PORT" "$POP3_PORT" "$POP3S_PORT" "$LMTP_PORT"
}

peer_main "$@"

#!/usr/bin/env bash
# dnsmasq on 127.0.0.1:19053 answering A, MX, TXT and SRV records of example.test, no upstream.
set -euo pipefail
PEER_NAME=dns
. "$(dirname "$0")/lib.sh"

DNS_PORT=19053

peer_start() {
  peer_ensure_packages dnsmasq-base bind9-dnsutils
  peer_running "$W/run/dnsmasq.pid" && peer_die "already running for $W"
  peer_require_free_ports "$DNS_PORT" "udp:$DNS_PORT"
  cat >"$W/etc/dnsmasq.conf" <<EOF
port=$DNS_PORT
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
local=/example.test/
local-ttl=60
no-negcache
user=dnsmasq
group=nogroup
pid-file=$W/run/dnsmasq.pid
log-facility=$W/log/dnsmasq.log
log-queries
host-record=example.test,127.0.0.1
host-record=mail.example.test,127.0.0.1
host-record=dav.example.test,127.0.0.1
host-record=autodiscover.example.test,127.0.0.1
host-record=mx2.example.test,127.0.0.1
mx-host=example.test,mail.example.test,10
mx-host=example.test,mx2.example.test,20
txt-record=example.test,"v=spf1 -all"
srv-host=_imaps._tcp.example.test,mail.example.test,19993,0,1
srv-host=_imap._tcp.example.test,mail.example.test,19143,10,1
srv-host=_pop3s._tcp.example.test,mail.example.test,19995,0,1
srv-host=_pop3._tcp.example.test,mail.example.test,19110,10,1
srv-host=_submissions._tcp.example.test,mail.example.test,19465,0,1
srv-host=_submission._tcp.example.test,mail.example.test,19587,10,1
srv-host=_jmap._tcp.example.test,mail.example.test,18443,0,1
srv-host=_jmap._tcp.elsewhere.example.test,mail.example.test,18443,0,1
srv-host=_caldavs._tcp.example.test,dav.example.test,19443,0,1
srv-host=_carddavs._tcp.example.test,dav.example.test,19443,0,1
txt-record=_caldavs._tcp.example.test,"path=/"
txt-record=_carddavs._tcp.example.test,"path=/"
srv-host=_autodiscover._tcp.example.test,autodiscover.example.test,19443,0,1
EOF
  : >"$W/log/dnsmasq.log"
  chown dnsmasq "$W/log/dnsmasq.log"
  peer_started=1
  dnsmasq --conf-file="$W/etc/dnsmasq.conf" </dev/null >>"$W/log/dnsmasq.out" 2>&1 \
    || peer_die "dnsmasq failed: $(tail -n 3 "$W/log/dnsmasq.out")"
  peer_wait 10 dns_answers || peer_die "dnsmasq does not answer"
  peer_write_env "PID_FILE=$W/run/dnsmasq.pid" "DNS_PORT=$DNS_PORT" "DOMAIN=example.test"
}

dns_answers() {
  [ "$(dig @127.0.0.1 -p "$DNS_PORT" +short +time=1 +tries=1 _imaps._tcp.example.test SRV)" \
    = "0 1 19993 mail.example.test." ]
}

peer_stop() {
  peer_stop_pid "$W/run/dnsmasq.pid" "$W/etc/dnsmasq.conf"
  peer_wait_ports_closed "$DNS_PORT" "udp:$DNS_PORT"
}

peer_main "$@"

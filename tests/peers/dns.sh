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
# Discovery scenarios (scenario.sh listens on the 127.0.0.x addresses)
host-record=mail.srvdoc.example.test,127.0.0.1
srv-host=_imaps._tcp.srvdoc.example.test,mail.srvdoc.example.test,19993,0,1
host-record=autoconfig.srvdoc.example.test,127.0.0.2
host-record=mail.srvdoc2.example.test,127.0.0.1
srv-host=_imaps._tcp.srvdoc2.example.test,mail.srvdoc2.example.test,19993,0,1
host-record=autoconfig.srvdoc2.example.test,127.0.0.2
host-record=imap.srvdoc.example.test,127.0.0.5
host-record=smtp.srvdoc.example.test,127.0.0.5
host-record=imap.srvdoc2.example.test,127.0.0.7
host-record=smtp.srvdoc2.example.test,127.0.0.6
mx-host=guess.example.test,mx.guess.example.test,10
host-record=mx.guess.example.test,127.0.0.3
host-record=mail.guess.example.test,127.0.0.4
srv-host=_imaps._tcp.foreign.example.test,mail.example.test,19993,0,1
srv-host=_submissions._tcp.foreign.example.test,mail.example.test,19465,0,1
mx-host=mxforeign.example.test,mx.guess.example.test,10
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,0,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,1,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,2,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,3,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,4,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,5,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,6,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,7,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,8,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,9,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,10,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,11,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,12,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,13,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,14,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,15,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,16,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,17,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,18,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,19,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,20,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,21,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,22,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,23,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,24,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,25,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,26,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,27,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,28,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,29,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,30,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,31,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,32,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,33,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,34,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,35,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,36,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,37,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,38,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,39,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,40,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,41,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,42,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,43,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,44,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,45,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,46,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,47,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,48,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,49,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,50,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,51,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,52,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,53,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,54,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,55,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,56,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,57,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,58,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,59,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,60,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,61,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,62,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,63,1
srv-host=_imaps._tcp.many.example.test,mail.example.test,19993,64,1
srv-host=_submissions._tcp.many.example.test,mail.example.test,19465,0,1
srv-host=_imaps._tcp.root.example.test
srv-host=_submissions._tcp.root.example.test
host-record=down.weights.example.test,127.0.0.9
host-record=mail.weights.example.test,127.0.0.8
srv-host=_imaps._tcp.weights.example.test,down.weights.example.test,993,0,0
srv-host=_imaps._tcp.weights.example.test,mail.weights.example.test,993,10,60
srv-host=_imaps._tcp.weights.example.test,mail.weights.example.test,993,10,40
srv-host=_submissions._tcp.weights.example.test,mail.weights.example.test,465,0,1
srv-host=_imaps._tcp.silent.example.test,a.silent.example.test,993,0,1
srv-host=_imaps._tcp.silent.example.test,b.silent.example.test,993,0,1
srv-host=_imaps._tcp.silent.example.test,c.silent.example.test,993,0,1
srv-host=_imaps._tcp.silent.example.test,d.silent.example.test,993,0,1
srv-host=_imap._tcp.silent.example.test,a.silent.example.test,143,0,1
srv-host=_imap._tcp.silent.example.test,b.silent.example.test,143,0,1
srv-host=_imap._tcp.silent.example.test,c.silent.example.test,143,0,1
srv-host=_imap._tcp.silent.example.test,d.silent.example.test,143,0,1
srv-host=_pop3s._tcp.silent.example.test,a.silent.example.test,995,0,1
srv-host=_pop3s._tcp.silent.example.test,b.silent.example.test,995,0,1
srv-host=_pop3s._tcp.silent.example.test,c.silent.example.test,995,0,1
srv-host=_pop3s._tcp.silent.example.test,d.silent.example.test,995,0,1
srv-host=_pop3._tcp.silent.example.test,a.silent.example.test,110,0,1
srv-host=_pop3._tcp.silent.example.test,b.silent.example.test,110,0,1
srv-host=_pop3._tcp.silent.example.test,c.silent.example.test,110,0,1
srv-host=_pop3._tcp.silent.example.test,d.silent.example.test,110,0,1
srv-host=_submissions._tcp.silent.example.test,a.silent.example.test,465,0,1
srv-host=_submissions._tcp.silent.example.test,b.silent.example.test,465,0,1
srv-host=_submissions._tcp.silent.example.test,c.silent.example.test,465,0,1
srv-host=_submissions._tcp.silent.example.test,d.silent.example.test,465,0,1
srv-host=_smtps._tcp.silent.example.test,a.silent.example.test,465,0,1
srv-host=_smtps._tcp.silent.example.test,b.silent.example.test,465,0,1
srv-host=_smtps._tcp.silent.example.test,c.silent.example.test,465,0,1
srv-host=_smtps._tcp.silent.example.test,d.silent.example.test,465,0,1
srv-host=_submission._tcp.silent.example.test,a.silent.example.test,587,0,1
srv-host=_submission._tcp.silent.example.test,b.silent.example.test,587,0,1
srv-host=_submission._tcp.silent.example.test,c.silent.example.test,587,0,1
srv-host=_submission._tcp.silent.example.test,d.silent.example.test,587,0,1
mx-host=silent.example.test,e.silent.example.test,0
mx-host=silent.example.test,f.silent.example.test,1
mx-host=silent.example.test,g.silent.example.test,2
mx-host=silent.example.test,h.silent.example.test,3
host-record=a.silent.example.test,127.0.0.6
host-record=b.silent.example.test,127.0.0.6
host-record=c.silent.example.test,127.0.0.6
host-record=d.silent.example.test,127.0.0.6
host-record=e.silent.example.test,127.0.0.6
host-record=f.silent.example.test,127.0.0.6
host-record=g.silent.example.test,127.0.0.6
host-record=h.silent.example.test,127.0.0.6
host-record=mail.silent.example.test,127.0.0.6
host-record=imap.silent.example.test,127.0.0.6
host-record=smtp.silent.example.test,127.0.0.6
host-record=silent.example.test,127.0.0.6
host-record=autoconfig.silent.example.test,127.0.0.2
host-record=ews-ntlm.example.test,127.0.0.1
srv-host=_autodiscover._tcp.ntlm.example.test,ews-ntlm.example.test,19444,0,1
host-record=ews-bearer.example.test,127.0.0.1
srv-host=_autodiscover._tcp.bearer.example.test,ews-bearer.example.test,19444,0,1
host-record=ews-both.example.test,127.0.0.1
srv-host=_autodiscover._tcp.both.example.test,ews-both.example.test,19444,0,1
host-record=ews-ok.example.test,127.0.0.1
srv-host=_autodiscover._tcp.ok.example.test,ews-ok.example.test,19444,0,1
host-record=ews-redirect.example.test,127.0.0.1
srv-host=_autodiscover._tcp.redirect.example.test,ews-redirect.example.test,19444,0,1
host-record=ews-silent.example.test,127.0.0.1
srv-host=_autodiscover._tcp.silentews.example.test,ews-silent.example.test,19444,0,1
srv-host=_autodiscover._tcp.silentews.example.test,ews-ntlm.example.test,19444,10,1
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

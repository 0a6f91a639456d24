# Shared helpers of the test-server scripts; sourced, never run.
# Every server lives under one work directory W; nothing outside it is configured or started.

peer_log() { printf '%s: %s\n' "${PEER_NAME:-peer}" "$*" >&2; }
peer_die() { peer_log "error: $*"; exit 1; }

# peer_prepare_dir DIR: makes DIR absolute and reachable by the unprivileged server users.
peer_prepare_dir() {
  umask 022
  mkdir -p "$1" || peer_die "cannot create $1"
  W=$(cd "$1" && pwd -P)
  chmod 755 "$W"
  local d=$W
  while [ "$d" != / ]; do
    d=$(dirname "$d")
    local mode
    mode=$(stat -c %a "$d")
    # other users need search permission (x for "others") on every parent
    (( (8#$mode & 1) == 1 )) || peer_die "$d is not searchable by other users; choose another DIR"
  done
  mkdir -p "$W/run" "$W/log" "$W/etc" "$W/tls"
  peer_short_dir
}

# Unix socket paths are limited to 108 bytes, and the servers put sockets a few levels below W:
# a long W is reached through a short symlink in /tmp instead (same for start and stop).
peer_short_dir() {
  [ ${#W} -le 50 ] && return 0
  local link
  link=/tmp/qpeer-$(printf %s "$W" | sha256sum | cut -c1-12)
  if [ "$(readlink "$link" 2>/dev/null)" != "$W" ]; then
    rm -f "$link"
    ln -s "$W" "$link"
  fi
  W=$link
}

# peer_ensure_packages PKG...: installs what is missing, quietly, serialised between scripts.
peer_ensure_packages() {
  local missing=() p status
  # one dpkg-query for all: "name installed" per known package
  status=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null || true)
  for p in "$@"; do
    [[ $'\n'$status$'\n' == *$'\n'"$p installed"$'\n'* ]] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" = 0 ] || peer_die "missing packages ${missing[*]} and not root"
  peer_log "installing ${missing[*]}"
  local log=$W/log/apt.log
  (
    flock -w 900 9 || exit 1
    # keep maintainer scripts from starting system-wide daemons
    # (removed on every way out of this subshell, a signal included)
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      trap 'rm -f /usr/sbin/policy-rc.d' EXIT
      trap 'exit 130' INT TERM HUP
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d
    fi
    local apt=(apt-get -qq -y -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0)
    export DEBIAN_FRONTEND=noninteractive
    local rc=0
    if ! "${apt[@]}" install --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
      { "${apt[@]}" update && "${apt[@]}" install --no-install-recommends "${missing[@]}"; } \
        >>"$log" 2>&1 || rc=$?
    fi
    exit $rc
  ) 9>/tmp/quillmere-peers-apt.lock || { tail -n 30 "$log" >&2; peer_die "apt-get failed (see $log)"; }
}

# The discovery scenario domains (scenario.sh) whose hosts sit two labels below example.test.
PEER_SCENARIO_DOMAINS=(srvdoc srvdoc2 guess weights)
peer_scenario_names() {
  local d out=
  for d in "${PEER_SCENARIO_DOMAINS[@]}"; do out+="${out:+,}DNS:*.$d.example.test"; done
  printf %s "$out"
}

# peer_make_tls: a throw-away CA and a server certificate under W/tls, kept across restarts.
peer_make_tls() {
  local t=$W/tls
  [ -s "$t/ca.pem" ] && [ -s "$t/server.pem" ] && [ -s "$t/server.key" ] && return 0
  rm -f "$t"/*
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Quillmere test CA $(date +%s%N)" \
    -keyout "$t/ca.key" -out "$t/ca.pem" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 || peer_die "CA creation failed"
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$t/server.key" \
    -out "$t/server.csr" >/dev/null 2>&1 || peer_die "server key creation failed"
  cat >"$t/server.ext" <<EOF
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:mail.example.test,DNS:example.test,DNS:*.example.test,$(peer_scenario_names)
EOF
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial \
    -days 825 -sha256 -extfile "$t/server.ext" -out "$t/server.pem" >/dev/null 2>&1 \
    || peer_die "server certificate signing failed"
  chmod 644 "$t/ca.pem" "$t/server.pem"
  chmod 600 "$t/ca.key"
  chmod 640 "$t/server.key"
}

# A pid counts as running unless gone or a zombie (PID 1 here may reap late).
peer_pid_alive() {
  local pid=$1 stat
  [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

peer_pid_from() { [ -s "$1" ] && tr -dc 0-9 <"$1"; }

# peer_running PIDFILE: true when the recorded process still runs.
peer_running() { peer_pid_alive "$(peer_pid_from "$1")"; }

# peer_port_listening PORT [tcp|udp]
peer_port_listening() {
  local hex proto=${2:-tcp} state=0A
  hex=$(printf '%04X' "$1")
  [ "$proto" = udp ] && state=07
  awk -v p=":$hex" -v s="$state" 'NR > 1 && substr($2, length($2) - 4) == p && $4 == s { f = 1 } END { exit !f }' \
    "/proc/net/$proto" "/proc/net/${proto}6" 2>/dev/null
}

peer_require_free_ports() {
  local p proto=tcp
  for p in "$@"; do
    case $p in udp:*) proto=udp; p=${p#udp:} ;; *) proto=tcp ;; esac
    ! peer_port_listening "$p" "$proto" || peer_die "port $p ($proto) is already in use"
  done
}

# peer_wait SECONDS CMD...: polls CMD until it succeeds.
peer_wait() {
  local limit=$1; shift
  local end=$(( $(date +%s%N) + limit * 1000000000 ))
  until "$@" >/dev/null 2>&1; do
    (( $(date +%s%N) < end )) || return 1
    sleep 0.05
  done
}

# peer_stop_pid PIDFILE MARK: TERM to the recorded process (only if its command line or
# executable mentions MARK), up to 10 s, then KILL.
peer_stop_pid() {
  local file=$1 mark=$2 pid
  pid=$(peer_pid_from "$file") || { rm -f "$file"; return 0; }
  if ! peer_pid_alive "$pid"; then rm -f "$file"; return 0; fi
  if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$mark"; then
    peer_log "pid $pid from $file is not ours; left alone"
    rm -f "$file"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null
  local i
  for i in $(seq 200); do peer_pid_alive "$pid" || break; sleep 0.05; done
  if peer_pid_alive "$pid"; then
    peer_log "pid $pid did not end on TERM; KILL"
    kill -KILL "$pid" 2>/dev/null
    for i in $(seq 40); do peer_pid_alive "$pid" || break; sleep 0.05; done
  fi
  rm -f "$file"
}

peer_port_closed() { ! peer_port_listening "$@"; }

# peer_wait_ports_closed PORT...: after a stop, the listeners must be gone.
peer_wait_ports_closed() {
  local p proto
  for p in "$@"; do
    case $p in udp:*) proto=udp; p=${p#udp:} ;; *) proto=tcp ;; esac
    peer_wait 10 peer_port_closed "$p" "$proto" || peer_log "port $p ($proto) still open after stop"
  done
}

# peer_leftovers: pids of live processes whose command line names a path under W, other than
# this script and its callers. After a stop there must be none.
peer_leftovers() {
  local chain=" $$ " p=$$ stat f pid
  while [ "$p" -gt 1 ] 2>/dev/null; do
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || break
    stat=${stat##*) }
    p=$(cut -d' ' -f2 <<<"$stat")
    chain+="$p "
  done
  for f in $(grep -laF -- "$W/" /proc/[0-9]*/cmdline 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/cmdline}
    [[ $chain == *" $pid "* ]] && continue
    peer_pid_alive "$pid" && echo "$pid"
  done
  return 0
}

# peer_check_nothing_left: fails the stop when a process of this instance survived it.
peer_check_nothing_left() {
  local left i
  for i in $(seq 50); do
    left=$(peer_leftovers)
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  local pid
  for pid in $left; do peer_log "still running after stop: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done
  return 1
}

# peer_write_env KEY=VALUE...: the common keys plus the given ones, written atomically.
peer_write_env() {
  {
    echo "HOST=127.0.0.1"
    if [ -s "$W/tls/ca.pem" ]; then
      echo "CA_FILE=$W/tls/ca.pem"
      echo "TLS_NAME=localhost"
    fi
    local u
    for u in "${PEER_USERS[@]}"; do
      echo "$(echo "${u%%:*}" | tr a-z A-Z)_USER=${u%%:*}"
      echo "$(echo "${u%%:*}" | tr a-z A-Z)_PASS=${u#*:}"
    done
    echo "LOG_DIR=$W/log"
    local kv
    for kv in "$@"; do echo "$kv"; done
  } >"$W/peer.env.tmp" && mv "$W/peer.env.tmp" "$W/peer.env"
  chmod 644 "$W/peer.env"
}

PEER_USERS=("alice:alice-pass" "bob:bob-pass" "carol:carol-pass" "dave:dave-pass" "erin:erin-pass" "frank:frank-pass" "grace:grace-pass" "heidi:heidi-pass" "ivan:ivan-pass" "judy:judy-pass" "kim:kim-pass" "lars:lars-pass" "mona:mona-pass" "nora:nora-pass" "olga:olga-pass" "pia:pia-pass" "quinn:quinn-pass" "rosa:rosa-pass" "sven:sven-pass" "tove:tove-pass")

peer_usage() { echo "usage: $0 start DIR | stop DIR" >&2; exit 2; }

# peer_main "$@": dispatches to peer_start / peer_stop defined by the script.
peer_main() {
  [ $# -eq 2 ] || peer_usage
  case $1 in
    start)
      peer_prepare_dir "$2"
      local t0
      t0=$(date +%s%N)
      peer_started=0
      trap 'rc=$?; if [ $rc -ne 0 ] && [ "$peer_started" = 1 ]; then peer_log "start failed; stopping what was started"; peer_stop; fi' EXIT
      peer_start
      trap - EXIT
      peer_log "ready in $(( ($(date +%s%N) - t0) / 1000000 )) ms"
      ;;
    stop)
      [ -d "$2" ] || { peer_log "nothing at $2"; return 0; }
      W=$(cd "$2" && pwd -P)
      peer_short_dir
      peer_stop
      local rc=0
      peer_check_nothing_left || rc=1
      case $W in /tmp/qpeer-*) rm -f "$W" ;; esac
      return $rc
      ;;
    *) peer_usage ;;
  esac
}

#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so that the
# Secret Service is real but nothing touches the user's own keyring.
set -euo pipefail
if [ -n "${QUILLMERE_KEYRING_READY:-}" ]; then
  exec "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export QUILLMERE_KEYRING_READY=1
export HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/config
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
  echo -n "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"' bash "$@"

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: when everything is
# present it only checks and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libboost1.81-dev libfmt-dev nlohmann-json3-dev
  libssl-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libc-ares-dev libicu-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libglib2.0-bin
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgmime-3.0-dev libpugixml-dev libical-dev libhowardhinnant-date-dev tzdata libbrotli-dev ccache mold
  python3 openssl curl ca-certificates nodejs xdg-utils
  python3-radicale python3-exchangelib
  chromium fonts-dejavu-core
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq -o DPkg::Lock::Timeout=600
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 \
    "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark,
# and any further packages named as arguments (the fuzz build adds clang and its
# sanitizer runtimes). Idempotent: does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libssl-dev openssl libzip-dev libdeflate-dev
  python3 python3-pyftpdlib python3-openssl vsftpd curl lftp
  zip unzip libarchive-tools rsync hyperfine time tzdata procps
  clang-format ccache
  qt6-base-dev qt6-svg-dev
  dpkg-dev librsvg2-bin desktop-file-utils appstream
  xvfb trayer
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the Debian packages (Debian 12 and 13) that a command of the README
# needs, by group, and nothing when all are present:
#
#   bash scripts/install-deps.sh               build: compile the program with its windows, run the demo
#   bash scripts/install-deps.sh tests         build + what the tests add (servers, checkers, Xvfb)
#   bash scripts/install-deps.sh bench         build + what the benchmarks add (the peers they are timed against)
#   bash scripts/install-deps.sh package       build + what scripts/package.sh adds (lintian, checkers)
#   bash scripts/install-deps.sh screenshots   build + Xvfb, fonts, a tray
#   bash scripts/install-deps.sh tests clang libclang-rt-dev   any further package names
#
# Where Debian 12 and 13 name a package differently, the first name the
# system's package lists offer is taken ("a|b").
#
# Installing needs root: run as root, or with sudo (asked for once). Without
# either, the script names the packages to install and stops (status 1).
#
# Services: nothing installed here is started, and a service a package
# enables by itself (vsftpd) is disabled, stopped and masked: the tests start
# their own servers on 127.0.0.1. A service that was installed before is left
# as it was.
set -euo pipefail

build=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libssl-dev libzip-dev libdeflate-dev libssh-dev
  # The command line's sub-commands and JSON output (header-only).
  libcli11-dev nlohmann-json3-dev
  # Archive passwords in the desktop keyring (Secret Service).
  libsecret-1-dev
  # Object-storage destinations speak HTTP through libcurl.
  libcurl4-openssl-dev
  qt6-base-dev qt6-svg-dev
  # Qt 6.8 (Debian 13) ships the SVG image plugin apart; without it every
  # picture of the windows is blank.
  "qt6-svg-plugins|libqt6svg6"
  # Lists the demo's archive.
  unzip
)
tests=(
  googletest libgtest-dev libgmock-dev
  python3 python3-pyftpdlib python3-openssl vsftpd openssl
  # SFTP destinations: a real sshd and a scripted hostile server.
  openssh-server openssh-client python3-paramiko
  zip tzdata procps
  # Independent archive readers; a second build of the tree reuses the first's objects.
  libarchive-tools ccache
  # Encrypted archives: 7z opens them; private session buses with and without a keyring.
  p7zip-full dbus-daemon dbus-bin gnome-keyring libsecret-tools
  # The window tests on a real X server with a tray.
  xvfb xauth trayer libx11-dev
  # The package test: cpack's DEB generator needs file, dpkg-shlibdeps.
  dpkg-dev file librsvg2-bin desktop-file-utils appstream
  clang-format
  # The object-storage tests run a one-node gateway (tests/devices/s3/s3-gateway.sh);
  # the same names on Debian 12 and 13.
  ceph-mon ceph-osd radosgw ceph-common curl
)
bench=(libbenchmark-dev hyperfine rsync zip unzip strace time python3 python3-pyftpdlib vsftpd curl lftp openssh-server openssh-client p7zip-full)
package=(dpkg-dev file librsvg2-bin desktop-file-utils appstream lintian)
screenshots=(xvfb xauth fonts-dejavu-core trayer)

wanted=("${build[@]}")
for word in "$@"; do
  case "$word" in
    build | demo) ;;
    tests) wanted+=("${tests[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    screenshots) wanted+=("${screenshots[@]}") ;;
    -*) echo "usage: $0 [build|tests|bench|package|screenshots]... [PACKAGE]..." >&2; exit 2 ;;
    *) wanted+=("$word") ;;
  esac
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
offered() { apt-cache show --no-all-versions "$1" >/dev/null 2>&1; }

# The name of each entry this system uses: the first alternative offered by
# the package lists (or already installed); "" while the lists know none.
resolve() {
  local entry=$1 name
  IFS='|' read -r -a names <<<"$entry"
  for name in "${names[@]}"; do
    if installed "$name" || offered "$name"; then
      echo "$name"
      return
    fi
  done
}

missing=()
unresolved=()
pick() {
  missing=()
  unresolved=()
  local entry name
  for entry in "${wanted[@]}"; do
    name=$(resolve "$entry")
    if [ -z "$name" ]; then
      unresolved+=("$entry")
    elif ! installed "$name"; then
      missing+=("$name")
    fi
  done
  # Once each.
  if [ ${#missing[@]} -gt 0 ]; then
    mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
  fi
}

pick
[ ${#missing[@]} -eq 0 ] && [ ${#unresolved[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "install-deps.sh: these packages are missing, and installing them needs root (there is no sudo):" >&2
    printf '  %s\n' "${missing[@]}" "${unresolved[@]}" >&2
    echo "Ask an administrator to run, as root:  apt-get install --no-install-recommends ${missing[*]} ${unresolved[*]//|/ or }" >&2
    exit 1
  fi
fi

echo "Updating the package lists (apt-get update) ..."
"${as_root[@]}" apt-get update -qq
pick
if [ ${#unresolved[@]} -gt 0 ]; then
  echo "install-deps.sh: no package of these names is offered here: ${unresolved[*]}" >&2
  exit 1
fi
[ ${#missing[@]} -eq 0 ] && exit 0

# No service of what is installed now may start while it is installed
# (Debian's policy-rc.d: 101 = action forbidden); an existing policy stays.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts while it installs.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  own_policy=1
fi
cleanup() { [ "$own_policy" = 1 ] && "${as_root[@]}" rm -f "$policy"; }
trap cleanup EXIT

echo "Installing: ${missing[*]}"
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# What the new packages enabled by themselves is switched off and masked
# (deb-systemd-helper also where systemd does not run: a container, a chroot).
for name in "${missing[@]}"; do
  while IFS= read -r unit; do
    unit=$(basename "$unit")
    deb-systemd-helper --quiet is-enabled "$unit" 2>/dev/null || continue
    echo "install-deps.sh: $unit came enabled with $name: disabled, stopped and masked"
    if [ -d /run/systemd/system ]; then
      "${as_root[@]}" systemctl disable --now --quiet "$unit"
      "${as_root[@]}" systemctl mask --quiet "$unit"
    else
      "${as_root[@]}" deb-systemd-helper disable "$unit"
      "${as_root[@]}" deb-systemd-helper mask "$unit"
    fi
  done < <(dpkg -L "$name" 2>/dev/null | grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket)$' || true)
  # The init script's links, for a system started without systemd.
  if [ -x "/etc/init.d/$name" ] && compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$name" >/dev/null; then
    echo "install-deps.sh: /etc/init.d/$name came enabled: disabled"
    "${as_root[@]}" update-rc.d "$name" disable >/dev/null 2>&1 || true
  fi
done

#!/usr/bin/env bash
# Builds the Debian package from the CMake install rules and checks it.
#   scripts/package.sh             build-package/tarnwall_<version>_amd64.deb (with the windows)
#   scripts/package.sh --headless  build-package-headless/tarnwall-headless_<version>_amd64.deb (no Qt)
# Installs what is missing first (the build's packages and the checkers), then
# shows the package's metadata and files and runs lintian (which fails the
# script on an error), desktop-file-validate and appstreamcli validate.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-package
extra=()
case "${1:-}" in
  --headless) build=build-package-headless; extra=(-DTARNWALL_GUI=OFF) ;;
  "") ;;
  *) echo "usage: $0 [--headless]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh package

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DTARNWALL_TESTS=OFF -DTARNWALL_WERROR=ON "${extra[@]}"
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/*.deb)

dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
dpkg-deb -x "$deb" "$check"
for entry in "$check"/usr/share/applications/*.desktop "$check"/usr/share/tarnwall/autostart/*.desktop; do
  [ -e "$entry" ] || continue
  echo "desktop-file-validate ${entry#"$check"}"
  desktop-file-validate "$entry"
done
for info in "$check"/usr/share/metainfo/*.xml; do
  [ -e "$info" ] || continue
  appstreamcli validate --no-net "$info"
done
echo "lintian $deb"
lintian --fail-on error "$deb"
echo "Package: $deb"

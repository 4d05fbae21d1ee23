#!/usr/bin/env bash
# The Debian package made from this build folder: its files, its metadata,
# the menu entry and metainfo as the desktop checkers see them, and the
# installed program. Reuses the built programs (cpack only installs, strips
# and packs). Skipped (77) where dpkg-deb or cpack is missing.
set -euo pipefail
build=$1
for tool in dpkg-deb cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (apt-get install dpkg-dev cmake)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
gui=$(sed -n 's/^TARNWALL_GUI:BOOL=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=tarnwall
[ "$gui" = ON ] || name=tarnwall-headless
deb="$work/out/${name}_${version}_amd64.deb"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $deb"; exit 1; }

# Metadata.
[ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture"
depends=$(dpkg-deb -f "$deb" Depends)
# Debian 13 names some of them anew (libzip5, libssl3t64).
for lib in libc6 libsqlite3-0 'libzip[0-9]' libssl3; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
if [ "$gui" = ON ]; then
  grep -q libqt6widgets6 <<<"$depends" || fail "Depends lacks Qt: $depends"
  grep -Eq 'qt6-svg-plugins|libqt6svg6' <<<"$depends" || fail "Depends lacks the SVG plugins: $depends"
elif grep -q qt6 <<<"$depends"; then
  fail "the headless package depends on Qt: $depends"
fi

# Files: everything under /usr, and what a user and the desktop look for.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
grep -v '^/usr' "$work/files" | grep -v '^/$' && fail "files outside /usr"
grep -q '^/usr/local' "$work/files" && fail "files under /usr/local"
expected=(
  /usr/bin/tarnwall /usr/bin/tarnwall-reg /usr/bin/tarnwall-log
  /usr/share/man/man1/tarnwall.1.gz /usr/share/man/man1/tarnwall-reg.1.gz /usr/share/man/man1/tarnwall-log.1.gz
  /usr/lib/systemd/user/tarnwall.service /usr/lib/systemd/user/tarnwall-check.service
  /usr/lib/systemd/user/tarnwall-check.timer /usr/share/tarnwall/autostart/tarnwall.desktop
  /usr/share/bash-completion/completions/tarnwall
  "/usr/share/doc/$name/manual/index.html" "/usr/share/doc/$name/copyright" "/usr/share/doc/$name/changelog.gz"
)
if [ "$gui" = ON ]; then
  expected+=(/usr/share/applications/com.orvane.tarnwall.desktop /usr/share/metainfo/com.orvane.tarnwall.metainfo.xml
             /usr/share/icons/hicolor/scalable/apps/tarnwall.svg)
  if grep -q '^TARNWALL_RSVG_CONVERT:FILEPATH=/' "$build/CMakeCache.txt"; then
    for size in 16 22 24 32 48 64 128 256; do
      expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/tarnwall.png")
    done
  else
    echo "NOTE: rsvg-convert was not found when the build was configured: no PNG icons to check"
  fi
fi
for file in "${expected[@]}"; do
  grep -qx "$file" "$work/files" || fail "missing $file"
done

# The installed tree: the programs run and find their manual where the
# program looks (its folder's ../share/doc/tarnwall/manual).
root="$work/root"
dpkg-deb -x "$deb" "$root"
out=$("$root/usr/bin/tarnwall" --version) || fail "tarnwall --version failed"
[ "$out" = "tarnwall $version" ] || fail "tarnwall --version: $out"
[ -f "$root/usr/bin/../share/doc/$name/manual/index.html" ] || fail "manual not beside the program"
readelf -S "$root/usr/bin/tarnwall" | grep -q "\.debug_info" && fail "tarnwall is not stripped"
for unit in "$root"/usr/lib/systemd/user/*.service; do
  grep -q '^ExecStart=tarnwall ' "$unit" || fail "$(basename "$unit"): $(grep ExecStart "$unit")"
  grep -q '%h\|\.local' "$unit" && fail "$(basename "$unit") names a home folder"
done
gzip -t "$root"/usr/share/man/man1/*.gz || fail "manual pages"
# The autostart entry's icon is one the package ships (the headless one names none).
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/tarnwall/autostart/tarnwall.desktop")
if [ -n "$icon" ] && ! grep -q "/icons/hicolor/.*/apps/$icon\.\(svg\|png\)$" "$work/files"; then
  fail "the autostart entry names the icon $icon, which the package does not ship"
fi

# The windows load Qt plugins that no linked library names: the extracted
# program, started offscreen on a fresh home, must draw its pictures, and
# every plugin it loads must come with a package it depends on (a missing
# SVG plugin leaves every picture blank).
if [ "$gui" = ON ] && command -v dpkg-query >/dev/null; then
  run_windows() { # OUTPUT: starts the program, lists its loaded plugins, ends it with SIGTERM
    local out=$1 pid maps=""
    mkdir -p "$out/home" "$out/xdg" "$out/runtime" && chmod 700 "$out/runtime"
    env -i PATH=/usr/bin:/bin HOME="$out" TARNWALL_HOME="$out/home" XDG_CONFIG_HOME="$out/xdg" \
      XDG_RUNTIME_DIR="$out/runtime" QT_QPA_PLATFORM=offscreen ${QT_QPA_PLATFORM_PLUGIN_PATH:+QT_QPA_PLATFORM_PLUGIN_PATH=$QT_QPA_PLATFORM_PLUGIN_PATH} \
      "$root/usr/bin/tarnwall" >"$out/stdout" 2>"$out/stderr" &
    pid=$!
    # Until the pictures were drawn (or found not to be drawable).
    for _ in $(seq 1 150); do
      maps=$(cat "/proc/$pid/maps" 2>/dev/null || true)
      grep -q 'libqsvg' <<<"$maps" && break
      grep -q 'pictures cannot be drawn' "$out/stderr" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    sleep 0.5
    maps=$(cat "/proc/$pid/maps" 2>/dev/null || echo "$maps")
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
    grep -o '/[^ ]*/qt6/plugins/[^ ]*\.so' <<<"$maps" | sort -u >"$out/plugins" || true
  }
  run_windows "$work/windows"
  grep -q 'pictures cannot be drawn' "$work/windows/stderr" && fail "the pictures do not load: $(cat "$work/windows/stderr")"
  grep -q '/imageformats/libqsvg\.so$\|/iconengines/libqsvgicon\.so$' "$work/windows/plugins" ||
    fail "no SVG plugin was loaded: $(tr '\n' ' ' <"$work/windows/plugins")"
  while IFS= read -r plugin; do
    owner=$(dpkg-query -S "$plugin" 2>/dev/null | head -1 | cut -d: -f1)
    [ -n "$owner" ] || { echo "NOTE: $plugin belongs to no package"; continue; }
    grep -Eq "(^|, )$owner( |,|\$)" <<<"$depends" || fail "the windows load $plugin of $owner, which is not in Depends: $depends"
  done <"$work/windows/plugins"
  # The check itself: with Qt's plugins out of reach (but the offscreen
  # platform), the program says that its pictures cannot be drawn.
  platforms=$(dirname "$(grep -m1 '/platforms/' "$work/windows/plugins" || true)")
  if [ "$platforms" != . ]; then
    printf '[Paths]\nPlugins = %s\n' "$work/no-plugins" >"$root/usr/bin/qt.conf"
    QT_QPA_PLATFORM_PLUGIN_PATH=$platforms run_windows "$work/without"
    rm -f "$root/usr/bin/qt.conf"
    grep -q 'pictures cannot be drawn' "$work/without/stderr" ||
      fail "without the SVG plugins nothing was said: $(cat "$work/without/stderr")"
  fi
fi

# What the desktop's own checkers say.
entries=("$root"/usr/share/tarnwall/autostart/tarnwall.desktop)
[ "$gui" = ON ] && entries+=("$root/usr/share/applications/com.orvane.tarnwall.desktop")
if command -v desktop-file-validate >/dev/null; then
  for entry in "${entries[@]}"; do
    desktop-file-validate "$entry" || fail "desktop-file-validate $(basename "$entry")"
  done
else
  echo "NOTE: desktop-file-validate is not installed (desktop-file-utils): entries not validated"
fi
if [ "$gui" = ON ]; then
  if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$root/usr/share/metainfo/com.orvane.tarnwall.metainfo.xml" || fail "appstreamcli"
  else
    echo "NOTE: appstreamcli is not installed (appstream): metainfo not validated"
  fi
fi
exit $failed

#!/usr/bin/env bash
# Pictures of the desktop program for the README: starts the windows under
# Xvfb on a sample program folder and saves PNGs into docs/screenshots/.
#
# The sample folder has items in every state: runs that completed, one that
# completed with warnings, one that ended in error, one on a day it is not
# enabled, and one waiting for its removable volume while the
# pictures are taken (a run in progress, with the volume prompt). Its activity
# log holds the warnings and errors of a headless run made first. An FTP
# server on 127.0.0.1 (pyftpdlib, anonymous) serves the format editor.
#
#   bash scripts/screenshots.sh [OUTDIR]   (default: docs/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/docs/screenshots}

bash scripts/install-deps.sh screenshots
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$(nproc)" --target tarnwall tarnwall-reg tarnwall-screenshots >/dev/null

work=$(mktemp -d /tmp/tarnwall-shots.XXXXXX)
ftp_pid=""
lock_pid=""
cleanup() {
  [ -n "$ftp_pid" ] && kill "$ftp_pid" 2>/dev/null || true
  [ -n "$lock_pid" ] && kill "$lock_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export TARNWALL_HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
# The mirror items go into B:\mirror\...: only a destination's last folder is made by a run.
mkdir -p "$TARNWALL_HOME" "$work/source" "$work/backup/mirror" "$work/usb" "$work/ftp"
mkdir -m 700 "$work/runtime"

# S: the sample source, B: the backup disk, R: a removable drive whose
# medium is out (an empty bay), N: a network share that is not there.
cat >"$TARNWALL_HOME/drives.conf" <<CONF
drive S: fixed "$work/source" SOURCE
drive B: fixed "$work/backup" BACKUP
drive R: removable "$work/usb" USBSTICK
drive N: remote "$work/missing-share" NAS
CONF

for d in docs/letters docs/reports photos/2026 projects/site mail; do mkdir -p "$work/source/$d"; done
for i in $(seq 1 12); do printf 'Letter %d\n' "$i" >"$work/source/docs/letters/letter-$i.txt"; done
mkdir -p "$work/source/videos"
for i in 01 02 03 04 05 06 07 08 09 10; do head -c 3000000 /dev/urandom >"$work/source/videos/clip-$i.mp4"; done
for i in 1 2 3; do printf 'Report %d\n' "$i" >"$work/source/docs/reports/report-$i.md"; done
for i in 1 2 3 4; do head -c 20000 /dev/urandom >"$work/source/photos/2026/img-$i.raw"; done
for f in index.html style.css notes.txt; do printf '%s\n' "$f" >"$work/source/projects/site/$f"; done
printf 'inbox\n' >"$work/source/mail/inbox.mbox"
for f in readme.txt data.bin; do printf '%s\n' "$f" >"$work/ftp/$f"; done
mkdir -p "$work/ftp/pub" && printf 'x\n' >"$work/ftp/pub/file.txt"

item() { # NAME SOURCE DEST [extra property lines]
  local name=$1 source=$2 dest=$3
  shift 3
  cat <<ITEM
    item
      Name = '$name'
      Rules = <
        item
          SourceDirectory = '$source'
          IncludeSubdirs = True
          RuleItems = <
            item
              Text = '*'
            end>
        end>
      DestinationPath = '$dest'
      DirectoryReplication = tdtIntelligent
      Options.OnDays = [$all_days]
ITEM
  for line in "$@"; do printf '      %s\n' "$line"; done
  printf '    end\n'
}
# Items run every day but one, which runs every day but today.
days=(dtMonday dtTuesday dtWednesday dtThursday dtFriday dtSaturday dtSunday)
today=$(($(date +%u) - 1))
other_days=$(for i in "${!days[@]}"; do if [ "$i" -ne "$today" ]; then printf "%s, " "${days[$i]}"; fi; done)
other_days=${other_days%, }
all_days=$(IFS=,; echo "${days[*]}" | sed 's/,/, /g')
{
  printf 'object TMirrorItemList\n  Collection = <\n'
  item 'Documents' 'S:\docs\' 'B:\mirror\docs\' 'Options.CopyType = moctCopy' 'KeepNOlderBackups = 3'
  item 'Photos archive' 'S:\photos\' 'B:\archives\' 'Options.CopyType = moctZIP' 'KeepNOlderBackups = 2'
  item 'Web projects' 'S:\projects\' 'B:\mirror\projects\' 'Options.CopyType = moctCopy' \
    'Options.CheckToSeeIfFilesOpen = True' 'Options.SkipOpenFiles = True'
  item 'Mail to NAS' 'S:\mail\' 'N:\mail\' 'Options.CopyType = moctCopy'
  item 'USB stick' 'S:\docs\' 'R:\docs\' 'Options.CopyType = moctCopy' 'NextExecution = 99999'
  item 'Reports (not today)' 'S:\docs\reports\' 'B:\reports\' 'Options.CopyType = moctCopy' \
    "Options.OnDays = [$other_days]"
  item 'Videos' 'S:\videos\' 'B:\mirror\videos\' 'Options.CopyType = moctCopy' 'NextExecution = 99999' \
    'Options.CheckToSeeIfFilesOpen = True' 'Options.OpenFileCheckType = ofctWait' \
    'Options.OpenFileCheckTime = 12' 'Options.SkipOpenFiles = False'
  printf '  >\nend\n'
} >"$work/items.txt"
"$root/build/tools/tarnwall-reg" set Items --text <"$work/items.txt"

# Another program holding FILE open (a POSIX lock) for SECONDS; lock_pid is
# the holder.
hold_open() { # FILE SECONDS
  python3 - "$1" "$2" <<'PY' &
import fcntl, sys, time
f = open(sys.argv[1], "r+")
fcntl.lockf(f, fcntl.LOCK_EX)
time.sleep(int(sys.argv[2]))
PY
  lock_pid=$!
  sleep 0.5
}

# A headless run first, for the states and the log: an open file in the web
# project (a warning), the missing share (an error).
hold_open "$work/source/projects/site/notes.txt" 120
"$root/build/tarnwall" --headless -check -runitem Documents Photos Web Mail >/dev/null 2>&1 || true
kill "$lock_pid" 2>/dev/null || true
lock_pid=""

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# Debian's python3 has pyftpdlib (another python3 may come first on PATH).
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -d "$work/ftp" >/dev/null 2>&1 &
ftp_pid=$!
up=""
for _ in $(seq 1 50); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then up=1 && break; fi
  sleep 0.1
done
[ -n "$up" ] || { echo "screenshots.sh: the FTP server did not start" >&2; exit 1; }
export TARNWALL_SHOT_FTP_PORT=$port

mkdir -p "$out"
# The Videos run copies half its clips, then waits for one another program
# holds open while the pictures are taken.
hold_open "$work/source/videos/clip-06.mp4" 300
# The USB stick's run starts at once and waits for its volume while the
# pictures are taken. A tray (trayer) on the server shows the tray's message.
xvfb-run -a -s "-screen 0 1280x960x24" sh -c \
  'trayer --edge top --align right --widthtype pixel --width 120 --height 24 & sleep 1; exec "$@"' \
  sh "$root/build/tools/screenshots/tarnwall-screenshots" "$out" -runitem "USB stick" Videos
echo "Pictures in $out"

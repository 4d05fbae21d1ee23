#!/usr/bin/env bash
# The main job: a headless backup of a generated sample folder.
#
# Installs what is missing, builds the program, makes a sample program folder
# (TARNWALL_HOME) with a drive table, generates a source folder, defines a
# mirror item that keeps three generations and a ZIP item that keeps two
# through the text form of the settings, runs "tarnwall -check -force" three times (changing the source in
# between), and prints the activity log as text and the destination tree.
#
#   bash scripts/demo.sh [FOLDER]   (default: a new folder under /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh build
# The tests are not built for the demo (scripts/test.sh switches them on).
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWALL_TESTS=OFF >/dev/null
fi
cmake --build build -j "$(nproc)" --target tarnwall tarnwall-reg tarnwall-log >/dev/null

demo=${1:-$(mktemp -d /tmp/tarnwall-demo.XXXXXX)}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
export TARNWALL_HOME="$demo/home" XDG_CONFIG_HOME="$demo/config"
rm -rf "$TARNWALL_HOME" "$demo/source" "$demo/backup"
mkdir -p "$TARNWALL_HOME" "$demo/source" "$demo/backup"

# Drives: S: is the sample source, B: the backup disk.
cat >"$TARNWALL_HOME/drives.conf" <<CONF
drive S: fixed "$demo/source" SOURCE
drive B: fixed "$demo/backup" BACKUP
CONF

# A generated source folder: text files in a few levels, some binary data,
# and files the item leaves out (*.tmp).
for d in docs/letters docs/reports photos/2026 code/src; do mkdir -p "$demo/source/$d"; done
for i in $(seq 1 12); do printf 'Letter %d\n' "$i" >"$demo/source/docs/letters/letter-$i.txt"; done
for i in 1 2 3; do printf 'Report %d\n' "$i" >"$demo/source/docs/reports/report-$i.md"; done
for i in 1 2 3 4; do head -c 20000 /dev/urandom >"$demo/source/photos/2026/img-$i.raw"; done
printf 'int main() { return 0; }\n' >"$demo/source/code/src/main.c"
printf 'scratch\n' >"$demo/source/code/build.tmp"

# The item, written by hand in the settings' text form and stored with
# tarnwall-reg (the inverse of "tarnwall-reg dump Items").
cat >"$demo/items.txt" <<'ITEMS'
object TMirrorItemList
  Collection = <
    item
      Name = 'Sample mirror'
      Rules = <
        item
          SourceDirectory = 'S:\'
          IncludeSubdirs = True
          RuleItems = <
            item
              Text = '*'
            end
            item
              Operation = trtExclude
              Text = '*.tmp'
            end>
        end>
      DestinationPath = 'B:\mirror\'
      Options.CopyType = moctCopy
      DirectoryReplication = tdtIntelligent
      KeepNOlderBackups = 3
    end
    item
      Name = 'Sample archive'
      Rules = <
        item
          SourceDirectory = 'S:\docs\'
          IncludeSubdirs = True
          RuleItems = <
            item
              Text = '*'
            end>
        end>
      DestinationPath = 'B:\archives\'
      Options.CopyType = moctZIP
      DirectoryReplication = tdtIntelligent
      KeepNOlderBackups = 2
    end>
end
ITEMS
"$root/build/tools/tarnwall-reg" set Items --text <"$demo/items.txt"
echo "Item stored; as the program reads it back:"
"$root/build/tools/tarnwall-reg" dump Items | sed 's/^/  /'

status=0
for pass in 1 2 3; do
  echo
  echo "== tarnwall -check -force (pass $pass)"
  "$root/build/tarnwall" -check -force || status=$?
  echo "exit status: $status"
  # Change the source for the next pass: one file edited, one new, one gone.
  printf 'Letter 1, edited in pass %d\n' "$pass" >"$demo/source/docs/letters/letter-1.txt"
  printf 'new in pass %d\n' "$pass" >"$demo/source/docs/new-$pass.txt"
  rm -f "$demo/source/docs/letters/letter-$((pass + 1)).txt"
done

echo
echo "== Activity log ($TARNWALL_HOME/QZ-Log.Log)"
"$root/build/tools/tarnwall-log"

echo
echo "== Destination tree ($demo/backup)"
for top in "$demo"/backup/*; do
  echo "$(basename "$top")/"
  (cd "$top" && find . -mindepth 1 | LC_ALL=C sort | sed -e 's|^\./||' -e 's|[^/]*/|  |g' -e 's|^|  |')
done
echo
if command -v unzip >/dev/null; then
  echo "== Members of archives/Sample archive.zip (unzip -l)"
  unzip -l "$demo/backup/archives/Sample archive.zip"
fi
echo "Sample folder: $demo"
exit "$status"

#!/usr/bin/env bash
# Restore and verify (the tarnwall program's --restore and --verify) beside
# their peers on a generated tree of FILES small files (default 20,000, mixed
# sizes, 100 folders), warm cache:
#
#   1. mirror restore to a new folder   vs cp -a of the mirror's folder
#   2. ZIP restore to a new folder      vs unzip of the archive
#   3. verify of the mirror             vs diff -r of the source and the mirror
#
# The backups are made once (tarnwall -check -force, not timed) through items
# written in the settings' text form. Each pair is timed RUNS times (default
# 5), alternating A and B; medians of the elapsed and of the CPU time (user +
# system, which a machine loaded by other work disturbs less), peak resident
# memory and the ratios A/B are printed with the load average. One more run of each under strace -c -f
# gives the system calls per file and the ones made most.
#
#   bash bench/restore_bench.sh            (uses build/, building what is missing)
#   FILES=5000 RUNS=3 bash bench/restore_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
FILES=${FILES:-20000}
RUNS=${RUNS:-5}
build=${BUILD:-$here/build}

if [[ ! -x $build/tarnwall || ! -x $build/tools/tarnwall-reg ]]; then
  [[ -f $build/CMakeCache.txt ]] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j2 --target tarnwall tarnwall-reg >/dev/null
fi
for tool in cp unzip diff sync strace /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "restore_bench.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${WORKDIR:-/var/tmp}/restore_bench.XXXXXX")
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
export TARNWALL_HOME=$work/home XDG_CONFIG_HOME=$work/config
mkdir -p "$TARNWALL_HOME" "$work/backup"
src=$work/src

# 100 folders, FILES/100 files each; sizes: 60 % up to 4 KiB, 35 % 4 to
# 16 KiB, 5 % 16 to 64 KiB.
/usr/bin/python3 "$here/bench/make_tree.py" "$src" "$FILES"

cat >"$TARNWALL_HOME/drives.conf" <<CONF
drive S: fixed "$src" SOURCE
drive B: fixed "$work/backup" BACKUP
CONF
item() { # NAME DESTINATION COPYTYPE
  cat <<ITEM
    item
      Name = '$1'
      Rules = <
        item
          SourceDirectory = 'S:\\'
          IncludeSubdirs = True
          RuleItems = <
            item
              Text = '*'
            end>
        end>
      DestinationPath = 'B:\\$2\\'
      Options.CopyType = $3
      DirectoryReplication = tdtIntelligent
      KeepNOlderBackups = 1
    end
ITEM
}
{
  echo "object TMirrorItemList"
  echo "  Collection = <"
  item M m moctCopy
  item Z z moctZIP
  echo "  >"
  echo "end"
} | sed 's/^  >$/  >/' | "$build/tools/tarnwall-reg" set Items --text
"$build/tarnwall" -check -force >"$work/backup.out" 2>&1 || { cat "$work/backup.out" >&2; exit 1; }
zip=$work/backup/z/Z.zip
[[ -f $zip && -d $work/backup/m ]] || { echo "restore_bench.sh: the backups were not made" >&2; ls -R "$work/backup" >&2; exit 1; }
echo "tree: $(find "$src" -type f | wc -l) files, $(du -sm "$src" | cut -f1) MB; archive $(du -m "$zip" | cut -f1) MB"
find "$src" "$work/backup" -type f -exec cat {} + >/dev/null # warm the cache

declare -A secs cpu mem calls top
timed() { # NAME COMMAND...: one run; appends seconds, CPU seconds and peak KB
  local name=$1; shift
  sync
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >"$work/$name.out" 2>"$work/$name.err" || {
    [[ $name == diff* || $name == verify* ]] || { echo "$name failed:" >&2; tail "$work/$name.out" "$work/$name.err" >&2; exit 1; }; }
  read -r s kb u k < <(tail -1 "$work/time.txt")
  secs[$name]+="$s "
  cpu[$name]+="$(awk -v u="$u" -v k="$k" 'BEGIN { print u + k }') "
  mem[$name]+="$kb "
}
counted() { # NAME COMMAND...: one run under strace -c -f
  local name=$1; shift
  strace -f -c -U calls,name -o "$work/$name.strace" "$@" >/dev/null 2>"$work/$name.err" || true
  calls[$name]=$(awk '$2 == "total" { print $1 }' "$work/$name.strace")
  top[$name]=$(awk '$2 != "total" && $1 ~ /^[0-9]+$/ { printf "%s %s\n", $1, $2 }' "$work/$name.strace" |
    sort -rn | head -5 | awk -v n="$FILES" '{ printf "%s %.2f, ", $2, $1 / n }')
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
maxof() { tr ' ' '\n' | sed '/^$/d' | sort -g | tail -1; }

# each HOW: every command once, through HOW (timed or counted), alternating A and B.
each() {
  rm -rf "$work/r" "$work/c" "$work/zr" "$work/u"
  $1 restore "$build/tarnwall" --restore M --to "$work/r"
  $1 cp_a cp -a "$work/backup/m" "$work/c"
  $1 zip_restore "$build/tarnwall" --restore Z --to "$work/zr"
  $1 unzip unzip -q "$zip" -d "$work/u"
  $1 verify "$build/tarnwall" --verify M
  $1 diff_r diff -r "$src" "$work/backup/m"
}
for ((i = 0; i < RUNS; i++)); do each timed; done
each counted
grep -q "^$FILES restored" "$work/restore.out" || { echo "restore_bench.sh: the mirror restore did not restore every file" >&2; tail -3 "$work/restore.out" >&2; exit 1; }
grep -q "^$FILES files compared, 0 differences" "$work/verify.out" || { echo "restore_bench.sh: verify found differences" >&2; tail -3 "$work/verify.out" >&2; exit 1; }

printf '\n%-34s %9s %9s %7s %9s %9s %7s %12s\n' "case (A vs B)" "A s" "B s" "A/B" "A cpu s" "B cpu s" "A/B" "calls/file"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0) ? a / b : 0 }'; }
row() { # LABEL A B
  local a b ca cb
  a=$(median <<<"${secs[$2]}")
  b=$(median <<<"${secs[$3]}")
  ca=$(median <<<"${cpu[$2]}")
  cb=$(median <<<"${cpu[$3]}")
  printf '%-34s %9s %9s %7.2f %9s %9s %7.2f %5.1f / %-5.1f\n' "$1" "$a" "$b" "$(ratio "$a" "$b")" "$ca" "$cb" "$(ratio "$ca" "$cb")" \
    "$(awk -v c="${calls[$2]}" -v n="$FILES" 'BEGIN { print c / n }')" "$(awk -v c="${calls[$3]}" -v n="$FILES" 'BEGIN { print c / n }')"
}
row "mirror restore vs cp -a" restore cp_a
row "ZIP restore vs unzip" zip_restore unzip
row "verify vs diff -r" verify diff_r
echo
for name in restore cp_a zip_restore unzip verify diff_r; do
  printf '%-12s peak %6s KB; calls per file: %s\n' "$name" "$(maxof <<<"${mem[$name]}")" "${top[$name]%, }"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $RUNS runs each, medians"

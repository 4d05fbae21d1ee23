#!/usr/bin/env bash
# Mirror runs (bench/mirror_bench.cpp: one TDirectCopy run, connect pause 0)
# beside cp -a and rsync on a generated tree of FILES small files (default
# 50,000, mixed sizes, about 420 MB in 1,000 folders), warm cache. Each pair
# is timed RUNS times (default 5), alternating A and B; medians and the peak
# resident memory of each tool are printed with the ratios A/B.
#
#   1. first mirror into an empty folder   vs cp -a       (and cp -a + sync -f)
#   2. re-run, nothing changed             vs rsync -a
#   3. re-run, 1 % changed, 0.2 % deleted  vs rsync -a --delete
#      (the run with DeleteDeletedFiles)
#   4. keep 3: a run after 1 % changed, keeping 3 backups
#                                          vs rsync -a --delete --link-dest=<previous>
#      into a new folder, and vs our own keep-1 run of the same change; the
#      disk all 3 generations use (du -s, a shared file counted once) beside
#      the source plus the bytes the last two changes wrote
#
# SETS picks the sets: "mirror" (1 to 3), "keep3" (4); both by default.
# A mirror run makes what it wrote durable (one syncfs of the destination)
# before it reports; cp and rsync do not, so cases 1 and 3 are also shown
# against the peer followed by sync -f. Every timed command starts with
# nothing waiting to be written (a sync before it, not timed): otherwise the
# writes of the step before (the tree's changes in case 3) would be charged to
# whichever tool syncs first.
#
# Times vary with the load of the machine; system calls do not. One more run
# of each case (and of its peer) under strace -c -f gives the system calls per
# file of the tree (per copied file for the first mirror), and the ones the
# program makes most.
#
#   bash bench/mirror_bench.sh                 (builds build-bench/ when needed)
#   FILES=10000 RUNS=3 bash bench/mirror_bench.sh
#   FILES=200000 RUNS=3 bash bench/mirror_bench.sh   (the flat-cost check, ~1.7 GB)
#   SETS=keep3 FILES=200000 RUNS=3 bash bench/mirror_bench.sh
#   MIRROR_BENCH=build/bench/mirror_bench ...   (a bench program built elsewhere)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
FILES=${FILES:-50000}
RUNS=${RUNS:-5}
SETS=${SETS:-mirror keep3}
bench=${MIRROR_BENCH:-$here/build-bench/bench/mirror_bench}

bash "$here/scripts/install-deps.sh" bench
if [[ ! -x $bench ]]; then
  cmake -S "$here" -B "$here/build-bench" -G Ninja -DTARNWALL_BENCH=ON -DTARNWALL_TESTS=OFF >/dev/null
  cmake --build "$here/build-bench" -j2 --target mirror_bench >/dev/null
fi
for tool in rsync cp sync strace /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "mirror_bench.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${WORKDIR:-/var/tmp}/mirror_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TARNWALL_HOME=$work/home
mkdir -p "$TARNWALL_HOME"
src=$work/src

# 100 folders of 10 subfolders, FILES/1000 files each; sizes: 60 % up to
# 4 KiB, 35 % 4 to 16 KiB, 5 % 16 to 64 KiB (8.4 KiB on average).
/usr/bin/python3 "$here/bench/make_tree.py" "$src" "$FILES" 10
echo "tree: $(find "$src" -type f | wc -l) files, $(du -sm "$src" | cut -f1) MB, $(find "$src" -mindepth 1 -type d | wc -l) folders"
find "$src" -type f -exec cat {} + >/dev/null # warm the cache

# timed NAME COMMAND...: one run; appends seconds and peak KB to NAME's lists.
declare -A secs mem
timed() {
  local name=$1; shift
  sync
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/$name.out" 2>"$work/$name.err" || {
    echo "$name failed:" >&2; cat "$work/$name.out" "$work/$name.err" >&2; exit 1; }
  read -r s kb <"$work/time.txt"
  secs[$name]+="$s "
  mem[$name]+="$kb "
}
# counted NAME COMMAND...: one run under strace -c -f; keeps the total of
# system calls in calls[NAME] and the five most frequent in top[NAME].
declare -A calls top
counted() {
  local name=$1; shift
  strace -f -c -U calls,name -o "$work/$name.strace" "$@" >/dev/null 2>"$work/$name.err" || {
    echo "$name failed under strace:" >&2; cat "$work/$name.err" >&2; exit 1; }
  calls[$name]=$(awk '$2 == "total" { print $1 }' "$work/$name.strace")
  top[$name]=$(awk '$2 != "total" && $1 ~ /^[0-9]+$/ { printf "%s %s\n", $1, $2 }' "$work/$name.strace" |
    sort -rn | head -5 | awk -v n="$FILES" '{ printf "%s %.2f, ", $2, $1 / n }')
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
maxof() { tr ' ' '\n' | sed '/^$/d' | sort -g | tail -1; }

# Report lines: one case, a ratio of two cases' medians, system calls per file.
row() { printf '%-44s %10.3f %12d\n' "$1" "$(echo "${secs[$2]}" | median)" "$(echo "${mem[$2]}" | maxof)"; }
ratio() {
  awk -v a="$(echo "${secs[$1]}" | median)" -v b="$(echo "${secs[$2]}" | median)" -v goal="$3" -v label="$4" \
    'BEGIN { r = (b > 0) ? a / b : 0; printf "%-44s %8.2f   (goal <= %s)\n", label, r, goal }'
}
calls_row() {
  awk -v a="${calls[$2]}" -v b="${calls[$3]}" -v n="$FILES" -v label="$1" -v goal="$4" \
    'BEGIN { printf "%-44s %10.2f %10.2f   (<= %s)\n", label, a / n, b / n, goal }'
}

# 4. Keep 3. Each round appends to 1 % of the files (other files each round)
#    and prints the bytes those files now hold.
change_some() {
  /usr/bin/python3 - "$src" "$1" <<'PY'
import os, random, sys
root, round_ = sys.argv[1], int(sys.argv[2])
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
rnd = random.Random(300 + round_)
total = 0
for p in rnd.sample(files, max(1, len(files) // 100)):
    with open(p, "ab") as out:
        out.write(os.urandom(100))
    total += os.path.getsize(p)
print(total)
PY
}
keep3_set() {
  local k=$work/k3 one=$work/k1 round changed=() kb_src kb_ours kb_peer
  rm -rf "$k" "$k"-* "$work"/peer.* "$one"
  "$bench" "$src" "$k" --keep 3 --delete >/dev/null
  "$bench" "$src" "$one" --delete >/dev/null
  rsync -a "$src/" "$work/peer.0/"
  for ((round = 1; round <= RUNS + 1; round++)); do
    changed+=("$(change_some "$round")")
    if ((round == RUNS + 1)); then
      # One more round, counted: the same work under strace.
      sync
      counted keep3 "$bench" "$src" "$k" --keep 3 --delete
      counted keep3_rsync rsync -a --delete --link-dest="$work/peer.$((round - 1))" "$src/" "$work/peer.$round/"
      counted keep3_one "$bench" "$src" "$one" --delete
    else
      timed keep3 "$bench" "$src" "$k" --keep 3 --delete
      timed keep3_rsync rsync -a --delete --link-dest="$work/peer.$((round - 1))" "$src/" "$work/peer.$round/"
      rm -rf "$work/peer.$round.s"; sync
      timed keep3_rsync_sync sh -c "rsync -a --delete --link-dest='$work/peer.$((round - 1))' '$src/' '$work/peer.$round.s/' && sync -f '$work/peer.$round.s'"
      rm -rf "$work/peer.$round.s"
      timed keep3_one "$bench" "$src" "$one" --delete
    fi
    [[ -d $work/peer.$((round - 3)) ]] && rm -rf "$work/peer.$((round - 3))"
  done
  diff -r -x '.tarnwall-made-*' "$src" "$k" >/dev/null || { echo "the newest backup differs from the source" >&2; exit 1; }
  kb_src=$(du -sk "$src" | cut -f1)
  kb_ours=$(du -skc "$k" "$k"-[0-9]* | tail -1 | cut -f1)
  kb_peer=$(du -skc "$work"/peer.* | tail -1 | cut -f1)
  local n=${#changed[@]} changed_kb
  changed_kb=$(( (changed[n - 1] + changed[n - 2]) / 1024 ))
  printf '\n%-44s %10s %12s\n' "keep 3, 1 % changed (median of $RUNS)" seconds peak_rss_kb
  row "keep 3: mirror_bench --keep 3" keep3
  row "keep 3: rsync --link-dest into a new folder" keep3_rsync
  row "keep 3: the same && sync -f" keep3_rsync_sync
  row "keep 1: mirror_bench (same change)" keep3_one
  echo
  ratio keep3 keep3_rsync 1.0 "keep 3 / rsync --link-dest"
  ratio keep3 keep3_rsync_sync - "keep 3 / (rsync --link-dest && sync -f)"
  ratio keep3 keep3_one 1.5 "keep 3 / our keep 1"
  awk -v a="$kb_ours" -v s="$kb_src" -v c="$changed_kb" -v p="$kb_peer" \
    'BEGIN { printf "%-44s %8.3f   (goal <= 1.05; %d KB / (%d KB + %d KB changed); rsync %d KB)\n", "disk of 3 generations / (source + changed)", a / (s + c), a, s, c, p }'
  calls_row "system calls per file, keep 3 (vs rsync)" keep3 keep3_rsync 4
  calls_row "system calls per file, keep 1 (same change)" keep3_one keep3_rsync -
  printf '  most frequent, %-14s %s\n' "keep 3:" "${top[keep3]%, }"
}

has_set() { [[ " $SETS " == *" $1 "* ]]; }
if has_set mirror; then
# 1. First mirror.
for ((i = 0; i < RUNS; i++)); do
  rm -rf "$work/m" "$work/c" "$work/cs"; sync
  timed mirror_first "$bench" "$src" "$work/m"
  timed cp_a cp -a "$src" "$work/c"
  timed cp_a_sync sh -c "cp -a '$src' '$work/cs' && sync -f '$work/cs'"
done
rm -rf "$work/c" "$work/cs" "$work/m"
counted mirror_first "$bench" "$src" "$work/m"
rm -rf "$work/c"; counted cp_a cp -a "$src" "$work/c"; rm -rf "$work/c"
rm -rf "$work/r"; rsync -a "$src/" "$work/r/"

# 2. Nothing changed.
for ((i = 0; i < RUNS; i++)); do
  timed mirror_same "$bench" "$src" "$work/m"
  timed rsync_same rsync -a "$src/" "$work/r/"
done
counted mirror_same "$bench" "$src" "$work/m"
counted rsync_same rsync -a "$src/" "$work/r/"

# 3. 1 % changed (new contents, new size), 0.2 % deleted; each round changes
#    and deletes other files, so every run has the same amount to do.
for ((i = 0; i < RUNS; i++)); do
  /usr/bin/python3 - "$src" "$i" <<'PY'
import os, random, sys
root, round_ = sys.argv[1], int(sys.argv[2])
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
rnd = random.Random(100 + round_)
picked = rnd.sample(files, len(files) // 100 + len(files) // 500)
for p in picked[: len(files) // 100]:
    with open(p, "ab") as out:
        out.write(os.urandom(100))
for p in picked[len(files) // 100:]:
    os.remove(p)
PY
  if ((i == RUNS - 1)); then
    # The last round is counted: the same work, once more under strace.
    cp -a "$work/m" "$work/m2"; cp -a "$work/r" "$work/r2"
    counted mirror_change "$bench" "$src" "$work/m2" --delete
    counted rsync_change rsync -a --delete "$src/" "$work/r2/"
    rm -rf "$work/m2" "$work/r2"
  fi
  cp -a "$work/r" "$work/rs"
  timed mirror_change "$bench" "$src" "$work/m" --delete
  timed rsync_change rsync -a --delete "$src/" "$work/r/"
  timed rsync_change_sync sh -c "rsync -a --delete '$src/' '$work/rs/' && sync -f '$work/rs'"
  rm -rf "$work/rs"
  diff -r "$src" "$work/m" >/dev/null || { echo "mirror differs from the source" >&2; exit 1; }
done

printf '\n%-44s %10s %12s\n' "case (median of $RUNS)" seconds peak_rss_kb
row "first mirror: mirror_bench" mirror_first
row "first mirror: cp -a" cp_a
row "first mirror: cp -a && sync -f" cp_a_sync
row "nothing changed: mirror_bench" mirror_same
row "nothing changed: rsync -a" rsync_same
row "1 % changed: mirror_bench --delete" mirror_change
row "1 % changed: rsync -a --delete" rsync_change
row "1 % changed: rsync -a --delete && sync -f" rsync_change_sync

echo
ratio mirror_first cp_a - "first mirror / cp -a"
ratio mirror_first cp_a_sync 1.2 "first mirror / (cp -a && sync -f)"
ratio mirror_same rsync_same 1.0 "nothing changed / rsync -a"
ratio mirror_change rsync_change 1.0 "1 % changed / rsync -a --delete"
ratio mirror_change rsync_change_sync - "1 % changed / (rsync -a --delete && sync -f)"
awk -v a="$(echo "${mem[mirror_same]} ${mem[mirror_change]}" | maxof)" \
  -v b="$(echo "${mem[rsync_same]} ${mem[rsync_change]}" | maxof)" \
  'BEGIN { printf "%-44s %8.2f   (goal <= 1.5; %d KB / %d KB)\n", "peak memory, nothing or 1 % / rsync", a / b, a, b }'
# What a first mirror holds per file: its peak above that of a run over an
# empty folder (the program itself).
mkdir -p "$work/empty"
timed mirror_empty "$bench" "$work/empty" "$work/e"
awk -v a="$(echo "${mem[mirror_first]}" | maxof)" -v b="$(echo "${mem[mirror_empty]}" | maxof)" -v n="$FILES" \
  'BEGIN { printf "%-44s %8.0f   (goal <= 100; peak %d KB, empty run %d KB)\n", "first mirror: bytes per file", (a - b) * 1024 / n, a, b }'

echo
printf '%-44s %10s %10s   (goal)\n' "system calls per file (strace -c -f)" ours peer
calls_row "first mirror (vs cp -a)" mirror_first cp_a 12
calls_row "nothing changed (vs rsync -a)" mirror_same rsync_same 3
calls_row "1 % changed (vs rsync -a --delete)" mirror_change rsync_change -
for name in mirror_first mirror_same mirror_change; do
  printf '  most frequent, %-14s %s\n' "$name:" "${top[$name]%, }"
done
fi

if has_set keep3; then
  keep3_set
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

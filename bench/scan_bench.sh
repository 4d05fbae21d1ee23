#!/usr/bin/env bash
# Scans a generated tree of FILES files (default 100,000) with the directory
# scanners and times the same tree with find and an rsync dry run.
# Prints, per tool: best elapsed seconds of RUNS runs, files per second, peak
# resident memory, and the scanner's ratios to find and rsync.
#
#   bash bench/scan_bench.sh            (builds build-bench/ when needed)
#   FILES=20000 RUNS=5 bash bench/scan_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
FILES=${FILES:-100000}
RUNS=${RUNS:-3}
bench=${SCAN_BENCH:-$here/build-bench/bench/scan_bench}

bash "$here/scripts/install-deps.sh" bench
if [[ ! -x $bench ]]; then
  cmake -S "$here" -B "$here/build-bench" -G Ninja -DTARNWALL_BENCH=ON -DTARNWALL_TESTS=OFF >/dev/null
  cmake --build "$here/build-bench" -j2 --target scan_bench >/dev/null
fi
for tool in rsync find /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "scan_bench.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/scan_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src" "$work/dest" "$work/rsync-dest"

# 100 folders of 10 subfolders of FILES/1000 files each (1,111 folders in all).
/usr/bin/python3 - "$src" "$FILES" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
per = max(1, total // 1000)
made = 0
for a in range(100):
    for b in range(10):
        d = os.path.join(root, f"dir{a:03d}", f"sub{b}")
        os.makedirs(d, exist_ok=True)
        for f in range(per):
            if made == total:
                break
            with open(os.path.join(d, f"file{f:04d}.dat"), "w") as out:
                out.write("x" * (made % 97))
            made += 1
PY
generated=$(find "$src" -type f | wc -l)
echo "tree: $src, $generated files"

# best_of NAME COMMAND...: runs COMMAND RUNS times; sets best_s and best_kb.
best_of() {
  local name=$1; shift
  best_s=""; best_kb=""
  for ((i = 0; i < RUNS; i++)); do
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/$name.out"
    read -r s kb <"$work/time.txt"
    if [[ -z $best_s ]] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; best_kb=$kb; fi
  done
}

find "$src" -type f >/dev/null # warm the cache
declare -A secs mem
best_of find sh -c "find '$src' -type f | wc -l"; secs[find]=$best_s; mem[find]=$best_kb
best_of rsync rsync -an --stats "$src/" "$work/rsync-dest/"; secs[rsync]=$best_s; mem[rsync]=$best_kb
best_of walk "$bench" walk "$src"; secs[walk]=$best_s; mem[walk]=$best_kb
echo "scanner walk:  $(cat "$work/walk.out")"
best_of rules "$bench" rules "$src" "$work/dest"; secs[rules]=$best_s; mem[rules]=$best_kb
echo "scanner rules: $(cat "$work/rules.out")"

printf '\n%-28s %10s %14s %14s %12s %12s\n' tool seconds files/s peak_rss_kb "x find" "x rsync"
for t in find rsync walk rules; do
  awk -v t="$t" -v s="${secs[$t]}" -v kb="${mem[$t]}" -v n="$generated" \
      -v f="${secs[find]}" -v r="${secs[rsync]}" 'BEGIN {
    label = t; if (t == "walk") label = "TDirectoryScanner"; if (t == "rules") label = "TRuleBasedDirectoryScanner";
    if (t == "find") label = "find -type f | wc -l"; if (t == "rsync") label = "rsync -an --stats";
    fs = (s > 0) ? n / s : 0
    printf "%-28s %10.2f %14.0f %14d %12.2f %12.2f\n", label, s, fs, kb, (f > 0 ? s / f : 0), (r > 0 ? s / r : 0)
  }'
done

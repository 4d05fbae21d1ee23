#!/usr/bin/env bash
# Runs that keep 3 backups (bench/mirror_bench.cpp --keep 3) on a generated
# tree of FILES small files (default 5,000): a first run, then ROUNDS runs
# (default 3) each after 1 % of the files changed, beside
# rsync -a --delete --link-dest=<previous> into a new folder. Prints the
# median seconds of the runs after a change, and the disk used by all kept
# backups at the end (du -s over the generations, which counts a shared file
# once) beside the source's.
#
#   bash bench/generations_bench.sh
#   MIRROR_BENCH=/path/to/mirror_bench FILES=20000 bash bench/generations_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
FILES=${FILES:-5000}
ROUNDS=${ROUNDS:-3}
bench=${MIRROR_BENCH:-$here/build-bench/bench/mirror_bench}
if [[ ! -x $bench ]]; then
  cmake -S "$here" -B "$here/build-bench" -G Ninja -DTARNWALL_BENCH=ON -DTARNWALL_TESTS=OFF >/dev/null
  cmake --build "$here/build-bench" -j2 --target mirror_bench >/dev/null
fi

work=$(mktemp -d "${WORKDIR:-/var/tmp}/generations_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TARNWALL_HOME=$work/home
mkdir -p "$TARNWALL_HOME"
src=$work/src

# Folders of 50 files, 1 to 16 KiB each.
/usr/bin/python3 - "$src" "$FILES" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
block = os.urandom(1 << 16)
for i in range(total):
    d = os.path.join(root, f"dir{i // 50:04d}")
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 16384)
    start = rnd.randint(0, len(block) - size)
    with open(os.path.join(d, f"file{i:06d}.dat"), "wb") as out:
        out.write(block[start:start + size])
PY

# Rewrites 1 % of the files (another choice each round).
change() {
  /usr/bin/python3 - "$src" "$1" <<'PY'
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
rnd = random.Random(seed)
for path in rnd.sample(files, max(1, len(files) // 100)):
    with open(path, "ab") as out:
        out.write(os.urandom(512))
PY
}

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ours="" peer=""
"$bench" "$src" "$work/ours" --keep 3 --delete >/dev/null
rsync -a --delete "$src/" "$work/peer.0/"
for round in $(seq 1 "$ROUNDS"); do
  change "$round"
  sync
  start=$(date +%s.%N)
  "$bench" "$src" "$work/ours" --keep 3 --delete >/dev/null
  ours+="$(echo "$(date +%s.%N) - $start" | bc) "
  sync
  start=$(date +%s.%N)
  rsync -a --delete --link-dest="$work/peer.$((round - 1))" "$src/" "$work/peer.$round/"
  sync -f "$work/peer.$round"
  peer+="$(echo "$(date +%s.%N) - $start" | bc) "
  # Keep 3 on the peer's side too.
  [[ $round -ge 3 ]] && rm -rf "$work/peer.$((round - 3))"
done

kb() { du -sk "$1" | cut -f1; }
echo "files: $FILES, runs after a 1 % change: $ROUNDS"
echo "seconds (median): tarnwall keep 3 $(echo "$ours" | median)  rsync --link-dest $(echo "$peer" | median)"
echo "KB source: $(kb "$src")"
echo "KB all generations: tarnwall $(du -skc "$work"/ours "$work"/ours-[0-9]* | tail -1 | cut -f1)  rsync $(du -skc "$work"/peer.* | tail -1 | cut -f1)"

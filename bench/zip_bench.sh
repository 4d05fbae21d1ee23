#!/usr/bin/env bash
# ZIP backups beside Debian's zip on one generated tree of FILES small files
# (default 10,000, about 8.4 KB each on average: two thirds text, one third
# hardly compressible). A and B alternate, warm cache; medians of RUNS runs
# (default 5) of elapsed and CPU time, the elapsed ratio A/B and peak resident
# memory. On a loaded machine the elapsed times say more about the load than
# about the programs: the load average is printed beside them.
#
#   first:     an archive at level 9 with TInfoZIP   vs  zip -r -9
#   unchanged: a ZIP copy run with nothing changed   vs  cp archive + zip -u -r
#   1% changed: a ZIP copy run after 1 % of the files changed  vs  the same
#   encrypted: the first archive and the 1 % changed run with every member
#              encrypted (AES-256)  vs  ours unencrypted (the goal: at most 1.15)
#
# One more run of each case under strace -c -f gives the system calls per file
# of the tree, which, unlike the times, do not depend on the load.
#
#   bash bench/zip_bench.sh            (builds build-bench/ when needed)
#   FILES=50000 RUNS=5 bash bench/zip_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
FILES=${FILES:-10000}
RUNS=${RUNS:-5}
bench=${ZIP_BENCH:-$here/build-bench/bench/zip_bench}

bash "$here/scripts/install-deps.sh" bench
if [[ ! -x $bench ]]; then
  cmake -S "$here" -B "$here/build-bench" -G Ninja -DTARNWALL_BENCH=ON -DTARNWALL_TESTS=OFF >/dev/null
  cmake --build "$here/build-bench" -j2 --target zip_bench >/dev/null
fi
for tool in zip unzip strace /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "zip_bench.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zip_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
export TARNWALL_HOME=$work/home
mkdir -p "$src" "$work/dst" "$TARNWALL_HOME"

/usr/bin/python3 - "$src" "$FILES" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
per = 100
for i in range(total):
    d = os.path.join(root, f"dir{i // (per * 10):03d}", f"sub{(i // per) % 10}")
    os.makedirs(d, exist_ok=True)
    size = int(rng.expovariate(1 / 8400)) + 1
    if i % 3 == 2:
        data = rng.randbytes(size // 2) + bytes(size - size // 2)
    else:
        text = []
        n = 0
        while n < size:
            w = rng.choice(words)
            text.append(w)
            n += len(w) + 1
        data = " ".join(text).encode()[:size]
    with open(os.path.join(d, f"file{i:06d}.dat"), "wb") as out:
        out.write(data)
PY
(cd "$src" && find . -type f | sed 's|^\./||' | sort >"$work/list")
bytes=$(du -sb "$src" | cut -f1)
echo "tree: $(wc -l <"$work/list") files, $((bytes / 1000000)) MB, $(nproc) cores"
find "$src" -type f -exec cat {} + >/dev/null # warm the cache

# timed NAME COMMAND...: appends elapsed seconds, peak KB and CPU seconds
# (user + system) to $work/NAME.times.
timed() {
  local name=$1; shift
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >"$work/$name.out" 2>&1 || {
    # zip -u says 12 when there is nothing to update; anything else is a failure.
    local rc=$?
    [[ $name == zipu* && $rc == 12 ]] || { echo "$name failed ($rc):"; cat "$work/$name.out"; exit 1; }
  }
  tail -1 "$work/time.txt" | awk '{print $1, $2, $3 + $4}' >>"$work/$name.times"
}
# pair ROUND NAME_A CMD_A NAME_B CMD_B: runs both, A first in even rounds.
pair() {
  if (($1 % 2 == 0)); then
    timed "$2" sh -c "$3"
    timed "$4" sh -c "$5"
  else
    timed "$4" sh -c "$5"
    timed "$2" sh -c "$3"
  fi
}
# counted NAME COMMAND: one run under strace -c -f; the total of system calls
# goes to $work/NAME.calls.
counted() {
  strace -f -c -U calls,name -o "$work/$1.strace" sh -c "$2" >/dev/null 2>&1 || {
    local rc=$?
    [[ $1 == zipu* && $rc == 12 ]] || { echo "$1 failed under strace ($rc)"; exit 1; }
  }
  awk '$2 == "total" { print $1 }' "$work/$1.strace" >"$work/$1.calls"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
report() { # report A B LABEL
  local a b ka kb ca cb
  a=$(cut -d' ' -f1 "$work/$1.times" | median); b=$(cut -d' ' -f1 "$work/$2.times" | median)
  ka=$(cut -d' ' -f2 "$work/$1.times" | sort -n | tail -1); kb=$(cut -d' ' -f2 "$work/$2.times" | sort -n | tail -1)
  ca=$(cut -d' ' -f3 "$work/$1.times" | median); cb=$(cut -d' ' -f3 "$work/$2.times" | median)
  printf '%-11s ours %6.2f s (cpu %5.2f s, %6d KB peak)  zip %6.2f s (cpu %5.2f s, %6d KB peak)  ratio %.2f\n' \
    "$3" "$a" "$ca" "$ka" "$b" "$cb" "$kb" "$(awk -v a="$a" -v b="$b" 'BEGIN{print (b > 0 ? a / b : 0)}')"
}

# 1. First archive, level 9; and encrypted, beside it.
printf 'bench password' >"$work/password"
chmod 600 "$work/password"
encrypted="ZIP_BENCH_PASSWORD_FILE='$work/password'"
rm -f "$work/ours.zip" "$work/zip.zip"
counted first "'$bench' add '$src' '$work/list' '$work/ours.zip' 9"
counted zipfirst "cd '$src' && zip -q -r -9 '$work/zip.zip' ."
for ((i = 0; i < RUNS; i++)); do
  rm -f "$work/ours.zip" "$work/zip.zip" "$work/enc.zip"
  pair "$i" first "'$bench' add '$src' '$work/list' '$work/ours.zip' 9" \
    zipfirst "cd '$src' && zip -q -r -9 '$work/zip.zip' ."
  pair "$i" encfirst "$encrypted '$bench' add '$src' '$work/list' '$work/enc.zip' 9" \
    plainfirst "'$bench' add '$src' '$work/list' '$work/ours.zip.2' 9 && rm '$work/ours.zip.2'"
done
7z t -p'bench password' "$work/enc.zip" >/dev/null
unzip -tqq "$work/ours.zip" >/dev/null
ours_size=$(stat -c %s "$work/ours.zip"); zip_size=$(stat -c %s "$work/zip.zip")

# 2. and 3. Runs of the ZIP copy against cp + zip -u on archives of the same tree.
"$bench" run "$src" "$work/dst" Bench 9 >/dev/null
sh -c "$encrypted '$bench' run '$src' '$work/dst-enc' Bench 9" >/dev/null
enc_run="$encrypted '$bench' run '$src' '$work/dst-enc' Bench 9"
cp "$work/zip.zip" "$work/zbase.zip"
ours_run="'$bench' run '$src' '$work/dst' Bench 9"
zip_update="cp '$work/zbase.zip' '$work/zcopy.zip' && cd '$src' && zip -q -u -r -9 '$work/zcopy.zip' ."
for ((i = 0; i < RUNS; i++)); do
  pair "$i" unchanged "$ours_run" zipu_unchanged "$zip_update"
done
counted unchanged "$ours_run"
counted zipu_unchanged "$zip_update"
for ((i = 0; i < RUNS; i++)); do
  # A different 1 % of the files each round, one minute newer than before.
  /usr/bin/python3 - "$src" "$work/list" "$i" <<'PY'
import os, random, sys, time
root, listing, round_ = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = open(listing).read().split()
rng = random.Random(100 + round_)
stamp = time.time() + 60 * (round_ + 1)
for name in rng.sample(names, max(1, len(names) // 100)):
    p = os.path.join(root, name)
    with open(p, "ab") as f:
        f.write(b" changed in round %d" % round_)
    os.utime(p, (stamp, stamp))
PY
  if ((i == RUNS - 1)); then
    # The last round once more under strace, on copies of both archives.
    cp -a "$work/dst" "$work/dst.saved"
    counted changed "$ours_run"
    counted zipu_changed "$zip_update"
    rm -rf "$work/dst"; mv "$work/dst.saved" "$work/dst"
  fi
  # The encrypted run of the same change, before the pair in even rounds, after it in odd ones.
  ((i % 2 == 0)) && timed encchanged sh -c "$enc_run"
  pair "$i" changed "$ours_run" zipu_changed "$zip_update"
  ((i % 2 == 1)) && timed encchanged sh -c "$enc_run"
  mv "$work/zcopy.zip" "$work/zbase.zip"
done
7z t -p'bench password' "$work/dst-enc/Bench.zip" >/dev/null
unzip -tqq "$work/dst/Bench.zip" >/dev/null
/usr/bin/python3 -c "import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)" "$work/dst/Bench.zip"

echo
report first zipfirst "first -9"
printf '%-12s ours %d bytes, zip %d bytes: %.2f %% of zip\n' size "$ours_size" "$zip_size" \
  "$(awk -v a="$ours_size" -v b="$zip_size" 'BEGIN{print 100 * a / b}')"
report unchanged zipu_unchanged "unchanged"
report changed zipu_changed "1% changed"
encrypted_ratio() { # encrypted_ratio ENCRYPTED PLAIN LABEL
  local a b
  a=$(cut -d' ' -f1 "$work/$1.times" | median); b=$(cut -d' ' -f1 "$work/$2.times" | median)
  printf '%-11s encrypted %6.2f s, unencrypted %6.2f s: ratio %.2f (goal <= 1.15)\n' "$3" "$a" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN{print (b > 0 ? a / b : 0)}')"
}
encrypted_ratio encfirst plainfirst "encrypted first -9"
encrypted_ratio encchanged changed "encrypted 1% changed"
echo "(last run: $(cat "$work/changed.out"); load: $(cut -d' ' -f1-3 /proc/loadavg))"
files=$(wc -l <"$work/list")
calls() { awk -v a="$(cat "$work/$1.calls")" -v b="$(cat "$work/$2.calls")" -v n="$files" -v label="$3" \
  'BEGIN { printf "%-11s system calls per file (strace -c -f): ours %.2f, zip %.2f\n", label, a / n, b / n }'; }
calls first zipfirst "first -9"
calls unchanged zipu_unchanged "unchanged"
calls changed zipu_changed "1% changed"

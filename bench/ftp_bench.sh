#!/usr/bin/env bash
# Backs up generated trees to a vsftpd on 127.0.0.1 (started here from a
# generated configuration, stopped at the end) with the FTP destination, and
# the same trees with curl -T (all files in one command, one connection) and
# lftp mirror -R, alternating the tools, each RUNS times. Prints medians of
# the first backup (empty destination) and of a re-run with nothing changed,
# files per second or MB/s, peak resident memory, the ratios to curl and lftp,
# and the LIST and STOR commands of our re-run.
#
#   bash bench/ftp_bench.sh                                  (builds build-bench/ when needed)
#   SMALL_FILES=2000 BIG_FILES=20 BIG_MB=64 RUNS=5 bash bench/ftp_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
SMALL_FILES=${SMALL_FILES:-2000}
BIG_FILES=${BIG_FILES:-20}
BIG_MB=${BIG_MB:-64}
RUNS=${RUNS:-5}
bench=${FTP_BENCH:-$here/build-bench/bench/ftp_bench}

bash "$here/scripts/install-deps.sh" bench
if [[ ! -x $bench ]]; then
  cmake -S "$here" -B "$here/build-bench" -G Ninja -DTARNWALL_BENCH=ON -DTARNWALL_TESTS=OFF >/dev/null
  cmake --build "$here/build-bench" -j2 --target ftp_bench >/dev/null
fi
for tool in /usr/sbin/vsftpd curl lftp /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "ftp_bench.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ftp_bench.XXXXXX")
chmod 755 "$work"
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill -- "-$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- data: SMALL_FILES files of 4-64 KB in 20 folders; BIG_FILES files of BIG_MB MB
/usr/bin/python3 - "$work" "$SMALL_FILES" "$BIG_FILES" "$BIG_MB" <<'PY'
import os, random, sys
work, small, big, big_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7)
for i in range(small):
    d = os.path.join(work, "small", f"dir{i % 20:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:05d}.dat"), "wb") as f:
        f.write(os.urandom(rng.randint(4, 64) * 1024))
d = os.path.join(work, "big", "dir")
os.makedirs(d, exist_ok=True)
block = os.urandom(1024 * 1024)
for i in range(big):
    with open(os.path.join(d, f"big{i:02d}.bin"), "wb") as f:
        for _ in range(big_mb):
            f.write(block)
PY

# --- server: anonymous, chrooted to a read-only folder with a writable pub/
mkdir -p "$work/root/pub" "$work/empty"
chmod 555 "$work/root"
chmod 777 "$work/root/pub"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_umask=022
no_anon_password=YES
anon_root=$work/root
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
pasv_enable=YES
pasv_address=127.0.0.1
xferlog_enable=NO
connect_from_port_20=NO
max_per_ip=0
max_clients=0
EOF
setsid /usr/sbin/vsftpd "$work/vsftpd.conf" &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
url="ftp://127.0.0.1:$port"
pub=$work/root/pub

# --- the three tools: TOOL SET TARGET (remote folder below /pub)
# OURS=device measures the device's upload loop alone instead of a whole run.
run_ours() { "$bench" "${OURS:-run}" "$port" anonymous x@y "$work/$1" "/pub/$2" >"$work/ours.out"; }
run_curl() {
  local set=$1 target=$2 cfg=$work/curl.cfg
  : >"$cfg"
  (cd "$work/$set" && find . -type f | sort) | while read -r f; do
    printf 'upload-file = "%s"\nurl = "%s/pub/%s/%s"\n' "$work/$set/${f#./}" "$url" "$target" "${f#./}" >>"$cfg"
  done
  # PASV as ours: with EPSV this curl and vsftpd stall about a second on many uploads.
  curl -s -S --ftp-create-dirs --ftp-pasv --disable-epsv -u anonymous:x@y -K "$cfg"
}
run_lftp() {
  lftp -u anonymous,x@y -e "set ftp:passive-mode on; set net:max-retries 1; mirror -R --no-perms $work/$1 /pub/$2; quit" "$url" >/dev/null
}

# measure TOOL SET FRESH: one timed run; FRESH=1 empties the target first.
measure() {
  local tool=$1 set=$2 fresh=$3 target="$1-$2"
  if [[ $fresh == 1 ]]; then rm -rf "${pub:?}/$target"; fi
  /usr/bin/time -f "%e %M" -o "$work/time.txt" bash -c "$(declare -f run_ours run_curl run_lftp); \
    OURS='${OURS:-run}' work='$work' bench='$bench' port='$port' url='$url' run_$tool '$set' '$target'" >/dev/null
  cat "$work/time.txt"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR) print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

declare -A first rerun mem
for set in small big; do
  for tool in ours curl lftp; do : >"$work/$tool-$set.first"; : >"$work/$tool-$set.rerun"; : >"$work/$tool-$set.mem"; done
  for ((i = 0; i < RUNS; i++)); do
    for tool in ours curl lftp; do
      read -r s kb < <(measure "$tool" "$set" 1)
      echo "$s" >>"$work/$tool-$set.first"; echo "$kb" >>"$work/$tool-$set.mem"
      [[ $tool == ours ]] && cp "$work/ours.out" "$work/ours-$set-first.out"
      # curl has no "only changed files": a re-run would upload everything again.
      [[ $tool == curl ]] && continue
      read -r s kb < <(measure "$tool" "$set" 0)
      echo "$s" >>"$work/$tool-$set.rerun"
      [[ $tool == ours ]] && cp "$work/ours.out" "$work/ours-$set-rerun.out"
    done
  done
  for tool in ours curl lftp; do
    first[$tool-$set]=$(median <"$work/$tool-$set.first")
    rerun[$tool-$set]=$(median <"$work/$tool-$set.rerun")
    [[ -n ${rerun[$tool-$set]} ]] || rerun[$tool-$set]=-1
    mem[$tool-$set]=$(median <"$work/$tool-$set.mem")
  done
  echo "ours, $set, first backup: $(cat "$work/ours-$set-first.out")"
  echo "ours, $set, re-run:       $(cat "$work/ours-$set-rerun.out")"
done

small_mb=$(du -sm "$work/small" | cut -f1)
big_total=$((BIG_FILES * BIG_MB))
printf '\nmedians of %d runs: %d small files (%d MB), %d files of %d MB\n' "$RUNS" "$SMALL_FILES" "$small_mb" "$BIG_FILES" "$BIG_MB"
printf '%-6s %-5s %10s %12s %10s %12s\n' tool set first_s rate rerun_s peak_rss_kb
for set in small big; do
  for tool in ours curl lftp; do
    awk -v t="$tool" -v set="$set" -v f="${first[$tool-$set]}" -v r="${rerun[$tool-$set]}" -v kb="${mem[$tool-$set]}" \
        -v n="$SMALL_FILES" -v mb="$big_total" 'BEGIN {
      rate = (set == "small") ? sprintf("%.0f f/s", n / f) : sprintf("%.1f MB/s", mb / f)
      printf "%-6s %-5s %10.2f %12s %10s %12d\n", t, set, f, rate, (r < 0 ? "n/a" : sprintf("%.2f", r)), kb }'
  done
done
awk -v o="${first[ours-small]}" -v c="${first[curl-small]}" -v ob="${first[ours-big]}" -v lb="${first[lftp-big]}" 'BEGIN {
  printf "\nsmall files: ours/curl files per second %.2f (goal >= 1)\n", c / o
  printf "big files:   ours/lftp MB/s %.2f (goal >= 0.9)\n", lb / ob }'

#!/usr/bin/env bash
# Backs up generated trees to an sshd on 127.0.0.1 (started here from a
# generated configuration, host key and client key; stopped at the end) with
# the SFTP destination, and the same trees with rsync -a -e ssh, sftp -b (one
# put -r) and, for the big file, scp, each RUNS times, alternating the tools.
# Prints medians of the first backup (empty destination) and of a re-run with
# nothing changed, peak resident memory, and the ratios the goals name.
#
#   bash bench/sftp_bench.sh                               (builds build-bench/ when needed)
#   SMALL_FILES=2000 BIG_MB=1024 RUNS=3 bash bench/sftp_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
SMALL_FILES=${SMALL_FILES:-2000}
BIG_MB=${BIG_MB:-1024}
RUNS=${RUNS:-3}
bench=${SFTP_BENCH:-$here/build-bench/bench/sftp_bench}

bash "$here/scripts/install-deps.sh" bench
if [[ ! -x $bench ]]; then
  cmake -S "$here" -B "$here/build-bench" -G Ninja -DTARNWALL_BENCH=ON -DTARNWALL_TESTS=OFF >/dev/null
  cmake --build "$here/build-bench" -j2 --target sftp_bench >/dev/null
fi
for tool in /usr/sbin/sshd ssh ssh-keygen sftp scp rsync /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "sftp_bench.sh: $tool is missing (scripts/install-deps.sh bench)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sftp_bench.XXXXXX")
chmod 755 "$work"
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- data: SMALL_FILES files of 4-64 KB in 20 folders; one file of BIG_MB MB
/usr/bin/python3 - "$work" "$SMALL_FILES" "$BIG_MB" <<'PY'
import os, random, sys
work, small, big_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
for i in range(small):
    d = os.path.join(work, "small", f"dir{i % 20:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:05d}.dat"), "wb") as f:
        f.write(os.urandom(rng.randint(4, 64) * 1024))
os.makedirs(os.path.join(work, "big"), exist_ok=True)
block = os.urandom(1024 * 1024)
with open(os.path.join(work, "big", "big.bin"), "wb") as f:
    for _ in range(big_mb):
        f.write(block)
PY

# --- server: the running user with a generated key only, files below $work/remote
user=$(id -un)
mkdir -p "$work/remote" "$work/home"
[[ $(id -u) == 0 ]] && mkdir -p /run/sshd # privilege separation, as root only
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/id_client"
cp "$work/id_client.pub" "$work/authorized_keys"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel ERROR
MaxStartups 50
Subsystem sftp internal-sftp
EOF
/usr/sbin/sshd -D -e -f "$work/sshd_config" -p "$port" 2>"$work/sshd.log" &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
echo "[127.0.0.1]:$port $(cat "$work/host_key.pub")" >"$work/known_hosts"
export TARNWALL_HOME=$work/home
cp "$work/known_hosts" "$TARNWALL_HOME/known_hosts"
ssh_cmd="ssh -p $port -i $work/id_client -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes -o BatchMode=yes"

# --- the tools: TOOL SET TARGET (a folder below $work/remote)
run_ours() { "$bench" "$port" "$user" "$work/id_client" "$work/$1" "$work/remote/$2" >"$work/ours.out"; }
run_rsync() { rsync -a -e "$ssh_cmd" "$work/$1/" "$user@127.0.0.1:$work/remote/$2/"; }
run_sftp() {
  printf -- '-mkdir %s\nput -r %s/. %s\n' "$work/remote/$2" "$work/$1" "$work/remote/$2" >"$work/batch"
  sftp -q -P "$port" -i "$work/id_client" -o "UserKnownHostsFile=$work/known_hosts" -o BatchMode=yes \
    -b "$work/batch" "$user@127.0.0.1" >/dev/null
}
run_scp() {
  mkdir -p "$work/remote/$2"
  scp -q -P "$port" -i "$work/id_client" -o "UserKnownHostsFile=$work/known_hosts" -o BatchMode=yes \
    "$work/$1/big.bin" "$user@127.0.0.1:$work/remote/$2/big.bin"
}

# measure TOOL SET FRESH: one timed run ("seconds peak_kb"); FRESH=1 empties the target first.
measure() {
  local tool=$1 set=$2 fresh=$3 target="$1-$2"
  if [[ $fresh == 1 ]]; then rm -rf "${work:?}/remote/$target"; fi
  sync
  /usr/bin/time -f "%e %M" -o "$work/time.txt" bash -c "$(declare -f run_ours run_rsync run_sftp run_scp); \
    work='$work' bench='$bench' port='$port' user='$user' ssh_cmd='$ssh_cmd' run_$tool '$set' '$target'" >/dev/null
  cat "$work/time.txt"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR) print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

declare -A first rerun mem
for set in small big; do
  if [[ $set == small ]]; then tools=(ours rsync sftp); else tools=(ours rsync sftp scp); fi
  for tool in "${tools[@]}"; do : >"$work/$tool-$set.first"; : >"$work/$tool-$set.rerun"; : >"$work/$tool-$set.mem"; done
  for ((i = 0; i < RUNS; i++)); do
    for tool in "${tools[@]}"; do
      read -r s kb < <(measure "$tool" "$set" 1)
      echo "$s" >>"$work/$tool-$set.first"; echo "$kb" >>"$work/$tool-$set.mem"
      # sftp put and scp have no "only changed files".
      [[ $tool == ours || $tool == rsync ]] || continue
      read -r s kb < <(measure "$tool" "$set" 0)
      echo "$s" >>"$work/$tool-$set.rerun"
      [[ $tool == ours ]] && cp "$work/ours.out" "$work/ours-$set-rerun.out"
    done
  done
  for tool in "${tools[@]}"; do
    first[$tool-$set]=$(median <"$work/$tool-$set.first")
    rerun[$tool-$set]=$(median <"$work/$tool-$set.rerun")
    [[ -n ${rerun[$tool-$set]} ]] || rerun[$tool-$set]=-1
    mem[$tool-$set]=$(median <"$work/$tool-$set.mem")
  done
  echo "ours, $set, re-run: $(cat "$work/ours-$set-rerun.out")"
done

small_mb=$(du -sm "$work/small" | cut -f1)
printf '\nmedians of %d runs: %d small files (%d MB) in 20 folders; one file of %d MB\n' "$RUNS" "$SMALL_FILES" "$small_mb" "$BIG_MB"
printf '%-6s %-5s %10s %12s %10s %12s\n' tool set first_s rate rerun_s peak_rss_kb
for set in small big; do
  if [[ $set == small ]]; then tools=(ours rsync sftp); else tools=(ours rsync sftp scp); fi
  for tool in "${tools[@]}"; do
    awk -v t="$tool" -v set="$set" -v f="${first[$tool-$set]}" -v r="${rerun[$tool-$set]}" -v kb="${mem[$tool-$set]}" \
        -v n="$SMALL_FILES" -v mb="$BIG_MB" 'BEGIN {
      rate = (set == "small") ? sprintf("%.0f f/s", n / f) : sprintf("%.1f MB/s", mb / f)
      printf "%-6s %-5s %10.2f %12s %10s %12d\n", t, set, f, rate, (r < 0 ? "n/a" : sprintf("%.2f", r)), kb }'
  done
done
awk -v o="${first[ours-small]}" -v r="${first[rsync-small]}" -v s="${first[sftp-small]}" -v ob="${first[ours-big]}" \
    -v sb="${first[scp-big]}" -v orr="${rerun[ours-small]}" -v rr="${rerun[rsync-small]}" 'BEGIN {
  printf "\nsmall files, first: ours/rsync speed %.2f, ours/sftp put -r speed %.2f (goals >= 1.0)\n", r / o, s / o
  printf "big file, first:    ours/scp speed %.2f (goal >= 0.9)\n", sb / ob
  printf "small files, nothing changed: ours/rsync time %.2f (goal <= 1.0)\n", orr / rr }'

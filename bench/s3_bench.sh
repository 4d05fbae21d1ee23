#!/usr/bin/env bash
# Backs up generated trees to a one-node object-storage gateway on 127.0.0.1
# (tests/devices/s3/s3-gateway.sh, started here and stopped at the end) with
# the program ("tarnwall -check -force", an item whose keys come from the
# environment) and with "rclone sync" to the same bucket, alternating the
# tools, each RUNS times. Cases: SMALL_FILES small files, first upload and a
# re-run with nothing changed; one file of BIG_MB MB. Prints medians (files/s
# or MB/s, seconds), the requests the gateway served per run (its log) and
# peak resident memory (/usr/bin/time -v), and the ratios to rclone.
#
#   bash bench/s3_bench.sh
#   SMALL_FILES=5000 BIG_MB=1024 RUNS=3 bash bench/s3_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
SMALL_FILES=${SMALL_FILES:-5000}
BIG_MB=${BIG_MB:-1024}
RUNS=${RUNS:-3}
build=${BUILD:-$here/build}
program=$build/tarnwall
reg=$build/tools/tarnwall-reg
gateway=$here/tests/devices/s3/s3-gateway.sh

for tool in "$program" "$reg" rclone /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "s3_bench.sh: $tool is missing (build, scripts/install-deps.sh tests)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/s3_bench.XXXXXX")
started=0
cleanup() {
  [[ $started = 1 ]] && bash "$gateway" stop "$work/gw" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

eval "$(bash "$gateway" start "$work/gw")"
started=1
rgwlog=$work/gw/log/client.rgw.log
export AWS_ACCESS_KEY_ID=$S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET_KEY
# rclone reads its remote from the environment: no configuration file, no key on a command line.
export RCLONE_CONFIG_GW_TYPE=s3 RCLONE_CONFIG_GW_PROVIDER=Ceph
export RCLONE_CONFIG_GW_ACCESS_KEY_ID=$S3_ACCESS_KEY RCLONE_CONFIG_GW_SECRET_ACCESS_KEY=$S3_SECRET_KEY
export RCLONE_CONFIG_GW_ENDPOINT=$S3_ENDPOINT RCLONE_CONFIG_GW_REGION=$S3_REGION
# A CA bundle named for other services would make rclone refuse the plain-http gateway.
unset AWS_CA_BUNDLE
rclone mkdir gw:bench

mkdir -p "$work/small" "$work/big"
/usr/bin/python3 "$here/bench/make_tree.py" "$work/small" "$SMALL_FILES"
head -c $((BIG_MB << 20)) /dev/urandom >"$work/big/big.bin"

export TARNWALL_HOME=$work/home XDG_CONFIG_HOME=$work/config
mkdir -p "$TARNWALL_HOME"
echo "drive S: fixed \"$work\" SOURCE" >"$TARNWALL_HOME/drives.conf"
# One item per case, the keys from the environment (KeySource 1).
item() { # NAME SOURCE-FOLDER PREFIX
  cat <<ITEM
    item
      Name = '$1'
      Rules = <
        item
          SourceDirectory = 'S:\\$2\\'
          IncludeSubdirs = True
          RuleItems = <
            item
              Text = '*'
            end>
        end>
      DestinationPath = '/$3/'
      DirectoryReplication = tdtIntelligent
      IsS3Item = True
      S3Options.Endpoint = '$S3_ENDPOINT'
      S3Options.Bucket = 'bench'
      S3Options.KeySource = 1
    end
ITEM
}
define() { # NAME SOURCE PREFIX
  { echo "object TMirrorItemList"; echo "  Collection = <"; item "$@" | sed '$ s/end$/end>/'; echo "end"; } \
    >"$work/items.txt"
  "$reg" set Items --text <"$work/items.txt"
}

requests() { grep -c "req done" "$rgwlog" 2>/dev/null || echo 0; }
# timed LABEL COMMAND...: one run; prints "seconds requests peak-KB"
timed() {
  local before after
  before=$(requests)
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; return 1; }
  sleep 1 # the gateway logs a request when it is done
  after=$(requests)
  local secs kb
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$work/time")
  kb=$(awk -F': ' '/Maximum resident/ {print $2}' "$work/time")
  echo "$secs $((after - before)) $kb"
}
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

declare -A results
run_case() { # CASE SOURCE
  local case=$1 source=$2 r
  for r in $(seq 1 "$RUNS"); do
    # first upload: an empty prefix for each tool
    define "bench-$case" "$source" "ours-$case-$r"
    results[$case-ours-first]+="$(timed "$program" -check -force)"$'\n'
    results[$case-rclone-first]+="$(timed rclone sync "$work/$source" "gw:bench/rclone-$case-$r" --checksum=false)"$'\n'
    results[$case-ours-again]+="$(timed "$program" -check -force)"$'\n'
    results[$case-rclone-again]+="$(timed rclone sync "$work/$source" "gw:bench/rclone-$case-$r")"$'\n'
  done
}
run_case small small
run_case big big

report() { # CASE WHAT UNITS AMOUNT
  local case=$1 what=$2 amount=$4 tool secs reqs kb
  printf '%-26s' "$case $what"
  for tool in ours rclone; do
    secs=$(printf '%s' "${results[$case-$tool-$what]}" | awk 'NF {print $1}' | median)
    reqs=$(printf '%s' "${results[$case-$tool-$what]}" | awk 'NF {print $2}' | median)
    kb=$(printf '%s' "${results[$case-$tool-$what]}" | awk 'NF {print $3}' | median)
    eval "${tool}_secs=$secs"
    printf '  %-7s %8.2f s %10.1f %s %7d requests %7d MB peak' "$tool" "$secs" \
      "$(awk -v a="$amount" -v s="$secs" 'BEGIN {print a / (s > 0 ? s : 0.001)}')" "$3" "$reqs" $((kb / 1024))
  done
  awk -v a="$ours_secs" -v b="$rclone_secs" 'BEGIN {printf "   time ours/rclone %.2f\n", a / (b > 0 ? b : 0.001)}'
}
echo
echo "s3_bench: $SMALL_FILES small files, one file of $BIG_MB MB, medians of $RUNS runs (gateway $S3_ENDPOINT)"
report small first files/s "$SMALL_FILES"
report small again files/s "$SMALL_FILES"
report big first MB/s "$BIG_MB"
report big again MB/s "$BIG_MB"

#!/usr/bin/env bash
# s3-gateway.sh - a real, throwaway S3 endpoint for integration tests: a one-node
# Ceph cluster from Debian 12's own packages (Ceph 16.2 "pacific"):
# 1 ceph-mon + 1 ceph-osd (bluestore on a sparse 20 GB file DIR/osd/block; falls
# back to memstore, i.e. data in the OSD's RAM, if bluestore cannot be made)
# + radosgw (beast frontend) on 127.0.0.1:<free port>. No ceph-mgr, cluster
# auth "none", pool size 1, one S3 user with fixed keys, zonegroup api name
# us-east-1. Everything (config, data, logs, sockets, pids) lives under DIR.
# Time: start takes about 15-20 s (packages: scripts/install-deps.sh tests;
# without them start exits 3); stop takes 1-3 s.
# Memory: about 150 MB RSS for the three daemons when idle, 300-400 MB after
# tests move a few hundred MB (the OSD's caches are capped by osd memory
# target = 1 GB). With S3_SERVER_STORE=memstore the OSD holds all object data
# in RAM (about twice its size; capped at S3_SERVER_MEMSTORE_MB=1024 of data).
#
#   eval "$(s3-gateway.sh start DIR)"   # prints S3_ENDPOINT=... S3_ACCESS_KEY=...
#                                      #        S3_SECRET_KEY=... S3_REGION=...
#   s3-gateway.sh env DIR               # prints the same assignments again
#   s3-gateway.sh stop DIR              # stops the daemons by their recorded pids, removes DIR
#   s3-gateway.sh fixture-start DIR     # start for CTest: exit 0 with DIR/unavailable where it cannot run
#
# Clients: path-style addressing (http://127.0.0.1:PORT/BUCKET/KEY) works always;
# virtual-host style works as http://BUCKET.localhost:PORT/KEY. Requests must be
# SigV4 (or V2) signed and carry x-amz-content-sha256 (SDKs send it; curl 7.88's
# --aws-sigv4 does not, give it with -H). Progress messages go to stderr,
# only the assignments to stdout.
set -eEuo pipefail
set +m   # no job control: `setsid CMD &` must exec in place so that $! is the daemon

ACCESS_KEY=${S3_SERVER_ACCESS_KEY:-TESTACCESSKEY0000001}
SECRET_KEY=${S3_SERVER_SECRET_KEY:-testsecretkey0000000000000000000000000001}
REGION=us-east-1
STORE=${S3_SERVER_STORE:-bluestore}             # bluestore | memstore
BLUESTORE_GB=${S3_SERVER_BLUESTORE_GB:-20}      # bluestore: size of the sparse block file
MEMSTORE_MB=${S3_SERVER_MEMSTORE_MB:-1024}      # memstore: RAM for object data
MARKER=.s3-server     # marks a DIR made by this script; stop only removes such a DIR

say() { echo "s3-gateway: $*" >&2; }
die() { say "ERROR: $*"; exit 1; }

usage() {
  echo "usage: $0 start DIR | fixture-start DIR | stop DIR | env DIR" >&2
  exit 2
}

# --- packages -----------------------------------------------------------------
# scripts/install-deps.sh tests installs them; exit 3 says "cannot run here".
check_packages() {
  local pkgs=() c
  for c in ceph-mon:ceph-mon ceph-osd:ceph-osd radosgw:radosgw ceph:ceph-common \
           radosgw-admin:ceph-common monmaptool:ceph-base python3:python3 curl:curl \
           setsid:util-linux; do
    command -v "${c%%:*}" >/dev/null 2>&1 || case " ${pkgs[*]} " in
      *" ${c#*:} "*) ;;
      *) pkgs+=("${c#*:}") ;;
    esac
  done
  [ ${#pkgs[@]} -eq 0 ] && return 0
  say "missing packages: ${pkgs[*]} (bash scripts/install-deps.sh tests installs them)"
  exit 3
}

# --- helpers ------------------------------------------------------------------
osd_store_conf() {
  case $STORE in
    memstore) cat <<EOF
osd objectstore = memstore
memstore device bytes = $((MEMSTORE_MB * 1024 * 1024))
EOF
    ;;
    bluestore) cat <<EOF
osd objectstore = bluestore
bluestore block create = true
bluestore block size = $((BLUESTORE_GB * 1024 * 1024 * 1024))
osd memory target = 1073741824
EOF
    ;;
  esac
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# the pid is alive and not a zombie
alive() {
  local st
  [ -r "/proc/$1/stat" ] || return 1
  st=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

# the pid is alive and is a daemon of this DIR (guards against recycled pids)
ours() {
  alive "$1" && tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -F -- "--conf $CONF " >/dev/null
}

record_pid() { echo "$1 $2" >> "$DIR/pids"; }

ceph_cli() { timeout 60 ceph --conf "$CONF" --connect-timeout 30 "$@"; }
rgw_admin() { timeout 120 radosgw-admin --conf "$CONF" -n client.admin "$@"; }

# start a daemon detached from our session; its stdout/stderr go to log/NAME.out
launch() {
  local name=$1; shift
  setsid "$@" -f > "$DIR/log/$name.out" 2>&1 < /dev/null &
  local pid=$!
  record_pid "$name" "$pid"
  echo "$pid"
}

show_log() {
  local f
  for f in "$@"; do
    [ -s "$f" ] || continue
    say "--- last lines of ${f#"$DIR"/}:"
    grep -v '^$' "$f" | tail -n 15 >&2 || true
  done
}

wait_for() {  # wait_for SECONDS PID DESCRIPTION COMMAND...
  local secs=$1 pid=$2 what=$3; shift 3
  local t0=$SECONDS
  until "$@" >/dev/null 2>&1; do
    alive "$pid" || { say "$what: the daemon exited"; return 1; }
    [ $((SECONDS - t0)) -ge "$secs" ] && { say "$what: not ready after ${secs}s"; return 1; }
    sleep 0.5
  done
}

gw_answers() { [ "$(curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$1/")" = 200 ]; }
# Some builds name the folder of the object classes relative to nothing
# ("lib/<arch>/rados-classes"): the OSD then loads none and the gateway
# cannot start ("Operation not supported"). Name the installed folder.
osd_class_dir_conf() {
  local d
  for d in /usr/lib/*/rados-classes /usr/lib/rados-classes /usr/lib64/rados-classes; do
    if [ -d "$d" ]; then echo "osd class dir = $d"; return; fi
  done
}

osd_up() { ceph_cli osd stat | grep ' 1 up' >/dev/null; }

print_env() { cat "$DIR/env"; }

# resolve DIR to an absolute path without requiring it to exist
set_dir() {
  [ -n "${1:-}" ] || usage
  case $1 in /*) DIR=$1 ;; *) DIR=$PWD/$1 ;; esac
  DIR=${DIR%/}
  [ -n "$DIR" ] && [ "$DIR" != / ] || die "refusing DIR=/"
  CONF=$DIR/ceph.conf
}

# the cluster's config; rewritten when the store falls back to memstore
write_conf() {
  cat > "$CONF" <<EOF
# generated by s3-gateway.sh; everything of this cluster lives under $DIR
[global]
fsid = $FSID
mon host = v2:127.0.0.1:$MON_PORT
public addr = 127.0.0.1
ms bind msgr1 = false
auth cluster required = none
auth service required = none
auth client required = none
# radosgw defaults to a "secure" mon connection, which auth none cannot give
ms mon client mode = crc secure
keyring = /dev/null
run dir = $DIR/run
log file = $DIR/log/\$name.log
mon cluster log file = $DIR/log/cluster.log
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon max pg per osd = 1000
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data avail warn = 2
mon data avail crit = 1

[mon]
mon data = $DIR/mon

[osd]
osd data = $DIR/osd
osd class load list = *
osd class default list = *
$(osd_class_dir_conf)
$(osd_store_conf)

[client.rgw]
admin socket = $DIR/run/rgw.asok
rgw data = $DIR/rgw
rgw dns name = localhost
rgw thread pool size = 64
rgw gc obj min wait = 60
rgw gc processor period = 60
rgw gc processor max time = 60
EOF
}

# --- stop ---------------------------------------------------------------------
stop_daemons() {  # quiet when nothing is recorded
  [ -f "$DIR/pids" ] || return 0
  local name pid i sig
  # the gateway first (it waits for the cluster when it shuts down), then the
  # osd (SIGKILL: memstore would otherwise dump its whole content to disk), then the mon
  for name in rgw osd.0 mon.a; do
    while read -r n pid; do
      [ "$n" = "$name" ] || continue
      ours "$pid" || continue
      sig=TERM; [ "$name" = osd.0 ] && sig=KILL
      kill -s "$sig" "$pid" 2>/dev/null || true
      for i in $(seq 1 40); do alive "$pid" || break; sleep 0.25; done
      if alive "$pid"; then
        say "$name (pid $pid) ignored SIGTERM for 10 s; sending SIGKILL"
        kill -s KILL "$pid" 2>/dev/null || true
        for i in $(seq 1 20); do alive "$pid" || break; sleep 0.25; done
      fi
      alive "$pid" && say "WARNING: $name (pid $pid) is still running"
    done < "$DIR/pids"
  done
  rm -f "$DIR/pids"
}

cmd_stop() {
  set_dir "${1:-}"
  if [ ! -e "$DIR" ]; then say "$DIR does not exist; nothing to stop"; return 0; fi
  stop_daemons
  if [ -f "$DIR/$MARKER" ] || [ -z "$(ls -A "$DIR" 2>/dev/null)" ]; then
    rm -rf "$DIR"
    say "stopped; removed $DIR"
  else
    say "stopped; $DIR was not made by this script, left in place"
  fi
}

# --- start --------------------------------------------------------------------
start_failed() {
  [ -e "$DIR/.failed" ] && exit 1      # already reported (from a subshell)
  touch "$DIR/.failed"
  say "start failed; logs:"
  show_log "$DIR/log/mon.a.log" "$DIR/log/osd-mkfs.out" "$DIR/log/osd.0.log" \
           "$DIR/log/client.rgw.log" "$DIR/log/mon.a.out" "$DIR/log/osd.0.out" "$DIR/log/rgw.out"
  stop_daemons
  exit 1
}

cmd_start() {
  set_dir "${1:-}"
  case $STORE in bluestore|memstore) ;; *) die "S3_SERVER_STORE must be bluestore or memstore" ;; esac
  if [ -e "$DIR" ]; then
    if [ -f "$DIR/$MARKER" ]; then
      if [ -f "$DIR/env" ] && [ -f "$DIR/pids" ]; then
        local n pid all=1
        while read -r n pid; do ours "$pid" || all=0; done < "$DIR/pids"
        if [ "$all" = 1 ] && gw_answers "$(cat "$DIR/port")"; then
          say "already running in $DIR"
          print_env
          return 0
        fi
      fi
      say "$DIR holds a dead or half-started server; wiping it"
      stop_daemons
      rm -rf "$DIR"
    elif [ -n "$(ls -A "$DIR")" ]; then
      die "$DIR exists and is not empty; give a new or empty folder"
    fi
  fi
  check_packages

  local t0=$SECONDS
  mkdir -p "$DIR"/{log,run,mon,osd,rgw}
  touch "$DIR/$MARKER"
  trap start_failed ERR

  FSID=$(cat /proc/sys/kernel/random/uuid)
  MON_PORT=$(free_port)
  write_conf

  # monitor
  monmaptool --create --fsid "$FSID" --addv a "[v2:127.0.0.1:$MON_PORT]" "$DIR/monmap" >/dev/null
  ceph-mon --conf "$CONF" --id a --mkfs --monmap "$DIR/monmap" --keyring /dev/null
  local mon_pid
  mon_pid=$(launch mon.a ceph-mon --conf "$CONF" --id a)
  wait_for 60 "$mon_pid" "ceph-mon" ceph_cli mon stat

  # one OSD: bluestore on a sparse file (memstore if that cannot be made)
  local osd_uuid osd_id osd_pid
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  osd_id=$(ceph_cli osd new "$osd_uuid")
  [ "$osd_id" = 0 ] || { say "unexpected osd id '$osd_id'"; false; }
  if ! ceph-osd --conf "$CONF" --id 0 --mkfs --osd-uuid "$osd_uuid" > "$DIR/log/osd-mkfs.out" 2>&1; then
    [ "$STORE" = bluestore ] && [ -z "${S3_SERVER_STORE:-}" ] || false
    say "bluestore mkfs failed (no O_DIRECT on this filesystem?); using memstore"
    show_log "$DIR/log/osd-mkfs.out"
    STORE=memstore
    write_conf
    rm -rf "$DIR/osd" && mkdir -p "$DIR/osd"
    ceph-osd --conf "$CONF" --id 0 --mkfs --osd-uuid "$osd_uuid" > "$DIR/log/osd-mkfs.out" 2>&1
  fi
  osd_pid=$(launch osd.0 ceph-osd --conf "$CONF" --id 0)
  wait_for 90 "$osd_pid" "ceph-osd" osd_up

  # the S3 user and the zonegroup, before the gateway starts (the first
  # radosgw-admin run creates the default zonegroup/zone and the rgw pools)
  rgw_admin user create --uid=tester --display-name="S3 integration tests" \
      --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" > "$DIR/log/user.json"
  # so that CreateBucket with <LocationConstraint>us-east-1</...> is accepted
  rgw_admin zonegroup modify --rgw-zonegroup=default --api-name="$REGION" > "$DIR/log/zonegroup.json"

  # gateway; retried on another port if the chosen one got taken meanwhile
  local rgw_port rgw_pid try ok=0
  for try in 1 2 3; do
    rgw_port=$(free_port)
    sed -i '/^rgw frontends = /d' "$CONF"
    sed -i "/^\[client.rgw\]/a rgw frontends = beast endpoint=127.0.0.1:$rgw_port" "$CONF"
    rgw_pid=$(launch rgw radosgw --conf "$CONF" -n client.rgw)
    if wait_for 120 "$rgw_pid" "radosgw" gw_answers "$rgw_port"; then ok=1; break; fi
    if alive "$rgw_pid"; then false; fi        # alive but not answering: give up
    say "radosgw exited (port $rgw_port taken?), retrying"
    sed -i "/^rgw $rgw_pid\$/d" "$DIR/pids"
    show_log "$DIR/log/rgw.out"
  done
  [ "$ok" = 1 ] || false
  echo "$rgw_port" > "$DIR/port"

  # a signed request must work
  local code
  code=$(curl -s -o "$DIR/log/listbuckets.xml" -w '%{http_code}' -m 20 \
      --aws-sigv4 "aws:amz:$REGION:s3" --user "$ACCESS_KEY:$SECRET_KEY" \
      -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
      "http://127.0.0.1:$rgw_port/")
  [ "$code" = 200 ] || { say "signed ListBuckets answered HTTP $code"; false; }
  trap - ERR

  cat > "$DIR/env" <<EOF
S3_ENDPOINT=http://127.0.0.1:$rgw_port
S3_ACCESS_KEY=$ACCESS_KEY
S3_SECRET_KEY=$SECRET_KEY
S3_REGION=$REGION
EOF
  say "ready in $((SECONDS - t0)) s: radosgw on 127.0.0.1:$rgw_port (pids: $(tr '\n' ' ' < "$DIR/pids"))"
  print_env
}

cmd_env() {
  set_dir "${1:-}"
  [ -f "$DIR/env" ] || die "no server in $DIR"
  print_env
}

# For a test run's fixture: like start, but a machine where the daemons cannot
# run (exit 3) is no failure: DIR/unavailable says why, and the tests skip.
cmd_fixture_start() {
  local rc=0
  ( cmd_start "$1" ) || rc=$?
  if [ "$rc" = 3 ]; then
    mkdir -p "$1"
    echo "object-storage gateway cannot run here: its packages are missing (scripts/install-deps.sh tests)" > "$1/unavailable"
    return 0
  fi
  return "$rc"
}

case "${1:-}" in
  start) cmd_start "${2:-}" ;;
  fixture-start) [ -n "${2:-}" ] || usage; cmd_fixture_start "$2" ;;
  stop)  cmd_stop "${2:-}" ;;
  env)   cmd_env "${2:-}" ;;
  *) usage ;;
esac

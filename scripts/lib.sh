# Shared by scripts/test and scripts/serve. Source it; do not run it.

PG_BIN=/usr/lib/postgresql/15/bin

# With -h or --help among the arguments after the script $1: prints the script's
# leading comment (its usage and the settings it reads) and exits 0, before the
# script does anything else.
answer_help() {
  local script=$1 arg
  shift
  for arg in "$@"; do
    case "$arg" in
      -h | --help)
        sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$script"
        exit 0
        ;;
    esac
  done
}

# Runs a command as postgres from /, a directory it can enter (the checkout may be
# under /root, which it cannot).
as_postgres() {
  (cd / && runuser -u postgres -- "$@")
}

# How many jobs a build runs at once: CMAKE_BUILD_PARALLEL_LEVEL when it is set
# (cmake --build reads it too, but an explicit -j would override it), else every CPU.
build_jobs() {
  echo "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

# Installs the Debian packages that are missing (apt-get update only when needed).
ensure_packages() {
  local want=(qtbase5-dev libqt5sql5-psql libpq-dev libssl-dev openssl postgresql-15 cmake ninja-build g++ lighttpd lighttpd-modules-lua "$@")
  local missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
  fi
}

# Installs pgbouncer without letting the package start its own service (it would
# listen on 6432 with the package's settings): only our pooler_start runs one.
ensure_pooler_package() {
  dpkg-query -W -f='${Status}' pgbouncer 2>/dev/null | grep -q 'install ok installed' && return 0
  local policy=/usr/sbin/policy-rc.d made=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made=1
  fi
  local rc=0
  ensure_packages pgbouncer || rc=$?
  [ -n "$made" ] && rm -f "$policy"
  [ $rc = 0 ] || return $rc
  # Stopped and off at boot wherever the package's service could run after all.
  if [ -d /run/systemd/system ]; then
    systemctl disable --now pgbouncer.service pgbouncer.socket >/dev/null 2>&1 || true
  else
    update-rc.d pgbouncer disable >/dev/null 2>&1 || true
    local pid
    pid=$(live_pid /run/postgresql/pgbouncer.pid pgbouncer) && kill "$pid" 2>/dev/null
  fi
  return 0
}

# The first line of pid file $1 when that process is alive and its name is $2.
live_pid() {
  local pid
  pid=$(head -n 1 "$1" 2>/dev/null | tr -d ' \r') || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] || return 1
  echo "$pid"
}

# Prints what shows that scripts/serve runs on state directory $1 (its var/): the
# lock held by a serve script, a live lighttpd, PgBouncer or PostgreSQL behind
# their pid files.
# Prints nothing and fails when none does; changes nothing.
serve_running() {
  local var=$1 pid
  if [ -f "$var/serve.lock" ] && ! flock -n "$var/serve.lock" true 2>/dev/null; then
    echo "a serve script holds $var/serve.lock"
  elif pid=$(live_pid "$var/lighttpd/lighttpd.pid" lighttpd); then
    echo "lighttpd pid $pid, $var/lighttpd/lighttpd.pid"
  elif pid=$(live_pid "$var/pgbouncer/pgbouncer.pid" pgbouncer); then
    echo "PgBouncer pid $pid, $var/pgbouncer/pgbouncer.pid"
  elif pid=$(live_pid "$var/pg/data/postmaster.pid" postgres); then
    echo "PostgreSQL pid $pid, $var/pg/data/postmaster.pid"
  else
    return 1
  fi
}

# A random port below the kernel's ephemeral range: a port in that range can be
# taken as the local end of any outgoing connection (the tests make thousands)
# between the check and the bind.
random_port() {
  local low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 11000 ] 2>/dev/null || low=32768
  echo $(( 10000 + (RANDOM * 32768 + RANDOM) % (low - 10000) ))
}

# True when nothing listens on 127.0.0.1:$1.
port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Starts a PostgreSQL 15 cluster in directory $1 (created when missing) on a free
# port, or on port $2 when given. Sets PG_DIR and PG_PORT. PG_OPTS adds server
# options (the throwaway test cluster turns durability off; serve keeps it on).
pg_start() {
  PG_DIR=$1
  local fixed_port=${2:-}
  mkdir -p "$PG_DIR"
  chown postgres:postgres "$PG_DIR"
  chmod 700 "$PG_DIR"
  if [ ! -f "$PG_DIR/data/PG_VERSION" ]; then
    as_postgres "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres -A trust \
      -E UTF8 --locale=C.UTF-8 >"$PG_DIR/initdb.log" 2>&1 || { cat "$PG_DIR/initdb.log"; return 1; }
    as_postgres mkdir -p "$PG_DIR/sock"
  fi
  local tries=0
  while :; do
    if [ -n "$fixed_port" ]; then PG_PORT=$fixed_port; else PG_PORT=$(random_port); fi
    if port_free "$PG_PORT" && as_postgres "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
         -o "-p $PG_PORT -k $PG_DIR/sock -c listen_addresses=127.0.0.1 -c max_connections=200 ${PG_OPTS:-}" \
         start >/dev/null; then
      return 0
    fi
    tries=$((tries + 1))
    if [ -n "$fixed_port" ] || [ $tries -ge 5 ]; then
      tail -n 20 "$PG_DIR/server.log" 2>/dev/null
      return 1
    fi
  done
}

pg_stop() {
  [ -n "${PG_DIR:-}" ] && [ -f "$PG_DIR/data/postmaster.pid" ] &&
    as_postgres "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null 2>&1
  return 0
}

# Starts PgBouncer in session mode in directory $1 (its pgbouncer.ini, pid file and
# log) on 127.0.0.1, in front of the cluster on 127.0.0.1:$2, as postgres (it refuses
# root); $3 is its port (empty: a free one), the rest the users it lets in. Every
# database name reaches the database of that name. Its authentication is the
# cluster's own (trust on 127.0.0.1): only the listed users. Sets POOL_DIR and
# POOL_PORT. Transaction pooling is not an option: QPSQL's prepared statement
# names would clash between clients sharing a backend.
# This PgBouncer refuses the startup parameter "options" unless told to ignore it;
# the programs send none (they SET their statement time-out after connecting).
# POOL_SIZE: server connections per database and user (default 100, below the
# cluster's max_connections); POOL_IDLE: seconds an idle one is kept (default 600);
# POOL_WAIT: seconds a client waits for a server connection and a server connection
# attempt may take (default 10, as the programs' own connection attempt), so a
# stopped database is answered at once instead of after PgBouncer's two minutes.
# After a failed server login PgBouncer refuses at once a client that finds no
# server connection and only then tries the server again, at most once per
# server_login_retry (1 s here, not its 15). It keeps that state through any
# quiet, and min_pool_size does not help (this PgBouncer fills a pool only while
# it has clients): the programs try again themselves (Database::open).
pooler_start() {
  POOL_DIR=$1
  local db_port=$2 fixed_port=${3:-} user tries=0
  shift 3
  mkdir -p "$POOL_DIR"
  : >"$POOL_DIR/userlist.txt"
  for user in "$@"; do printf '"%s" ""\n' "$user" >>"$POOL_DIR/userlist.txt"; done
  chown -R postgres:postgres "$POOL_DIR"
  chmod 700 "$POOL_DIR"
  chmod 600 "$POOL_DIR/userlist.txt"
  while :; do
    if [ -n "$fixed_port" ]; then POOL_PORT=$fixed_port; else POOL_PORT=$(random_port); fi
    cat >"$POOL_DIR/pgbouncer.ini" <<INI
[databases]
* = host=127.0.0.1 port=$db_port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $POOL_PORT
unix_socket_dir =
pool_mode = session
server_reset_query = DISCARD ALL
auth_type = trust
auth_file = $POOL_DIR/userlist.txt
max_client_conn = 1000
default_pool_size = ${POOL_SIZE:-100}
server_idle_timeout = ${POOL_IDLE:-600}
query_wait_timeout = ${POOL_WAIT:-10}
server_connect_timeout = ${POOL_WAIT:-10}
server_login_retry = 1
pidfile = $POOL_DIR/pgbouncer.pid
logfile = $POOL_DIR/pgbouncer.log
log_connections = 0
log_disconnections = 0
ignore_startup_parameters = options
INI
    chown postgres:postgres "$POOL_DIR/pgbouncer.ini"
    if port_free "$POOL_PORT" && as_postgres pgbouncer -q -d "$POOL_DIR/pgbouncer.ini"; then
      local i
      for i in $(seq 100); do
        port_free "$POOL_PORT" || return 0
        sleep 0.05
      done
    fi
    tries=$((tries + 1))
    if [ -n "$fixed_port" ] || [ $tries -ge 5 ]; then
      tail -n 20 "$POOL_DIR/pgbouncer.log" 2>/dev/null
      return 1
    fi
  done
}

# Stops the PgBouncer of pooler_start (directory POOL_DIR, or $1) and waits for it.
pooler_stop() {
  local dir=${1:-${POOL_DIR:-}} pid i
  [ -n "$dir" ] || return 0
  pid=$(live_pid "$dir/pgbouncer.pid" pgbouncer) || return 0
  kill "$pid" 2>/dev/null
  for i in $(seq 100); do
    [ -d "/proc/$pid" ] || return 0
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null
  return 0
}

# Lays out the programs the way they run in production:
#   $1/app/bin/{device_api,subscriber_api}   program directory $1/app (the "bin" rule)
#   $1/app/cnf/ostrel.cnf                      names the working directory $1/work
#   $1/work/cnf/server.cnf                     database settings; logs go to $1/work/log
# $2 = build directory with the programs, $3 = database port, $4 = database name.
layout_programs() {
  local base=$1 build=$2 port=$3 db=$4
  mkdir -p "$base/app/bin" "$base/app/cnf" "$base/app/tmp" "$base/work/cnf" "$base/work/log"
  for p in device_api subscriber_api; do
    [ -x "$build/$p/$p" ] && install -m 755 "$build/$p/$p" "$base/app/bin/$p"
  done
  printf '[ostrel]\nPATH=%s\n' "$base/work" >"$base/app/cnf/ostrel.cnf"
  if [ ! -f "$base/work/cnf/server.cnf" ]; then
    printf '[ostrel]\nserver=127.0.0.1\nport=%s\ndb=%s\nuser=ostrel\npassword=pendrix\nlog=true\ndbg=false\nget_enable=true\nhttps_only=false\nkey=dravik\n' \
      "$port" "$db" >"$base/work/cnf/server.cnf"
  fi
  chown -R www-data:www-data "$base/work/log" "$base/app/tmp"
}

# The benchmarks' server.cnf under $1/work/cnf: the programs log in as postgres to
# database $3 on port $2, with logging $4, GET refused and the token key $5.
bench_server_cnf() {
  mkdir -p "$1/work/cnf"
  printf '[ostrel]\nserver=127.0.0.1\nport=%s\ndb=%s\nuser=postgres\npassword=\nlog=%s\ndbg=false\nget_enable=false\nhttps_only=false\nkey=%s\n' \
    "$2" "$3" "$4" "$5" >"$1/work/cnf/server.cnf"
}

# Writes a lighttpd configuration serving the two programs of layout_programs as CGI
# scripts on 127.0.0.1:$2; the Origin request header reaches them as ORIGIN. Bodies
# over 17 MiB are refused by lighttpd itself (the device program takes 16 MiB of
# "DATA" and its form; each program refuses what is over its own bound).
lighttpd_conf() {
  local base=$1 port=$2
  mkdir -p "$base/lighttpd"
  chown www-data:www-data "$base/lighttpd"
  cat >"$base/lighttpd/origin.lua" <<'LUA'
local origin = lighty.r.req_header["Origin"]
if origin then lighty.r.req_env["ORIGIN"] = origin end
return 0
LUA
  cat >"$base/lighttpd/lighttpd.conf" <<CONF
server.modules = ("mod_magnet", "mod_cgi")
server.document-root = "$base/app/bin"
server.bind = "127.0.0.1"
server.port = $port
server.username = "www-data"
server.groupname = "www-data"
server.pid-file = "$base/lighttpd/lighttpd.pid"
server.errorlog = "$base/lighttpd/error.log"
server.max-request-size = 17408
magnet.attract-raw-url-to = ("$base/lighttpd/origin.lua")
\$HTTP["url"] =~ "^/(device_api|subscriber_api)$" {
  cgi.assign = ("" => "")
}
CONF
}

# Benchmarks: lays out the programs of build directory $2 under $1 (whose
# work/cnf/server.cnf the caller wrote) beside the floor program on database
# "bench": bench_floor_cgi connects to PG_PORT and, with a pooler port $3, a copy
# bench_floor_pooled connects through it. Starts lighttpd on a free port in the
# background; sets WEB_PORT and LIGHTTPD_PID; bench_web_stop ends it.
bench_web_start() {
  local base=$1 build=$2 pool_port=${3:-} floor port
  layout_programs "$base" "$build" "$PG_PORT" bench
  for floor in bench_floor_cgi ${pool_port:+bench_floor_pooled}; do
    port=$PG_PORT
    [ "$floor" = bench_floor_pooled ] && port=$pool_port
    install -m 755 "$build/bench/bench_floor_cgi" "$base/app/bin/$floor"
    printf '[floor]\nserver=127.0.0.1\nport=%s\ndb=bench\nuser=postgres\n' "$port" >"$base/app/cnf/$floor.cnf"
  done
  local tries
  # A free port can be taken between the check and the bind: then another one.
  for tries in 1 2 3 4 5; do
    for _ in 1 2 3 4 5 6 7 8; do
      WEB_PORT=$(random_port)
      port_free "$WEB_PORT" && break
    done
    lighttpd_conf "$base" "$WEB_PORT"
    cat >>"$base/lighttpd/lighttpd.conf" <<'CONF'
$HTTP["url"] =~ "^/bench_floor_(cgi|pooled)$" {
  cgi.assign = ("" => "")
}
CONF
    lighttpd -D -f "$base/lighttpd/lighttpd.conf" &
    LIGHTTPD_PID=$!
    for _ in $(seq 100); do
      curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$WEB_PORT/" && return 0
      kill -0 "$LIGHTTPD_PID" 2>/dev/null || break
      sleep 0.1
    done
    bench_web_stop
  done
  echo "lighttpd did not start" >&2
  return 1
}

bench_web_stop() {
  if [ -n "${LIGHTTPD_PID:-}" ]; then
    kill "$LIGHTTPD_PID" 2>/dev/null || true
    wait "$LIGHTTPD_PID" 2>/dev/null || true
  fi
  LIGHTTPD_PID=
}

# The throwaway cluster of a benchmark: a temporary directory TMP named after $1,
# a durable PostgreSQL in it (PgBouncer in front when $2 is "pooler") and PSQL to
# reach it as postgres; all of it stopped and removed on exit, after the
# function named by BENCH_CLEANUP when a script has more to stop.
bench_cluster() {
  TMP=$(mktemp -d "/tmp/$1-bench.XXXXXX")
  chmod 755 "$TMP"
  trap bench_cleanup EXIT INT TERM
  pg_start "$TMP/pg"
  if [ "${2:-}" = pooler ]; then
    pooler_start "$TMP/pgbouncer" "$PG_PORT" "" postgres
  fi
  PSQL=(psql -q -X -h 127.0.0.1 -p "$PG_PORT" -U postgres -v ON_ERROR_STOP=1)
}

bench_cleanup() {
  if [ -n "${BENCH_CLEANUP:-}" ]; then "$BENCH_CLEANUP"; fi
  bench_web_stop
  pooler_stop
  pg_stop
  rm -rf "$TMP"
}

# Shared by scripts/test and scripts/serve. Source it; do not run it.

PG_BIN=/usr/lib/postgresql/15/bin

# Installs the Debian packages that are missing (apt-get update only when needed).
ensure_packages() {
  local want=(qtbase5-dev libqt5sql5-psql postgresql-15 cmake ninja-build g++ lighttpd lighttpd-mod-magnet "$@")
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

# True when nothing listens on 127.0.0.1:$1.
port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Starts a PostgreSQL 15 cluster in directory $1 (created when missing) on a free
# port, or on port $2 when given. Sets PG_DIR and PG_PORT.
pg_start() {
  PG_DIR=$1
  local fixed_port=${2:-}
  mkdir -p "$PG_DIR"
  chown postgres:postgres "$PG_DIR"
  chmod 700 "$PG_DIR"
  if [ ! -f "$PG_DIR/data/PG_VERSION" ]; then
    runuser -u postgres -- "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres -A trust \
      -E UTF8 --locale=C.UTF-8 >"$PG_DIR/initdb.log" 2>&1 || { cat "$PG_DIR/initdb.log"; return 1; }
    runuser -u postgres -- mkdir -p "$PG_DIR/sock"
  fi
  local tries=0
  while :; do
    if [ -n "$fixed_port" ]; then PG_PORT=$fixed_port; else PG_PORT=$(( 20000 + RANDOM % 30000 )); fi
    if port_free "$PG_PORT" && runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
         -o "-p $PG_PORT -k $PG_DIR/sock -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c synchronous_commit=off -c max_connections=200" \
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
    runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null 2>&1
  return 0
}

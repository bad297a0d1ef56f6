#!/usr/bin/env bash
# "devval" through lighttpd next to the floor of a CGI request that stores a row
# (bench_floor_cgi: a Qt program that opens a QPSQL connection and inserts one
# row), both in the same run, at concurrency 1 and 8, on a Release build and a
# throwaway PostgreSQL. Prints the median latency and requests per second.
#   bench/devval.sh [seconds per run, default 10]
#   BUILD_DIR  Release build directory (default build/bench-release)
#   LOG        "log" setting of the device program (default true, as laid out for production)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

RUN_SECONDS=${1:-10}
BUILD_DIR=${BUILD_DIR:-build/bench-release}
LOG=${LOG:-true}
DEVICES=2000   # per run: each request stores a new device and minute

ensure_packages
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target device_api bench_floor_cgi bench_load >/dev/null

TMP=$(mktemp -d /tmp/devval-bench.XXXXXX)
chmod 755 "$TMP"
cleanup() {
  bench_web_stop
  pg_stop
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

pg_start "$TMP/pg"
PSQL=(psql -q -X -h 127.0.0.1 -p "$PG_PORT" -U postgres -v ON_ERROR_STOP=1)
"${PSQL[@]}" -d postgres -c 'CREATE DATABASE bench' >/dev/null

BASE=$TMP/layout
mkdir -p "$BASE/work/cnf" "$BASE/app/cnf"
printf '[ostrel]\nserver=127.0.0.1\nport=%s\ndb=bench\nuser=postgres\npassword=\nlog=%s\ndbg=false\nget_enable=false\n' \
  "$PG_PORT" "$LOG" >"$BASE/work/cnf/server.cnf"
bench_web_start "$BASE" "$BUILD_DIR"

LOAD=$BUILD_DIR/bench/bench_load
# The first request creates the schema; then the devices and the floor's table.
"$LOAD" 127.0.0.1 "$WEB_PORT" /device_api 1 0.1 0 1 warm-up >/dev/null || true
"${PSQL[@]}" -d bench <<SQL
INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId", "ConnectType")
  SELECT 7, 'QZV', 10000000 + n, 1, 0, 0 FROM generate_series(0, $((DEVICES * 4 - 1))) AS n;
CREATE TABLE bench_floor (id bigserial PRIMARY KEY, at timestamp NOT NULL);
ANALYZE;
SQL

echo "devval (log=$LOG) and the floor through lighttpd, ${RUN_SECONDS}s per run, $(nproc) CPUs"
run=0
declare -A MEDIAN
for c in 1 8; do
  for p in device_api bench_floor_cgi; do
    label=$([ "$p" = device_api ] && echo devval || echo floor)
    line=$("$LOAD" 127.0.0.1 "$WEB_PORT" "/$p" "$c" "$RUN_SECONDS" $((run * DEVICES)) "$DEVICES" "$label") ||
      echo "  (some requests failed)"
    echo "$line"
    MEDIAN[$label$c]=$(sed -E 's/.*median +([0-9.]+) ms.*/\1/' <<<"$line")
    run=$((run + 1))
  done
done
for c in 1 8; do
  awk -v d="${MEDIAN[devval$c]}" -v f="${MEDIAN[floor$c]}" -v c="$c" \
    'BEGIN { printf "concurrency %d: devval median latency = %.2f x the floor\n", c, d / f }'
done

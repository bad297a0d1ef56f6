#!/usr/bin/env bash
# "Get_DeviceValue" through lighttpd for a subscriber's device with hourly
# readings of this year and the last (one yearly table each), next to the floor
# of a CGI request (bench_floor_cgi: a Qt program that opens a QPSQL connection
# and inserts one row), on a Release build and a throwaway PostgreSQL. The two
# cases alternate in short rounds, so that a drift of the machine reaches both;
# prints each round's figures, then the median latency of all rounds and its
# ratio to the floor at concurrency 1 and 8.
#   bench/getval.sh [seconds per round, default 2] [rounds, default 5]
#   BUILD_DIR  Release build directory (default build/bench-release)
#   LOG        "log" setting of the subscriber program (default true, as laid out for production)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

ROUND_SECONDS=${1:-2}
ROUNDS=${2:-5}
BUILD_DIR=${BUILD_DIR:-build/bench-release}
LOG=${LOG:-true}

ensure_packages
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target subscriber_api bench_floor_cgi bench_load >/dev/null

TMP=$(mktemp -d /tmp/getval-bench.XXXXXX)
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
KEY=dravik
mkdir -p "$BASE/work/cnf"
printf '[ostrel]\nserver=127.0.0.1\nport=%s\ndb=bench\nuser=postgres\npassword=\nlog=%s\ndbg=false\nget_enable=false\nhttps_only=false\nkey=%s\n' \
  "$PG_PORT" "$LOG" "$KEY" >"$BASE/work/cnf/server.cnf"
bench_web_start "$BASE" "$BUILD_DIR"

LOAD=$BUILD_DIR/bench/bench_load
TOKEN=$("$LOAD" --token bench secret "$KEY")
# The first request creates the schema (its yearly tables keep last year).
printf 'CMD=Get_DeviceValue&Auth=%s' "$TOKEN" >"$TMP/warm-up.form"
"$LOAD" 127.0.0.1 "$WEB_PORT" /subscriber_api 1 0.1 0 1 warm-up "$TMP/warm-up.form" >/dev/null || true
YEAR=$(date -u +%Y)
# Last year whole and this year up to the last full hour, one reading an hour.
DEV=$("${PSQL[@]}" -d bench -t -A <<SQL
INSERT INTO "AbonentTable" ("Name", "Login", "PasHash", "Status") VALUES ('bench', 'bench', md5('secret'), 1);
INSERT INTO "AddressTable" ("Name", "TimeShift") VALUES ('bench', 180);
INSERT INTO "ObjectTable" ("AddressId", "AbonentId") SELECT max(a."Id"), max(b."Id") FROM "AddressTable" a, "AbonentTable" b;
INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId") VALUES (7, 'QZV', 20000000, 1, 0);
INSERT INTO "InstallTable" ("DeviceId", "ObjectId", "DateInstall")
  SELECT max(d."Id"), max(o."Id"), '$((YEAR - 1))-01-01' FROM "DeviceTable" d, "ObjectTable" o;
CREATE TEMP TABLE r AS
  SELECT d."Id" AS dev, t, n
  FROM "DeviceTable" d,
       LATERAL (SELECT timestamp '$((YEAR - 1))-01-01 00:10' + n * interval '1 hour' AS t, n
                FROM generate_series(0, 24 * 800) AS n) s
  WHERE d."IdentNum" = 20000000 AND s.t < date_trunc('hour', now() AT TIME ZONE 'UTC');
INSERT INTO "ArchiveTable$((YEAR - 1))" ("DeviceId", "ArcDate", "JsonErr", "JsonVal")
  SELECT dev, t, '[]',
         format('[{"edId":10,"postfixNum":0,"prefixNum":0,"titleId":5,"val":"%s"},'
                '{"edId":29,"postfixNum":0,"prefixNum":0,"titleId":17,"val":"21.5"}]',
                to_char(n * 0.012, 'FM9999990.000'))::json
  FROM r WHERE t < '$YEAR-01-01';
INSERT INTO "ArchiveTable$YEAR" ("DeviceId", "ArcDate", "JsonErr", "JsonVal")
  SELECT dev, t, '[]',
         format('[{"edId":10,"postfixNum":0,"prefixNum":0,"titleId":5,"val":"%s"},'
                '{"edId":29,"postfixNum":0,"prefixNum":0,"titleId":17,"val":"21.5"}]',
                to_char(n * 0.012, 'FM9999990.000'))::json
  FROM r WHERE t >= '$YEAR-01-01';
CREATE TABLE bench_floor (id bigserial PRIMARY KEY, at timestamp NOT NULL);
ANALYZE;
SELECT "Id" FROM "DeviceTable" WHERE "IdentNum" = 20000000;
SQL
)
printf 'CMD=Get_DeviceValue&Auth=%s&DevId=%s' "$TOKEN" "$DEV" >"$TMP/getval.form"

echo "Get_DeviceValue (log=$LOG) and the floor through lighttpd, $ROUNDS rounds of ${ROUND_SECONDS}s each," \
  "$(nproc) CPUs"
declare -A MEDIANS
for c in 1 8; do
  for r in $(seq "$ROUNDS"); do
    for label in getval floor; do
      if [ "$label" = floor ]; then
        line=$("$LOAD" 127.0.0.1 "$WEB_PORT" /bench_floor_cgi "$c" "$ROUND_SECONDS" 0 1 floor) ||
          echo "  (some requests failed)"
      else
        line=$("$LOAD" 127.0.0.1 "$WEB_PORT" /subscriber_api "$c" "$ROUND_SECONDS" 0 1 getval "$TMP/getval.form") ||
          echo "  (some requests failed)"
      fi
      echo "$line"
      MEDIANS[$label$c]+=" $(sed -E 's/.*median +([0-9.]+) ms.*/\1/' <<<"$line")"
    done
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for c in 1 8; do
  g=$(median <<<"${MEDIANS[getval$c]}")
  f=$(median <<<"${MEDIANS[floor$c]}")
  awk -v g="$g" -v f="$f" -v c="$c" \
    'BEGIN { printf "concurrency %d: Get_DeviceValue %.2f ms, floor %.2f ms: median latency = %.2f x the floor\n", c, g, f, g / f }'
done

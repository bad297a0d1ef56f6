#!/usr/bin/env bash
# "Get_DeviceValuesPeriod" through lighttpd for one device with a year of hourly
# readings (8760 rows in one yearly table) next to the floor request of the
# device benchmark (bench_floor_cgi: a Qt program that opens a QPSQL connection
# and inserts one row), both in the same run, on a Release build and a
# throwaway PostgreSQL. The periods: the whole year by months, 91 days by days
# and 11 days by hours; "last" is Get_DeviceValue of the same device, the
# subscriber program's own floor. Prints the median latency and requests per second.
#   bench/period.sh [seconds per run, default 10]
#   BUILD_DIR  Release build directory (default build/bench-release)
#   LOG        "log" setting of the subscriber program (default true, as laid out for production)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

RUN_SECONDS=${1:-10}
BUILD_DIR=${BUILD_DIR:-build/bench-release}
LOG=${LOG:-true}

ensure_packages curl
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(build_jobs)" --target subscriber_api bench_floor_cgi bench_load >/dev/null

bench_cluster period
"${PSQL[@]}" -d postgres -c 'CREATE DATABASE bench' >/dev/null

BASE=$TMP/layout
KEY=dravik
bench_server_cnf "$BASE" "$PG_PORT" bench "$LOG" "$KEY"
bench_web_start "$BASE" "$BUILD_DIR"

LOAD=$BUILD_DIR/bench/bench_load
TOKEN=$("$LOAD" --token bench secret "$KEY")
# The first request creates the schema (its yearly tables keep last year).
printf 'CMD=Get_DeviceValuesPeriod&Auth=%s' "$TOKEN" >"$TMP/warm-up.form"
"$LOAD" 127.0.0.1 "$WEB_PORT" /subscriber_api 1 0.1 0 1 warm-up "$TMP/warm-up.form" >/dev/null || true
YEAR=$(( $(date -u +%Y) - 1 ))
DEV=$("${PSQL[@]}" -d bench -t -A <<SQL
INSERT INTO "AbonentTable" ("Name", "Login", "PasHash", "Status") VALUES ('bench', 'bench', md5('secret'), 1);
INSERT INTO "AddressTable" ("Name", "TimeShift") VALUES ('bench', 180);
INSERT INTO "ObjectTable" ("AddressId", "AbonentId") SELECT max(a."Id"), max(b."Id") FROM "AddressTable" a, "AbonentTable" b;
INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId") VALUES (7, 'QZV', 20000000, 1, 0);
INSERT INTO "InstallTable" ("DeviceId", "ObjectId", "DateInstall")
  SELECT max(d."Id"), max(o."Id"), '$YEAR-01-01' FROM "DeviceTable" d, "ObjectTable" o;
INSERT INTO "ArchiveTable$YEAR" ("DeviceId", "ArcDate", "JsonErr", "JsonVal")
  SELECT d."Id", t, '[]',
         format('[{"edId":10,"postfixNum":0,"prefixNum":0,"titleId":5,"val":"%s"},'
                '{"edId":29,"postfixNum":0,"prefixNum":0,"titleId":17,"val":"21.5"}]',
                to_char(n * 0.012, 'FM9999990.000'))::json
  FROM "DeviceTable" d,
       generate_series(0, 8759) AS n,
       LATERAL (SELECT timestamp '$YEAR-01-01 00:10' + n * interval '1 hour' AS t) s
  WHERE d."IdentNum" = 20000000;
CREATE TABLE bench_floor (id bigserial PRIMARY KEY, at timestamp NOT NULL);
ANALYZE;
SELECT "Id" FROM "DeviceTable" WHERE "IdentNum" = 20000000;
SQL
)

form() {
  printf 'CMD=Get_DeviceValuesPeriod&Auth=%s&DevId=%s&Period=%s&DateStart=%s&DateEnd=%s' \
    "$TOKEN" "$DEV" "$1" "$2" "$3" >"$TMP/$1.form"
}
form month "$YEAR-01-01" "$YEAR-12-31"
form day "$YEAR-10-01" "$YEAR-12-31"
form hour "$YEAR-12-21" "$YEAR-12-31"
printf 'CMD=Get_DeviceValue&Auth=%s&DevId=%s' "$TOKEN" "$DEV" >"$TMP/last.form"

echo "Get_DeviceValuesPeriod (log=$LOG), 8760 hourly readings of $YEAR, and the floor through lighttpd," \
  "${RUN_SECONDS}s per run, $(nproc) CPUs"
run=0
declare -A MEDIAN
for c in 1 8; do
  for label in month day hour last floor; do
    if [ "$label" = floor ]; then
      line=$("$LOAD" 127.0.0.1 "$WEB_PORT" /bench_floor_cgi "$c" "$RUN_SECONDS" 0 1 floor) || echo "  (some requests failed)"
    else
      line=$("$LOAD" 127.0.0.1 "$WEB_PORT" /subscriber_api "$c" "$RUN_SECONDS" 0 1 "$label" "$TMP/$label.form") ||
        echo "  (some requests failed)"
    fi
    echo "$line"
    MEDIAN[$label$c]=$(sed -E 's/.*median +([0-9.]+) ms.*/\1/' <<<"$line")
    run=$((run + 1))
  done
done
for c in 1 8; do
  for label in month day hour last; do
    awk -v p="${MEDIAN[$label$c]}" -v f="${MEDIAN[floor$c]}" -v c="$c" -v l="$label" \
      'BEGIN { printf "concurrency %d: %-5s median latency = %.2f x the floor\n", c, l, p / f }'
  done
done

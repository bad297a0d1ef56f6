#!/usr/bin/env bash
# The subscriber program's readings of records with many values, run straight
# from the shell as a web server runs it (Release build, throwaway PostgreSQL):
#   - a water meter with two stored readings of 10,890 volume values each (one
#     key, as a packed devval request leaves them), two days apart: the period
#     by hour, day and month, the month report of its object and its last
#     reading; each well under a second;
#   - the same with 10,890 tariffs, each value a key of its own, so that every
#     value is answered with its consumption;
#   - a water meter with 1000 readings of 2,792 values of one key over two days:
#     the period by hour and by day; each within 10 s.
# Prints per request the answer's error code, its size, the seconds and the
# peak resident memory; a request over its bound is marked.
#   bench/readings.sh
#   BUILD_DIR  Release build directory (default build/bench-release)
#   TIMEOUT    seconds after which a request is stopped (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

BUILD_DIR=${BUILD_DIR:-build/bench-release}
TIMEOUT=${TIMEOUT:-600}

ensure_packages time
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(build_jobs)" --target subscriber_api bench_load >/dev/null

bench_cluster readings
"${PSQL[@]}" -d postgres -c 'CREATE DATABASE bench' >/dev/null
BASE=$TMP/layout
KEY=dravik
bench_server_cnf "$BASE" "$PG_PORT" bench true "$KEY"
layout_programs "$BASE" "$BUILD_DIR" "$PG_PORT" bench
TOKEN=$("$BUILD_DIR/bench/bench_load" --token bench secret "$KEY")

# One request of form $1 (url-encoded): prints "code bytes seconds peak-MB".
run_cgi() {
  local out code
  printf '%s' "$1" >"$TMP/body"
  out=$(env -i REQUEST_METHOD=POST GATEWAY_INTERFACE=CGI/1.1 SCRIPT_NAME=/subscriber_api \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="$(stat -c %s "$TMP/body")" \
    /usr/bin/time -f '%e %M' -o "$TMP/time" timeout "$TIMEOUT" "$BASE/app/bin/subscriber_api" \
    <"$TMP/body" 2>/dev/null) || true
  code=$(sed -n 's/.*"errorCode":\([0-9]*\).*/\1/p' <<<"$out")
  read -r seconds kb < <(tail -n 1 "$TMP/time")
  echo "${code:--} $(sed '1,/^\r\?$/d' <<<"$out" | wc -c) $seconds $((kb / 1024))"
}

# The first request creates the schema (its yearly tables keep last year).
run_cgi "CMD=Get_DeviceValue&Auth=$TOKEN" >/dev/null
YEAR=$(( $(date -u +%Y) - 1 ))
# SQL of a stored array of $2 volumes in m3 with three decimals: value k (1 to
# $2) is the SQL expression $1, its tariff $3.
values_sql() {
  printf '%s' "(SELECT '[' || string_agg(format('{\"edId\":10,\"postfixNum\":%s,\"prefixNum\":0,\"titleId\":5,\"val\":\"%s\"}', $3, to_char($1, 'FM9999990.000')), ',' ORDER BY k) || ']' FROM generate_series(1, $2) k)::json"
}
# A meter of identification number $1 on an object of its own.
meter_sql() {
  cat <<SQL
WITH o AS (INSERT INTO "ObjectTable" ("AddressId", "AbonentId")
           SELECT max(a."Id"), max(b."Id") FROM "AddressTable" a, "AbonentTable" b RETURNING "Id"),
     d AS (INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId")
           VALUES (7, 'QZV', $1, 1, 0) RETURNING "Id")
INSERT INTO "InstallTable" ("DeviceId", "ObjectId", "DateInstall") SELECT d."Id", o."Id", '$YEAR-01-01' FROM d, o;
SQL
}
# Readings of meter $1 from UTC time $2 every $3 seconds, $4 of them, each of
# the values of values_sql $5 $6 $7 (the reading's number is n).
readings_sql() {
  cat <<SQL
INSERT INTO "ArchiveTable$YEAR" ("DeviceId", "ArcDate", "JsonErr", "JsonVal")
  SELECT d."Id", timestamp '$2' + n * $3 * interval '1 second', '[]', $(values_sql "$5" "$6" "$7")
  FROM "DeviceTable" d, generate_series(0, $4 - 1) AS n WHERE d."IdentNum" = $1;
SQL
}
"${PSQL[@]}" -d bench <<SQL
INSERT INTO "AbonentTable" ("Name", "Login", "PasHash", "Status") VALUES ('bench', 'bench', md5('secret'), 1);
INSERT INTO "AddressTable" ("Name", "TimeShift") VALUES ('bench', 180);
$(meter_sql 20000001)
$(meter_sql 20000002)
$(meter_sql 20000003)
-- Two readings, on 30 May and 1 June, of 10,890 values of one key, and of 10,890 tariffs.
$(readings_sql 20000001 "$YEAR-05-30 12:00" 172800 2 'n + 1' 10890 0)
$(readings_sql 20000003 "$YEAR-05-30 12:00" 172800 2 'n + k * 0.001' 10890 k)
-- 1000 readings of 2,792 values of one key over 1 and 2 June.
$(readings_sql 20000002 "$YEAR-06-01 00:00" 172 1000 'n * 0.01' 2792 0)
ANALYZE;
SQL
# The meter and its object of identification number $1.
ids() {
  "${PSQL[@]}" -d bench -t -A -F ' ' -c "SELECT d.\"Id\", i.\"ObjectId\" FROM \"DeviceTable\" d
    JOIN \"InstallTable\" i ON i.\"DeviceId\" = d.\"Id\" WHERE d.\"IdentNum\" = $1"
}
read -r ONE ONE_OBJECT < <(ids 20000001)
read -r MANY _ < <(ids 20000002)
read -r TARIFFS TARIFFS_OBJECT < <(ids 20000003)

period() {
  printf 'CMD=Get_DeviceValuesPeriod&Auth=%s&DevId=%s&Period=%s&DateStart=%s&DateEnd=%s' "$TOKEN" "$1" "$2" "$3" "$4"
}
printf '%-44s %6s %8s %8s %8s\n' request code bytes seconds peak-MB
over=0
# "<limit seconds> <label> <form>" lines.
while read -r limit label form; do
  read -r code bytes seconds mb < <(run_cgi "$form")
  mark=
  if awk -v s="$seconds" -v l="$limit" 'BEGIN { exit !(s >= l) }'; then
    mark="  over $limit s"
    over=$((over + 1))
  fi
  printf '%-44s %6s %8s %8s %8s%s\n' "$label" "$code" "$bytes" "$seconds" "$mb" "$mark"
done <<EOF
1 2x10890-one-key-period-hour $(period "$ONE" hour "$YEAR-05-30" "$YEAR-06-01")
1 2x10890-one-key-period-day $(period "$ONE" day "$YEAR-05-30" "$YEAR-06-01")
1 2x10890-one-key-period-month $(period "$ONE" month "$YEAR-05-01" "$YEAR-06-30")
1 2x10890-one-key-objects-value CMD=Get_ObjectsValue&Auth=$TOKEN&ObjectId=$ONE_OBJECT&Date=$YEAR-06-30
1 2x10890-one-key-device-value CMD=Get_DeviceValue&Auth=$TOKEN&DevId=$ONE
1 2x10890-tariffs-period-hour $(period "$TARIFFS" hour "$YEAR-05-30" "$YEAR-06-01")
1 2x10890-tariffs-period-day $(period "$TARIFFS" day "$YEAR-05-30" "$YEAR-06-01")
1 2x10890-tariffs-period-month $(period "$TARIFFS" month "$YEAR-05-01" "$YEAR-06-30")
1 2x10890-tariffs-objects-value CMD=Get_ObjectsValue&Auth=$TOKEN&ObjectId=$TARIFFS_OBJECT&Date=$YEAR-06-30
1 2x10890-tariffs-device-value CMD=Get_DeviceValue&Auth=$TOKEN&DevId=$TARIFFS
10 1000x2792-period-hour $(period "$MANY" hour "$YEAR-06-01" "$YEAR-06-02")
10 1000x2792-period-day $(period "$MANY" day "$YEAR-06-01" "$YEAR-06-02")
EOF
echo "requests over their bound: $over"

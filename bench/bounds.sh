#!/usr/bin/env bash
# The work of one request is bounded: each CGI program of a Release build is run
# straight from the shell, as a web server runs it, with the largest bodies it
# takes (16 MiB of "DATA" for every device command, 1 MiB for the subscriber
# program) of random bytes, of zeros and of valid blocks or entries repeated, and
# with the most blocks a device request may carry (max_blocks, 1000) of valid
# blocks that are all stored; and bodies of other kinds (a url-encoded line, JSON
# of nested arrays, whose values take some thirty times its size once parsed). Prints per case the answer's error code, the
# seconds and the peak resident memory; a case over 10 s or 256 MB is marked.
# The packed cases send blocks of one meter (uplinks of one DevEUI) packed with
# records: to 16 MiB over 1000 blocks and the same blocks 100 times, 16 MiB of
# the longest texts (all over the records a request may hold, max_records), and
# the shortest records to that bound over 1000 blocks; and the most real
# concentrators send, 1000 telegrams of 255 bytes of the shortest records.
#   bench/bounds.sh [pattern]   only the cases whose name matches the pattern
#   BUILD_DIR  Release build directory (default build/bench-release)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

BUILD_DIR=${BUILD_DIR:-build/bench-release}
LIMIT_SECONDS=10
LIMIT_MB=256
PATTERN=${1:-}

ensure_packages time python3
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(build_jobs)" --target device_api subscriber_api >/dev/null

bench_cluster bounds
"${PSQL[@]}" -d postgres -c 'CREATE DATABASE bench' >/dev/null
BASE=$TMP/layout
mkdir -p "$BASE/work/cnf"
printf '[ostrel]\nserver=127.0.0.1\nport=%s\ndb=bench\nuser=postgres\npassword=\nlog=true\ndbg=false\n' "$PG_PORT" \
  >"$BASE/work/cnf/server.cnf"
layout_programs "$BASE" "$BUILD_DIR" "$PG_PORT" bench
BODIES=$TMP/bodies
mkdir -p "$BODIES"

# One run of program $1 (device_api or subscriber_api) with body file $2 of
# content type $3: prints "code seconds peak-MB".
run_cgi() {
  local program=$1 body=$2 type=$3 out code
  out=$(env -i REQUEST_METHOD=POST GATEWAY_INTERFACE=CGI/1.1 SCRIPT_NAME="/$program" CONTENT_TYPE="$type" \
    CONTENT_LENGTH="$(stat -c %s "$body")" /usr/bin/time -f '%e %M' -o "$TMP/time" \
    "$BASE/app/bin/$program" <"$body" 2>/dev/null) || true
  code=$(sed -n 's/.*"errorCode":\([0-9]*\).*/\1/p' <<<"$out")
  # The last line: a program that fails has a line of its own before it.
  read -r seconds kb < <(tail -n 1 "$TMP/time")
  echo "${code:--} $seconds $((kb / 1024))"
}

# The first request creates the schema; then the rows the valid blocks name.
python3 - "$BODIES/warm" <<'PY'
import sys
open(sys.argv[1], 'wb').write(b'CMD=devadd')
PY
run_cgi device_api "$BODIES/warm" application/x-www-form-urlencoded >/dev/null
"${PSQL[@]}" -d bench >/dev/null <<SQL
INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId", "ConnectType")
  SELECT 7, 'QZV', 10000000 + n, 1, 0, 0 FROM generate_series(0, 999) AS n;
INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId", "ConnectType")
  VALUES (49, 'QZV', 12345678, 1, 0, 0);
WITH m AS (INSERT INTO "ModelTable" ("Name", "ManufId", "JsonData") VALUES ('bench LoRa', 0, '{"loraDataFormat":1}')
           RETURNING "Id"),
     d AS (INSERT INTO "DeviceTable" ("DevType", "ManId", "IdentNum", "Ver", "ModelId", "ConnectType")
           SELECT 7, 'QZV', 20000000, 1, "Id", 0 FROM m RETURNING "Id")
INSERT INTO "ConcTable" ("DeviceId", "Deveui", "Channel") SELECT "Id", '70B3D5000000BEEF', 0 FROM d;
ANALYZE;
SQL

# Bodies: "<case> <program> <content type> <file>" lines in the manifest.
python3 - "$BODIES" <<'PY'
import datetime, os, struct, sys

out = sys.argv[1]
MIB = 1024 * 1024
DATA_MAX = 16 * MIB
now = datetime.datetime.now(datetime.timezone.utc)
manifest = open(os.path.join(out, 'manifest'), 'w')

def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x3D65) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return (~crc) & 0xFFFF

def framed(body):
    return struct.pack('<H', len(body)) + body + struct.pack('>H', crc16(body))

def address(ident, dev_type=7, man='QZV'):
    word = ((ord(man[0]) - 64) << 10) | ((ord(man[1]) - 64) << 5) | (ord(man[2]) - 64)
    return struct.pack('<HIBB', word, int(str(ident), 16), 1, dev_type)

def date_record(t):
    y = t.year % 100
    bits = t.second | t.minute << 8 | t.hour << 16 | t.day << 24 | (y & 7) << 29 | t.month << 32 | (y >> 3) << 36
    return b'\x06\x6D' + bits.to_bytes(6, 'little')

def volume(litres):
    return b'\x04\x13' + struct.pack('<I', litres)

def devval_block(ident, t):
    return framed(address(ident) + date_record(t) + volume(12539))

def uplink(t, litres, records=1, record=None):
    ms = int(t.timestamp() * 1000)
    return framed(struct.pack('<QQq', 0x70B3D5000000BEEF, 0x70B3D57ED0000001, ms) + (record or volume(litres)) * records)

def packed_block(t, records, record):
    return framed(address(10000000) + date_record(t) + record * records)

# A manufacturer's value of the longest text, each character one to be escaped in
# JSON; a volume of one byte, the shortest record.
longest_text = b'\x0D\x7F' + bytes([191]) + b'\x01' * 191
shortest = b'\x01\x13\x07'

def status_packet(t):
    body = bytes([t.day, t.month]) + struct.pack('<H', t.year) + bytes([t.hour, t.minute, t.second, 1, 49]) \
        + b'QZV' + struct.pack('<IBHHB', 0x12345678, 1, 0x0201, 0x1A0B, 2)
    return struct.pack('<H', 22) + body + struct.pack('>H', crc16(body))

def repeated(unit, size=DATA_MAX):
    return (unit * (size // len(unit) + 1))[:size]

BOUNDARY = b'----boundsBench7MA4YWxkTrZu0gW'
MULTIPART = 'multipart/form-data; boundary=' + BOUNDARY.decode()

def form(texts, data):
    body = b''
    for name, value in texts:
        body += b'--' + BOUNDARY + b'\r\nContent-Disposition: form-data; name="' + name + b'"\r\n\r\n' + value + b'\r\n'
    body += b'--' + BOUNDARY + b'\r\nContent-Disposition: form-data; name="DATA"; filename="data.bin"\r\n' \
        b'Content-Type: application/octet-stream\r\n\r\n' + data + b'\r\n'
    return body + b'--' + BOUNDARY + b'--\r\n'

def case(name, program, ctype, body):
    path = os.path.join(out, name)
    with open(path, 'wb') as f:
        f.write(body)
    manifest.write('%s %s %s %s\n' % (name, program, ctype.replace(' ', '%20'), path))

random = os.urandom(DATA_MAX)
zeros = bytes(DATA_MAX)
minute = datetime.timedelta(minutes=1)
valid = {
    'devval': repeated(devval_block(10000000, now)),
    'importtarsa': repeated(uplink(now, 1)),
    'bindata': repeated(b'reading 12.539 m3\n'),
    'devstat': repeated(status_packet(now)),
    'rssival': repeated(b'\x01\x02\x03\x04' + address(10000001) + bytes(8)),
    'devadd': repeated(address(99999999)),
    'taskresult': repeated(address(10000002) + struct.pack('<IB', 7, 0)),
}
# The most a request may carry, each block stored: other devices, minutes, addresses.
at_bound = {
    'devval': b''.join(devval_block(10000000 + n, now) for n in range(1000)),
    'importtarsa': b''.join(uplink(now - n * minute, n) for n in range(1000)),
    'rssival': b''.join(b'\x01\x02\x03\x04' + address(30000000 + n) + bytes(8) for n in range(1000)),
    'devadd': b''.join(address(40000000 + n) for n in range(1000)),
}
# Blocks of one meter (uplinks of one DevEUI) at minutes no other case takes,
# each packed with records: 16 MiB over 1000 blocks, the same blocks 100 times,
# 16 MiB of the longest texts, and the most records a request may hold
# (max_records, 100000: 300 bytes of records a block) of the shortest records.
# Then the most that real concentrators send: 1000 telegrams of 255 bytes of
# registered meters, packed with the shortest records.
per_block = DATA_MAX // 1000
packed_time = lambda k: now - (2000 + k) * minute
packed = {
    'devval': lambda n, unit, count: b''.join(packed_block(packed_time(k), count, unit) for k in range(n)),
    'importtarsa': lambda n, unit, count: b''.join(uplink(packed_time(k), k, count, unit) for k in range(n)),
}
# Bytes before the packed records (a devval block's date record is a record too)
# and the shortest records that fill 300 bytes of records.
for cmd, header, bound in [('devval', 8 + 8, (300 - 8) // 3), ('importtarsa', 24, 100)]:
    texts = [(b'CMD', cmd.encode()), (b'AllErrors', b'1')]
    fill = lambda unit: (per_block - 4 - header) // len(unit)
    case('%s-packed-1000' % cmd, 'device_api', MULTIPART, form(texts, packed[cmd](1000, volume(12539), fill(volume(0)))))
    case('%s-packed-100' % cmd, 'device_api', MULTIPART, form(texts, packed[cmd](100, volume(12539), fill(volume(0)))))
    case('%s-packed-text' % cmd, 'device_api', MULTIPART, form(texts, packed[cmd](1000, longest_text, fill(longest_text))))
    case('%s-packed-bound' % cmd, 'device_api', MULTIPART,
         form(texts, packed[cmd](1000, shortest, bound)))
case('devval-telegrams-255', 'device_api', MULTIPART,
     form([(b'CMD', b'devval'), (b'AllErrors', b'1')],
          b''.join(framed(address(10000000 + n) + date_record(packed_time(1000)) + shortest * 79 + b'\x2F\x2F')
                   for n in range(1000))))
for cmd in ['devval', 'importtarsa', 'bindata', 'devstat', 'rssival', 'devadd', 'taskresult']:
    texts = [(b'CMD', cmd.encode()), (b'AllErrors', b'1')]
    if cmd == 'taskresult':
        texts.append((b'KORTAN', b'12345678'))
    for kind, data in [('random', random), ('zeros', zeros), ('valid', valid[cmd])]:
        case('%s-%s' % (cmd, kind), 'device_api', MULTIPART, form(texts, data))
    if cmd in at_bound:
        case('%s-1000' % cmd, 'device_api', MULTIPART, form(texts, at_bound[cmd]))
# Bodies of other kinds to the device program.
case('device-form-line', 'device_api', 'application/x-www-form-urlencoded',
     b'CMD=devval&DATA=' + b'x' * (DATA_MAX - 16))
nested = lambda size: b'{"CMD":"devval","DATA":[' + b'[0],' * (size // 4 - 10) + b'[0]]}'
case('device-json-nested', 'device_api', 'application/json', nested(DATA_MAX))
json_part = b'--' + BOUNDARY + b'\r\nContent-Disposition: form-data; name="J"\r\nContent-Type: application/json\r\n\r\n' \
    + nested(DATA_MAX) + b'\r\n'
case('device-json-part', 'device_api', MULTIPART, json_part + form([(b'CMD', b'devval')], b'\x01'))
case('device-over-bound', 'device_api', MULTIPART, form([(b'CMD', b'bindata')], bytes(DATA_MAX + 64 * 1024)))
# The subscriber program: 1 MiB.
filler = lambda prefix, suffix: prefix + b'x' * (MIB - len(prefix) - len(suffix)) + suffix
case('subscriber-form-parameters', 'subscriber_api', 'application/x-www-form-urlencoded',
     (b'CMD=servertime' + b'&p=1' * MIB)[:MIB])
case('subscriber-form-value', 'subscriber_api', 'application/x-www-form-urlencoded', filler(b'CMD=servertime&v=', b''))
case('subscriber-json-value', 'subscriber_api', 'application/json', filler(b'{"CMD":"servertime","v":"', b'"}'))
case('subscriber-json-nested', 'subscriber_api', 'application/json', nested(MIB))
keys, size = [], 40
while size < MIB - 40:
    keys.append(b',"k%d":{"a":%d}' % (len(keys), len(keys)))
    size += len(keys[-1])
case('subscriber-json-keys', 'subscriber_api', 'application/json', b'{"CMD":"servertime"' + b''.join(keys) + b'}')
case('subscriber-multipart', 'subscriber_api', MULTIPART, form([(b'CMD', b'servertime')], random[:MIB - 400]))
case('subscriber-random', 'subscriber_api', 'application/x-www-form-urlencoded', random[:MIB])
case('subscriber-over-bound', 'subscriber_api', 'application/x-www-form-urlencoded',
     filler(b'CMD=servertime&v=', b'') + b'x')
PY

printf '%-28s %6s %8s %8s\n' case code seconds peak-MB
over=0
while read -r name program type file; do
  [[ -z "$PATTERN" || "$name" =~ $PATTERN ]] || continue
  read -r code seconds mb < <(run_cgi "$program" "$file" "${type//%20/ }")
  mark=
  if awk -v s="$seconds" -v l=$LIMIT_SECONDS 'BEGIN { exit !(s >= l) }' || [ "$mb" -ge $LIMIT_MB ]; then
    mark="  over ${LIMIT_SECONDS} s or ${LIMIT_MB} MB"
    over=$((over + 1))
  fi
  printf '%-28s %6s %8s %8s%s\n' "$name" "$code" "$seconds" "$mb" "$mark"
done <"$BODIES/manifest"
YEAR=$(date -u +%Y)
"${PSQL[@]}" -d bench -t -A -F ' ' -c "SELECT
  (SELECT count(*) FROM \"ArchiveTable$YEAR\"), (SELECT count(*) FROM \"TmpDevTable\"),
  (SELECT count(*) FROM \"WatchTable\"), (SELECT count(*) FROM \"DeviceTable\" WHERE \"IdentNum\" >= 40000000)" |
  { read -r archive unregistered signal added
    echo "rows stored: archive $archive, unregistered devices $unregistered, signal blocks $signal, devices added $added"; }
echo "cases over ${LIMIT_SECONDS} s or ${LIMIT_MB} MB: $over"

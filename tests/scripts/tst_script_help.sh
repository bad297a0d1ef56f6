#!/usr/bin/env bash
# scripts/test and scripts/serve asked for help (-h or --help, alone or among
# other arguments): each prints its usage and every setting it reads, exits 0,
# and does nothing else. They run from a copy whose installer, build, test
# runner and servers are stubs that note any call, and no file may appear in it.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/script-help.XXXXXX)
trap 'rm -rf "$T"' EXIT
. "$SRC/tests/scripts/checks.sh"

mkdir -p "$T/bin" "$T/repo/scripts"
cp "$SRC/scripts/test" "$SRC/scripts/serve" "$SRC/scripts/lib.sh" "$T/repo/scripts/"
for stub in apt-get dpkg-query cmake ctest ninja runuser pgbouncer lighttpd psql curl flock; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 0\n' "$stub" "$T/ran" >"$T/bin/$stub"
  chmod 755 "$T/bin/$stub"
done
export PATH="$T/bin:$PATH"
before=$(cd "$T/repo" && find . | sort)

# The settings each script reads.
declare -A SETTINGS=(
  [test]="BUILD_DIR FUZZ_SECONDS FUZZ_DIR CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL POOL_WAIT ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS"
  [serve]="PORT PG_PORT POOL_PORT POOLER POOL_SIZE POOL_IDLE POOL_WAIT CMAKE_BUILD_PARALLEL_LEVEL"
)

names_all() {  # names_all <text> <name...>
  local text=$1 name
  shift
  for name in "$@"; do grep -qw -- "$name" <<<"$text" || { echo "missing: $name"; return 1; }; done
}

# Each call: the script, then its arguments.
for call in "test -h" "test --help" "test -R convert --help" "serve -h" "serve --help" "serve stop -h"; do
  script=${call%% *} args=${call#* }
  # shellcheck disable=SC2086
  out=$("$T/repo/scripts/$script" $args 2>"$T/err")
  rc=$?
  check "$script $args exits 0 ($rc)" test "$rc" = 0
  check "$script $args prints its usage" grep -q "^Usage: scripts/$script" <<<"$out"
  # shellcheck disable=SC2086
  check "$script $args names every setting it reads" names_all "$out" ${SETTINGS[$script]}
  check "$script $args writes nothing to standard error" test ! -s "$T/err"
  check "$script $args runs nothing ($(cat "$T/ran" 2>/dev/null))" test ! -e "$T/ran"
  check "$script $args leaves no file" test "$(cd "$T/repo" && find . | sort)" = "$before"
done
checks_done

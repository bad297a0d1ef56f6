# What the script tests share. Source it; do not run it.

failures=0 checks=0
check() {  # check <description> <command...>
  checks=$((checks + 1))
  if "${@:2}"; then echo "PASS: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}

# The last line and the exit status of a test.
checks_done() {
  echo "$((checks - failures)) passed, $failures failed"
  [ "$failures" = 0 ]
}

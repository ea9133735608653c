# Sourced by the shell tests: one line per check, and the verdict at the end.
#   check DESCRIPTION EXPECTED ACTUAL   "ok" or "FAIL" with both values
#   finish                              exits 1 if any check failed

failures=0
check() {
  if [[ $2 == "$3" ]]; then
    echo "ok   - $1"
  else
    echo "FAIL - $1"
    echo "       expected: $(printf '%q' "$2")"
    echo "       actual:   $(printf '%q' "$3")"
    failures=$((failures + 1))
  fi
}

finish() {
  if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

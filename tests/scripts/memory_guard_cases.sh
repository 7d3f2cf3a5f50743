#!/usr/bin/env bash
# The memory guard that scripts/test runs ctest under: a process made to
# allocate without end (a Python loop that keeps 1 MiB strings, stopping by
# itself at 1 GiB should the guard miss it) is killed at the bound and
# named, alone or as one test of several; a command under the bound keeps
# its exit code; --expect-abort passes an abort only.
#
#   memory_guard_cases.sh GUARD
set -uo pipefail
guard=${1:?usage: memory_guard_cases.sh GUARD}
hog='import sys
kept = []
while len(kept) < 1024:
    kept.append(b"x" * (1 << 20))
sys.exit(0)'
failures=0

# case NAME WANTED_EXIT WANTED_TEXT GUARD_ARGS...: runs the guard and checks
# its exit code and that its output holds the text.
case_of() {
  local name=$1 wanted=$2 text=$3 out status
  shift 3
  out=$("$guard" "$@" 2>&1)
  status=$?
  if [ "$status" -ne "$wanted" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: $name: exit $status (wanted $wanted), output without \"$text\":"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

case_of "a hog alone is killed at the bound" 1 "past the bound of 64 MiB" \
  --limit-mib 64 -- python3 -B -c "$hog"
case_of "a hog among a test run's children is killed, the run goes on" 0 "after: 137" \
  --each-child --limit-mib 64 -- sh -c 'python3 -B -c "$0"; echo "after: $?"' "$hog"
# Where ctest keeps a test's output: the killed process's own stderr.
own=$(mktemp)
trap 'rm -f "$own"' EXIT
"$guard" --each-child --limit-mib 64 -- sh -c 'python3 -B -c "$0" 2>>"$1"; true' "$hog" "$own" 2>/dev/null
if grep -q "^memory guard: killed at [0-9]* MiB resident, past the bound of 64 MiB: '.*python3 -B -c " "$own"; then
  echo "ok: the killed test's own output names it and the bound"
else
  echo "FAIL: the killed test's own stderr holds no line of the guard:"
  sed 's/^/    /' "$own"
  failures=$((failures + 1))
fi
case_of "a command under the bound keeps its exit code" 3 "" \
  --limit-mib 64 -- sh -c 'exit 3'
case_of "an expected abort passes" 0 "aborted as expected" \
  --limit-mib 64 --expect-abort -- sh -c 'kill -ABRT $$'
case_of "another crash is no abort" 1 "but died of SIGSEGV" \
  --limit-mib 64 --expect-abort -- sh -c 'kill -SEGV $$'
case_of "a clean exit is no abort" 1 "but exited 0" \
  --limit-mib 64 --expect-abort -- true
case_of "no command is a usage error" 2 "usage:" --limit-mib 64 --
exit $((failures > 0))

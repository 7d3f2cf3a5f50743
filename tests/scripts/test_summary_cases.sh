#!/usr/bin/env bash
# scripts/test-summary, which writes the lines under a stage in
# scripts/test's table, on a real ctest run of a small project made here:
# a test that passes, a GoogleTest-like failure, one killed by the memory
# guard, a timeout, a crash, a GoogleTest skip and a skip by exit code.
# Each failed test must be named with its first failure line, each
# skipped one with its reason, and the counts must add up.
#
#   test_summary_cases.sh REPO_ROOT GUARD
set -euo pipefail
root=${1:?usage: test_summary_cases.sh REPO_ROOT GUARD}
guard=$(realpath "${2:?usage: test_summary_cases.sh REPO_ROOT GUARD}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(summary_cases NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo fine")
add_test(NAME gtest_failure COMMAND sh -c "echo '[ RUN      ] Pictures.comeBack'; echo '/src/tests/a_test.cpp:12: Failure'; echo 'Expected equality of these values:'; echo '  uBytes'; echo '    Which is: 5 & <6>'; echo '[  FAILED  ] Pictures.comeBack (0 ms)'; exit 1")
add_test(NAME hog COMMAND "$guard" --limit-mib 64 -- python3 -B -c "kept = [b'x' * (1 << 20) for _ in range(1024)]")
add_test(NAME slow COMMAND sh -c "sleep 30")
set_tests_properties(slow PROPERTIES TIMEOUT 1)
add_test(NAME crashes COMMAND sh -c "kill -SEGV \\\$\\\$")
add_test(NAME gtest_skip COMMAND sh -c "echo '/src/tests/b_test.cpp:5: Skipped'; echo 'mount --make-rprivate /: Invalid argument'; echo '[  SKIPPED ] Machine.trust (0 ms)'")
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(NAME skip_code COMMAND sh -c "echo 'chromium cannot run here'; exit 77")
set_tests_properties(skip_code PROPERTIES SKIP_RETURN_CODE 77)
CMAKE
cmake -S "$scratch" -B "$scratch/build" >/dev/null
set +e
ctest --test-dir "$scratch/build" -j 4 --output-junit ctest-junit.xml >"$scratch/console.log" 2>&1
set -e
summary=$(python3 -B "$root/scripts/test-summary" "$scratch/build/ctest-junit.xml" "$scratch/console.log")
echo "$summary"

failures=0
want() {
  if ! grep -qxF -- "$1" <<<"$summary"; then
    echo "FAIL: no line \"$1\""
    failures=$((failures + 1))
  fi
}
want_match() {
  if ! grep -qx -- "$1" <<<"$summary"; then
    echo "FAIL: no line matching \"$1\""
    failures=$((failures + 1))
  fi
}
want "tests: 1 passed, 4 failed, 2 skipped"
want "failed: gtest_failure: a_test.cpp:12: Expected equality of these values: uBytes Which is: 5 & <6>"
want_match "failed: hog: memory guard: killed at [0-9]* MiB resident, past the bound of 64 MiB: '.*python3 -B -c .*"
want "failed: slow: ctest: Timeout"
want "failed: crashes: ctest: Exception: SegFault"
want "skipped: gtest_skip: mount --make-rprivate /: Invalid argument"
want "skipped: skip_code: chromium cannot run here"
[ "$(grep -c '^failed: ' <<<"$summary")" -eq 4 ] || { echo "FAIL: not 4 failed lines"; failures=$((failures + 1)); }
exit $((failures > 0))

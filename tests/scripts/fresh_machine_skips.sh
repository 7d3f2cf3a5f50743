#!/usr/bin/env bash
# scripts/fresh-machine where no root can be made (here: apt configured
# with no source at all) says so on one line and exits 77, which
# scripts/test shows as "skipped", never as passed, and writes the same
# reason to the file $ZQ_SKIP_REASON names, for scripts/test's table.
# Nothing is downloaded.
#
#   fresh_machine_skips.sh REPO_ROOT
set -euo pipefail
root=${1:?usage: fresh_machine_skips.sh REPO_ROOT}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'Dir::Etc::sourcelist "/dev/null";\nDir::Etc::sourceparts "%s/none";\n' "$scratch" >"$scratch/apt.conf"
set +e
ZQ_SKIP_REASON=$scratch/reason APT_CONFIG=$scratch/apt.conf "$root/scripts/fresh-machine" "$scratch/fresh" >"$scratch/out" 2>&1
status=$?
set -e
if [ "$status" -ne 77 ] || [ "$(wc -l <"$scratch/out")" -ne 1 ] ||
    ! grep -q '^fresh machine: skipped: ' "$scratch/out"; then
  echo "FAIL: exit $status, not 77 with one \"skipped\" line:" >&2
  cat "$scratch/out" >&2
  exit 1
fi
if [ "fresh machine: skipped: $(cat "$scratch/reason" 2>/dev/null)" != "$(cat "$scratch/out")" ]; then
  echo "FAIL: the reason file does not hold the skipped line's reason:" >&2
  cat "$scratch/reason" "$scratch/out" >&2
  exit 1
fi
[ ! -e "$scratch/fresh/root" ] || { echo "FAIL: a root was begun" >&2; exit 1; }
cat "$scratch/out"

# scripts/test shows that skip in its table: "skipped", and the reason on
# the line under it; the run still exits 0. (A copy of the two scripts
# outside any checkout, where the stage skips at once.)
mkdir -p "$scratch/repo/scripts"
cp "$root/scripts/test" "$root/scripts/fresh-machine" "$scratch/repo/scripts/"
set +e
(cd "$scratch" && GIT_CEILING_DIRECTORIES=$scratch repo/scripts/test --stage fresh) >"$scratch/table" 2>&1
status=$?
set -e
want_reason="skipped: $scratch/repo is no git checkout with a commit"
if [ "$status" -ne 0 ] ||
    ! grep -Eq '^    10. a fresh machine: scripts/demo and stage 1 +skipped +[0-9]+ s$' "$scratch/table" ||
    ! grep -qF "        $want_reason" "$scratch/table"; then
  echo "FAIL: scripts/test exit $status, its table without the skip and its reason ($want_reason):" >&2
  cat "$scratch/table" >&2
  exit 1
fi
tail -n 4 "$scratch/table"

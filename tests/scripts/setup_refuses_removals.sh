#!/usr/bin/env bash
# scripts/setup must not install what would remove an installed package:
# with stand-ins for apt-get, dpkg-query and sudo on PATH, a missing
# package whose install apt simulates as removing others must end the
# set-up with exit 3 and a message naming them, before any real install.
# A second run, whose simulation removes nothing, installs (the stand-in
# records it) and then fails at its build, past the point this checks.
#
#   setup_refuses_removals.sh REPO_ROOT
set -euo pipefail
root=${1:?usage: setup_refuses_removals.sh REPO_ROOT}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
cat >"$scratch/bin/apt-get" <<'STAND_IN'
#!/bin/sh
for arg in "$@"; do
  case "$arg" in
    -s)
      [ -f "$ZQ_TEST_REMOVES" ] && cat "$ZQ_TEST_REMOVES"
      echo "Inst libace-dev (7.0.8+dfsg-2 Debian:12 [amd64])"
      exit 0 ;;
  esac
done
case " $* " in *" install "*) echo "$*" >>"$ZQ_TEST_INSTALLED" ;; esac
exit 0
STAND_IN
# libace-dev is the one package not installed.
cat >"$scratch/bin/dpkg-query" <<'STAND_IN'
#!/bin/sh
for arg in "$@"; do last=$arg; done
[ "$last" = libace-dev ] && exit 1
printf 'install ok installed'
STAND_IN
printf '#!/bin/sh\nexec "$@"\n' >"$scratch/bin/sudo"
# cmake stands in for the build: the run must not get that far when it refuses.
printf '#!/bin/sh\necho cmake >>"$ZQ_TEST_INSTALLED"\nexit 1\n' >"$scratch/bin/cmake"
chmod +x "$scratch"/bin/*
export PATH="$scratch/bin:$PATH" ZQ_TEST_INSTALLED="$scratch/installed" ZQ_TEST_REMOVES="$scratch/removes"
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'Remv zq-image-source:i386 [1.0.0]\nRemv zq-image-source-tools:i386 [1.0.0]\nRemv libace-7.0.8:i386 [7.0.8+dfsg-2]\n' \
  >"$ZQ_TEST_REMOVES"
set +e
"$root/scripts/setup" "$scratch/build" >"$scratch/out" 2>&1
status=$?
set -e
[ "$status" -eq 3 ] || fail "setup exited $status, not 3:"$'\n'"$(cat "$scratch/out")"
[ ! -e "$ZQ_TEST_INSTALLED" ] || fail "setup installed or built after all: $(cat "$ZQ_TEST_INSTALLED")"
# The command it advises: with sudo in front only for a user who is not root.
sudo_word="sudo "
[ "$(id -u)" -ne 0 ] || sudo_word=
for text in "would remove these installed packages: libace-7.0.8:i386 zq-image-source-tools:i386 zq-image-source:i386" \
    "cannot be installed for two architectures at once" "nothing was changed" \
    "(${sudo_word}apt-get remove libace-7.0.8:i386 zq-image-source-tools:i386 zq-image-source:i386)"; do
  grep -qF "$text" "$scratch/out" || fail "no \"$text\" in:"$'\n'"$(cat "$scratch/out")"
done

# Nothing to remove: the install goes ahead.
rm "$ZQ_TEST_REMOVES"
"$root/scripts/setup" "$scratch/build" >"$scratch/out" 2>&1 || true
grep -q "install -y -q --no-install-recommends libace-dev" "$ZQ_TEST_INSTALLED" ||
  fail "no install without removals:"$'\n'"$(cat "$scratch/out")"
echo "setup refuses removals and installs otherwise"

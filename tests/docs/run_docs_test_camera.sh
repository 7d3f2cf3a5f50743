#!/usr/bin/env bash
# docs/cameras.md's test HTTPS camera, its ```sh block run as written in a
# scratch folder laid out as a checkout after scripts/demo (zq-host in
# build/bin, the demo's pictures in build/zq-host-demo), on a free port
# instead of 8443: check must refuse the self-signed camera and give its
# pin line, trust must write that line to the recipe's own trust file, and
# fetch must then bring the whole picture.
#
#   run_docs_test_camera.sh REPO_ROOT ZQ_HOST
set -euo pipefail
repo=${1:?usage: run_docs_test_camera.sh REPO_ROOT ZQ_HOST}
zq_host=${2:?usage: run_docs_test_camera.sh REPO_ROOT ZQ_HOST}
scratch=$(mktemp -d)
recipe_group=
trap '[ -z "$recipe_group" ] || kill -- "-$recipe_group" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/build/bin"
ln -s "$zq_host" "$scratch/build/bin/zq-host"
"$zq_host" demo --out "$scratch/build/zq-host-demo" >/dev/null

port=$(python3 -B -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
awk '/^### A test camera of your own/ { under = 1 } under && /^```sh$/ { on = 1; next }
     on && /^```$/ { exit } on' "$repo/docs/cameras.md" | sed "s/8443/$port/g" >"$scratch/recipe.sh"
grep -q "zq-host trust" "$scratch/recipe.sh" || { echo "FAIL: no recipe found in docs/cameras.md"; exit 1; }

# In a process group of its own, so that its server goes with it whatever happens.
(cd "$scratch" && exec setsid timeout 50 bash recipe.sh) >"$scratch/out" 2>&1 &
recipe_group=$!
wait "$recipe_group" || true
recipe_group=
cat "$scratch/out"

failures=0
want() {
  grep -qE -- "$1" "$2" || { echo "FAIL: no line matching \"$1\" in $2"; failures=$((failures + 1)); }
}
want "SSL certificate problem: self-signed certificate \\(libcurl error 60\\)" "$scratch/out"
want "^    pin 127\\.0\\.0\\.1:$port sha256//[A-Za-z0-9+/]{43}=$" "$scratch/out"
want "^pin 127\\.0\\.0\\.1:$port sha256//[A-Za-z0-9+/]{43}=$" "$scratch/test-camera/trust"
want "picture 1  210207 bytes  104 packets .* HTTP 200  received  PNG 400x300" "$scratch/out"
exit $((failures > 0))

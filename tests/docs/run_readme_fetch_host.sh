#!/usr/bin/env bash
# README's fetching host as the README runs it: Python's http.server on
# 127.0.0.1 (a port it picks) serving a folder as the stand-in camera. A
# picture there must come back whole ("fetched N bytes" with the file's own
# size, exit 0); a missing one gives "fetched 0 bytes" and exit 1.
#
#   run_readme_fetch_host.sh FETCH_HOST MODULE
set -euo pipefail
host=${1:?usage: run_readme_fetch_host.sh FETCH_HOST MODULE}
module=${2:?usage: run_readme_fetch_host.sh FETCH_HOST MODULE}
scratch=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir "$scratch/samples"
head -c 210207 /dev/urandom >"$scratch/samples/sample-09.png"
# The server stops by itself within 50 s should this script die first.
timeout 50 python3 -B -u -m http.server 0 --bind 127.0.0.1 --directory "$scratch/samples" \
  >"$scratch/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*/\1/p' "$scratch/server.log")
  [ -z "$port" ] || break
  sleep 0.1
done
[ -n "$port" ] || { echo "FAIL: the HTTP server never said its port:"; cat "$scratch/server.log"; exit 1; }

url=http://127.0.0.1:$port/sample-09.png
out=$("$host" "$module" "$url" 2>&1) || { echo "FAIL: the host exited $?:"; echo "$out"; exit 1; }
echo "$out"
grep -qxF "fetched 210207 bytes from $url" <<<"$out" || { echo "FAIL: no \"fetched 210207 bytes from $url\""; exit 1; }

missing=http://127.0.0.1:$port/missing.png
set +e
out=$("$host" "$module" "$missing" 2>&1)
status=$?
set -e
echo "$out"
[ "$status" -eq 1 ] && grep -qxF "fetched 0 bytes from $missing" <<<"$out" ||
  { echo "FAIL: a missing picture gave exit $status, not 1 with \"fetched 0 bytes\""; exit 1; }

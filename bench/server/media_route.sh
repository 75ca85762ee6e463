#!/usr/bin/env bash
# Media route throughput and memory against nginx on the same files, over
# loopback with wrk: a 14 KB file, 1 MiB ranges of a 100 MB file, and the
# latency of bytes=0-0 on a 1 GiB file. Prints ratios (reelvane / nginx);
# runs A and B alternately and reports the median of the pair ratios.
# Needs: wrk, nginx (scripts/bench installs them).
cd "$(dirname "$0")/../.."
. bench/server/common.sh
rounds=${ROUNDS:-3}

media=$work/media
mkdir -p "$media"
head -c 14000 /dev/urandom >"$media/small.bin"
head -c 100000000 /dev/urandom >"$media/medium.bin"
truncate -s 1G "$media/large.bin"
start_nginx "$media"
start_reelvane
token=$rv_token
cookie="Cookie: reelvane_session=$token"
# Allow the folder by asking for a media URL, as the front end does.
call() {
  curl -s -H "$cookie" -H 'X-Reelvane-Bridge: 1' -H 'Content-Type: application/json' \
    -d "{\"service\":\"VideoService\",\"method\":\"GetMediaURL\",\"args\":[\"$1\"]}" "$rv_origin/_bridge/call"
}
url_small=$(call "$media/small.bin" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"])')
sleep 0.5
check_ok "http://127.0.0.1:$ng_port/medium.bin"
check_ok "$rv_origin/_media/?path=$media/medium.bin" "$cookie"

cat >"$work/range.lua" <<'LUA'
local size = 100000000
local chunk = 1048576
math.randomseed(42)
request = function()
  local start = math.random(0, math.floor(size / chunk) - 1) * chunk
  wrk.headers["Range"] = "bytes=" .. start .. "-" .. (start + chunk - 1)
  return wrk.format(nil)
end
LUA

rps() { # url header... -> requests/s
  local url=$1; shift
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  wrk -t2 -c16 -d"${DURATION:-5}"s "${args[@]}" "$url" | awk '/Requests\/sec/ {print $2}'
}
rps_range() {
  local url=$1; shift
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  wrk -t2 -c8 -d"${DURATION:-5}"s -s "$work/range.lua" "${args[@]}" "$url" | awk '/Requests\/sec/ {print $2}'
}

small_ratios=() range_ratios=()
for _ in $(seq 1 "$rounds"); do
  a=$(rps "$rv_origin$url_small" "$cookie")
  b=$(rps "http://127.0.0.1:$ng_port/small.bin")
  small_ratios+=("$(python3 -c "print($a/$b)")")
  a=$(rps_range "$rv_origin/_media/?path=$media/medium.bin" "$cookie")
  b=$(rps_range "http://127.0.0.1:$ng_port/medium.bin")
  range_ratios+=("$(python3 -c "print($a/$b)")")
done

latency() { # url header -> median seconds of 20 bytes=0-0 requests
  for _ in $(seq 1 20); do
    curl -s -o /dev/null -w '%{time_total}\n' -H 'Range: bytes=0-0' ${2:+-H "$2"} "$1"
  done | median
}
lat_rv=$(latency "$rv_origin/_media/?path=$media/large.bin" "$cookie")
lat_ng=$(latency "http://127.0.0.1:$ng_port/large.bin")
rss_kb=$(awk '/VmHWM/ {print $2}' /proc/$rv_pid/status)

echo "media route, 14 KB file:        reelvane/nginx requests/s = $(printf '%s\n' "${small_ratios[@]}" | median)"
echo "media route, 1 MiB ranges:      reelvane/nginx requests/s = $(printf '%s\n' "${range_ratios[@]}" | median)"
echo "bytes=0-0 of a 1 GiB file:      reelvane ${lat_rv}s, nginx ${lat_ng}s"
echo "server peak RSS after the runs: ${rss_kb} KiB (files served: 14 KB, 100 MB, 1 GiB)"

#!/usr/bin/env bash
# Bridge call rate: POST /_bridge/call DemoService.GetState with wrk, against
# nginx answering a static file of the same size on loopback (the floor).
# Prints the median ratio of requests/s over alternating rounds.
# Needs: wrk, nginx (scripts/bench installs them).
cd "$(dirname "$0")/../.."
. bench/server/common.sh
rounds=${ROUNDS:-3}

mkdir -p "$work/www"
printf '{"result":{"active":false}}' >"$work/www/state.json"
start_nginx "$work/www"
start_reelvane
origin=$rv_origin
token=$rv_token
cat >"$work/call.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"service":"DemoService","method":"GetState","args":[]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Reelvane-Bridge"] = "1"
LUA
sleep 0.5
check_ok "http://127.0.0.1:$ng_port/state.json"
rps() { wrk -t2 -c16 -d"${DURATION:-5}"s "$@" | awk '/Requests\/sec/ {print $2}'; }
ratios=()
for _ in $(seq 1 "$rounds"); do
  a=$(rps -s "$work/call.lua" -H "Cookie: reelvane_session=$token" "$origin/_bridge/call")
  b=$(rps "http://127.0.0.1:$ng_port/state.json")
  echo "round: bridge ${a}/s, nginx ${b}/s"
  ratios+=("$(python3 -c "print($a/$b)")")
done
echo "bridge calls: reelvane/nginx requests/s = $(printf '%s\n' "${ratios[@]}" | median)"

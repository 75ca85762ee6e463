#!/usr/bin/env bash
# Bridge call rate: POST /_bridge/call DemoService.GetState with wrk, against
# nginx answering a static file of the same size on loopback (the floor).
# Prints the median ratio of requests/s over alternating rounds.
# Needs: wrk, nginx (scripts/bench installs them).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${REELVANE_BINARY:-build/reelvane}
rounds=${ROUNDS:-3}
work=$(mktemp -d)
trap 'kill $rv_pid $ng_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/www"
printf '{"result":{"active":false}}' >"$work/www/state.json"
ng_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http { access_log off; keepalive_requests 100000; server { listen 127.0.0.1:$ng_port; root $work/www; } }
CONF
nginx -c "$work/nginx.conf" -p "$work" &
ng_pid=$!

HOME=$work/home XDG_CONFIG_HOME=$work/home/.config "$bin" --headless --port 0 >"$work/rv.out" 2>"$work/rv.err" &
rv_pid=$!
for _ in $(seq 1 100); do [[ -s $work/rv.out ]] && break; sleep 0.1; done
line=$(head -1 "$work/rv.out")
origin=${line#Reelvane is running at }
origin=${origin%%/?token=*}
token=${line##*token=}
cat >"$work/call.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"service":"DemoService","method":"GetState","args":[]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Reelvane-Bridge"] = "1"
LUA
sleep 0.5
rps() { wrk -t2 -c16 -d"${DURATION:-5}"s "$@" | awk '/Requests\/sec/ {print $2}'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2)? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratios=()
for _ in $(seq 1 "$rounds"); do
  a=$(rps -s "$work/call.lua" -H "Cookie: reelvane_session=$token" "$origin/_bridge/call")
  b=$(rps "http://127.0.0.1:$ng_port/state.json")
  echo "round: bridge ${a}/s, nginx ${b}/s"
  ratios+=("$(python3 -c "print($a/$b)")")
done
echo "bridge calls: reelvane/nginx requests/s = $(printf '%s\n' "${ratios[@]}" | median)"

# Shared by the server benchmarks: start nginx and reelvane on loopback, the
# median of a list. Source it; it sets work, ng_port, rv_origin, rv_token.
set -euo pipefail
bin=${REELVANE_BINARY:-build/reelvane}
work=$(mktemp -d)
# nginx's workers run as an unprivileged user when started as root: they must
# be able to read the served tree, or every answer is a small 403.
chmod 755 "$work"
rv_pid=0 ng_pid=0
# Only the processes started here (a pid of 0 would signal the whole group).
trap 'for p in $rv_pid $ng_pid; do [[ $p != 0 ]] && kill "$p" 2>/dev/null; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# start_nginx ROOT: one worker serving ROOT on a free port (ng_port).
start_nginx() {
  ng_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; keepalive_requests 100000; server { listen 127.0.0.1:$ng_port; root $1; } }
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  ng_pid=$!
  for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$ng_port/" && break; sleep 0.1; done
}

# start_reelvane: the headless program with a data folder of its own.
start_reelvane() {
  HOME=$work/home XDG_CONFIG_HOME=$work/home/.config "$bin" --headless --port 0 >"$work/rv.out" 2>"$work/rv.err" &
  rv_pid=$!
  for _ in $(seq 1 100); do [[ -s $work/rv.out ]] && break; sleep 0.1; done
  local line
  line=$(head -1 "$work/rv.out")
  rv_origin=${line#Reelvane is running at }
  rv_origin=${rv_origin%%/?token=*}
  rv_token=${line##*token=}
}

# check_ok URL [header]: the floor must serve the real bytes, not an error page.
check_ok() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' ${2:+-H "$2"} "$1")
  [[ $code == 200 || $code == 206 ]] || { echo "benchmark: $1 answered $code" >&2; exit 1; }
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2)? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

#!/usr/bin/env bash
# The real GTK window under Xvfb: its page must load from the loopback server
# with the session cookie, open the event stream and announce readiness.
set -euo pipefail
bin=${REELVANE_BINARY:?}
home=$(mktemp -d)
# Everything this test starts (xvfb-run, Xvfb, the D-Bus session, the program)
# runs in one process group of its own, which is stopped as a whole at the end.
stop_group() {
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap stop_group EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# WebKit's sandbox needs user namespaces, which containers often lack.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
setsid xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$bin" >"$home/stdout" 2>"$home/stderr" &
pid=$!
log=$XDG_CONFIG_HOME/reelvane/reelvane.log
for _ in $(seq 1 600); do
  if grep -q "\[App\] Window runtime ready; releasing held events" "$log" 2>/dev/null; then
    echo "window runtime ready"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
echo "the window never reported its runtime ready" >&2
cat "$home/stderr" >&2 || true
exit 1

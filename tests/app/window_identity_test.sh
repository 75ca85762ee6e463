#!/usr/bin/env bash
# The real GTK window under Xvfb carries the application's identity: title
# "Reelvane", the window class that the desktop entry's StartupWMClass names,
# and the embedded icon (GTK hands the icon to a window manager only when one
# runs, so here it is checked that loading it did not fail; the icon itself is
# checked by app_tests).
set -euo pipefail
bin=${REELVANE_BINARY:?}
desktop=${REELVANE_DESKTOP_ENTRY:?}
home=$(mktemp -d)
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
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1

# The inspection runs inside the same X server as the program.
cat >"$home/inspect.sh" <<'INNER'
#!/usr/bin/env bash
set -u
"$REELVANE_BINARY" >"$HOME/stdout" 2>"$HOME/stderr" &
app=$!
for _ in $(seq 1 300); do
  win=$(xwininfo -root -tree 2>/dev/null | awk '/"Reelvane": \(/ {print $1; exit}')
  [[ -n $win ]] && break
  sleep 0.1
done
if [[ -z ${win:-} ]]; then echo "no window titled Reelvane appeared" >&2; kill "$app"; exit 1; fi
xprop -id "$win" WM_CLASS >"$HOME/wm_class"
kill -TERM "$app"; wait "$app" || true
INNER
chmod +x "$home/inspect.sh"
setsid xvfb-run -a -n $((100 + RANDOM % 4000)) -s "-screen 0 1280x800x24" dbus-run-session -- "$home/inspect.sh" &
pid=$!
wait "$pid" || { cat "$home/stderr" >&2 2>/dev/null; exit 1; }

wm_class=$(cat "$home/wm_class")
echo "$wm_class"
[[ $wm_class == 'WM_CLASS(STRING) = "reelvane", "Reelvane"' ]] || { echo "unexpected window class" >&2; exit 1; }
wmclass_entry=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[[ $wm_class == *"\"$wmclass_entry\""* ]] || { echo "StartupWMClass=$wmclass_entry does not match" >&2; exit 1; }
if grep -q "Could not load the window icon" "$home/stderr"; then
  grep "Could not load the window icon" "$home/stderr" >&2
  exit 1
fi
echo "window identity ok"

#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked GNOME Keyring
# (Secret Service only), in a throw-away home, so keyring tests never touch the
# user's own keyring and work from a non-interactive shell without a session.
# Usage: with-keyring.sh COMMAND [ARG...]
set -eu

scratch=$(mktemp -d "${TMPDIR:-/tmp}/reelvane-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

HOME="$scratch/home"
XDG_CONFIG_HOME="$HOME/.config"
XDG_DATA_HOME="$HOME/.local/share"
XDG_CACHE_HOME="$HOME/.cache"
XDG_RUNTIME_DIR="$scratch/run"
export HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL 2>/dev/null || true

status=0
# The daemon creates and unlocks a "login" keyring with the password on its
# standard input, forks into the background and prints its environment (sent
# to stderr here to keep the test's output clean). It leaves when the session
# bus that dbus-run-session started goes away.
dbus-run-session -- sh -c '
  printf test | gnome-keyring-daemon --unlock --components=secrets --replace >&2 || exit 97
  exec "$@"
' with-keyring "$@" || status=$?
exit "$status"

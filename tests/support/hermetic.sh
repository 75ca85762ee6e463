#!/usr/bin/env bash
# Runs one test program with a HOME, XDG folders and TMPDIR of its own, made
# empty for it and removed afterwards, so that no test reads or writes the
# machine's shared places or what another test (or an earlier run) left.
# ctest starts every test through it.
set -uo pipefail
root=$(mktemp -d "${TMPDIR:-/tmp}/rv-test.XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
mkdir -m 700 "$root/home" "$root/tmp" "$root/run" || exit 1
export HOME="$root/home" TMPDIR="$root/tmp" XDG_RUNTIME_DIR="$root/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
"$@"

#!/usr/bin/env bash
# Runs one test program with a HOME, XDG folders and TMPDIR of its own, made
# empty for it and removed afterwards, so that no test reads or writes the
# machine's shared places or what another test (or an earlier run) left.
# ctest starts every test through it.
set -uo pipefail
root=$(mktemp -d "${TMPDIR:-/tmp}/rv-test.XXXXXX") || exit 1
mkdir -m 700 "$root/home" "$root/tmp" "$root/run" || exit 1

# The processes still running with this test's HOME: what the test started
# and left behind. (Only builtins and a grep with an empty environment run
# while it looks, so that the search does not find itself.)
stragglers() {
  local f
  while read -r f; do f=${f#/proc/}; echo "${f%/environ}"; done < <(
    env -i /bin/grep -lzxF "HOME=$root/home" /proc/[0-9]*/environ 2>/dev/null)
}

# A straggler gets ten seconds to end on its own; then it is stopped (so that
# nothing writes into the folder after it is removed) and fails the test: a
# test waits for what it starts.
finish() {
  local status=$? pids i
  pids=$(stragglers)
  for ((i = 0; i < 100 && ${#pids}; i++)); do env -i /bin/sleep 0.1; pids=$(stragglers); done
  if [[ -n $pids ]]; then
    for p in $pids; do
      echo "hermetic: still running after the test: $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" >&2
    done
    kill -TERM $pids 2>/dev/null; env -i /bin/sleep 1; kill -KILL $(stragglers) 2>/dev/null
    ((status)) || status=1
  fi
  rm -rf "$root"
  exit "$status"
}
trap finish EXIT

export HOME="$root/home" TMPDIR="$root/tmp" XDG_RUNTIME_DIR="$root/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
"$@"

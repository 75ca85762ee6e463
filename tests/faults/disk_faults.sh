#!/usr/bin/env bash
# Runs one store's save with a failure injected at every file-system call it
# makes, one call per run: strace counts the save's calls once (between the
# driver's "rv-fault-begin" and "rv-fault-end" markers), then each call in
# turn fails (write ENOSPC, fsync EIO, rename ENOSPC, ...). After each run the
# driver checks what is on disk, and this script checks what was reported:
# a failed write, sync, rename, mode change or folder creation, or the failed
# close of a file opened for writing, must come back as an error, never as
# success.
#
#   disk_faults.sh DRIVER STORE [REPORT_FILE]
#
# The report lists every call that was made to fail. Exits 77 (skipped) when
# strace is missing or cannot trace here.
set -uo pipefail
driver=$1
store=$2
report=${3:-/dev/null}

declare -A errors=(
  [openat]=ENOSPC [mkdir]=ENOSPC [write]=ENOSPC [pwrite64]=ENOSPC [fsync]=EIO [fdatasync]=EIO
  [fchmod]=EIO [close]=EIO [rename]=ENOSPC [renameat]=ENOSPC [renameat2]=ENOSPC
)
# Calls whose failure the save cannot survive: it must report an error.
declare -A strict=([mkdir]=1 [write]=1 [pwrite64]=1 [fsync]=1 [fdatasync]=1 [fchmod]=1 [rename]=1 [renameat]=1
  [renameat2]=1)
names=(openat mkdir write pwrite64 fsync fdatasync fchmod close rename renameat renameat2)

if ! command -v strace >/dev/null; then
  echo "SKIPPED: strace is not installed (scripts/bootstrap installs it)"
  exit 77
fi
if ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "SKIPPED: strace cannot trace processes here (ptrace not permitted)"
  exit 77
fi

# A sanitizer's runtime probes memory with write() calls of its own, which
# abort it when they fail: in such a build the writes are left out (the
# plain build fails each of them).
if "$driver" sanitized; then
  names=(openat mkdir fsync fdatasync fchmod close rename renameat renameat2)
  echo "$store: sanitizer build: write() is not made to fail here"
fi

# LeakSanitizer cannot run under a tracer; the sanitizer build checks leaks
# in every other test.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

top=$(mktemp -d "${TMPDIR:-/tmp}/rv-faults-XXXXXX")
trap 'rm -rf "$top"' EXIT
export FAULT_SHARED="$top/shared"
failures=0
fresh() {
  rm -rf "$top/s"
  mkdir -p "$top/s"
  if ! "$driver" setup "$store" "$top/s" 2>"$top/setup.err"; then
    echo "setup failed: $(cat "$top/setup.err")"
    exit 1
  fi
}
trace_set=$(IFS=,; echo "prctl,${names[*]}")

# The counting run: no failure injected; it must succeed.
fresh
strace -qq -e signal=none -e trace="$trace_set" -o "$top/count.log" "$driver" run "$store" "$top/s" 2>"$top/run.err"
rc=$?
if ((rc != 0)); then
  echo "the save fails without any injected fault (exit $rc): $(cat "$top/run.err")"
  exit 1
fi
"$driver" check "$store" "$top/s" 0 || exit 1

# Per call name: how many happen before the save, and how many within it.
declare -A before within
for n in "${names[@]}"; do
  before[$n]=0
  within[$n]=0
done
phase=before
while IFS= read -r line; do
  case "$line" in
    *'prctl(PR_SET_NAME, "rv-fault-begin")'*) phase=within; continue ;;
    *'prctl(PR_SET_NAME, "rv-fault-end")'*) phase=after; continue ;;
  esac
  name=${line%%(*}
  [[ -v "errors[$name]" ]] || continue
  if [[ $phase == before ]]; then before[$name]=$((before[$name] + 1)); fi
  if [[ $phase == within ]]; then within[$name]=$((within[$name] + 1)); fi
done <"$top/count.log"

# The order in the counting run: a file the save renamed into place (one it
# opened) was synced first (for a renamed folder: every file written inside it), and the
# folder it was renamed into was synced after the last such rename. The
# drawing folder under TMPDIR holds scratch files and is not held to this.
declare -A fdpath opened synced written lastRenameInto dirSyncedAfter
order_problems=0
renames=0
seq=0
phase=before
while IFS= read -r line; do
  seq=$((seq + 1))
  case "$line" in
    *'prctl(PR_SET_NAME, "rv-fault-begin")'*) phase=within; continue ;;
    *'prctl(PR_SET_NAME, "rv-fault-end")'*) phase=after; continue ;;
  esac
  [[ $phase == within ]] || continue
  if [[ $line =~ ^openat\(AT_FDCWD,\ \"([^\"]*)\",\ ([A-Z_|]*).*\)\ +=\ ([0-9]+)$ ]]; then
    fdpath[${BASH_REMATCH[3]}]=${BASH_REMATCH[1]}
    [[ ${BASH_REMATCH[2]} == *O_DIRECTORY* ]] || opened[${BASH_REMATCH[1]}]=1
    [[ ${BASH_REMATCH[2]} == *O_WRONLY* || ${BASH_REMATCH[2]} == *O_RDWR* ]] && written[${BASH_REMATCH[1]}]=1
  elif [[ $line =~ ^fsync\(([0-9]+)\)\ +=\ 0 ]]; then
    p=${fdpath[${BASH_REMATCH[1]}]:-}
    if [[ -n $p ]]; then
      synced[$p]=1
      dirSyncedAfter[$p]=$seq
    fi
  elif [[ $line =~ ^close\(([0-9]+)\) ]]; then
    unset "fdpath[${BASH_REMATCH[1]}]"
  elif [[ $line =~ ^rename\(\"([^\"]*)\",\ \"([^\"]*)\"\)\ +=\ 0 ]] ||
    [[ $line =~ ^renameat2\(AT_FDCWD,\ \"([^\"]*)\",\ AT_FDCWD,\ \"([^\"]*)\".*\)\ +=\ 0 ]]; then
    from=${BASH_REMATCH[1]} to=${BASH_REMATCH[2]}
    [[ $to == "$top/s/tmp/"* ]] && continue
    # A file opened here (written, or written by FFmpeg and read back).
    if [[ -v "opened[$from]" && ! -v "synced[$from]" ]]; then
      echo "order: $from was renamed to $to without an fsync"
      order_problems=$((order_problems + 1))
    fi
    # A folder: every file written inside it.
    for f in "${!written[@]}"; do
      if [[ $f == "$from"/* && ! -v "synced[$f]" ]]; then
        echo "order: $f was published (in $from) without an fsync"
        order_problems=$((order_problems + 1))
      fi
    done
    lastRenameInto[${to%/*}]=$seq
    renames=$((renames + 1))
  fi
done <"$top/count.log"
for d in "${!lastRenameInto[@]}"; do
  if ((${dirSyncedAfter[$d]:-0} < ${lastRenameInto[$d]})); then
    echo "order: the folder $d was not synced after a rename into it"
    order_problems=$((order_problems + 1))
  fi
done
failures=$((failures + order_problems))

{
  echo "# $store: every call below was made to fail, one per run"
} >"$report"
total=0
unreached=0
for n in "${names[@]}"; do
  for ((k = 1; k <= within[$n]; k++)); do
    when=$((before[$n] + k))
    fresh
    # A failed close is traced with the opens, to tell a written file's.
    traced="prctl,$n"
    [[ $n == close ]] && traced="prctl,openat,close"
    strace -qq -e signal=none -e trace="$traced" -e inject="$n:error=${errors[$n]}:when=$when" \
      -o "$top/inject.log" "$driver" run "$store" "$top/s" 2>"$top/run.err"
    rc=$?
    injected=$(grep -m1 'INJECTED' "$top/inject.log" | cut -c1-160)
    label="$n #$k"
    if [[ -z $injected ]]; then
      # The number of some calls (close, above all) depends on how the child
      # processes' pipes happen to drain, so the last one counted may not come
      # in this run. The save then ran without a fault and must be whole.
      echo "$label: the call was not reached (the save took another path)"
      unreached=$((unreached + 1))
      if ((rc != 0)) || ! "$driver" check "$store" "$top/s" "$rc"; then
        echo "$label: the save without a fault did not end whole (exit $rc)"
        failures=$((failures + 1))
      fi
      continue
    fi
    total=$((total + 1))
    echo "$label ${errors[$n]}: exit $rc: ${injected}" >>"$report"
    if ((rc != 0 && rc != 1)); then
      echo "$label: the save crashed or misreported (exit $rc): $(tail -c 400 "$top/run.err")"
      echo "  failed call: $injected"
      failures=$((failures + 1))
      continue
    fi
    quiet_fd=0
    if [[ $n == write && $injected =~ ^write\(([0-9]+), ]] && ((BASH_REMATCH[1] <= 2)); then quiet_fd=1; fi
    # The close of a file opened for writing is where a deferred write error
    # shows (NFS, a full quota): it must be reported like the write's own.
    written_close=0
    if [[ $n == close && $injected =~ ^close\(([0-9]+)\) ]]; then
      # The descriptor's last traced open, unless it was closed since (then
      # it came from a call not traced here, a pipe or a link-free open).
      opened_as=$(awk -v fd="${BASH_REMATCH[1]}" '/INJECTED/ {print last; exit}
        $0 ~ ("^openat\\(.*= " fd "$") {last = $0} $0 ~ ("^close\\(" fd "\\)") {last = ""}' "$top/inject.log")
      [[ $opened_as == *O_WRONLY* || $opened_as == *O_RDWR* ]] && written_close=1
    fi
    if ((rc == 0)) && { [[ -v "strict[$n]" ]] || ((written_close)); } && ((quiet_fd == 0)); then
      echo "$label: a failed call was reported as success"
      echo "  failed call: $injected"
      ((written_close)) && echo "  the file: $(cut -c1-200 <<<"$opened_as")"
      failures=$((failures + 1))
    fi
    if ! FAULT_CALL="$(grep -m1 'INJECTED' "$top/inject.log")" "$driver" check "$store" "$top/s" "$rc"; then
      echo "$label: unsound state after: $injected"
      echo "  reported: $(tail -c 300 "$top/run.err")"
      failures=$((failures + 1))
    fi
  done
done

summary=""
for n in "${names[@]}"; do
  ((within[$n] > 0)) && summary+=" $n=${within[$n]}"
done
# A few unreached points are the variation above; many mean the save no
# longer makes the calls it was counted with.
if ((unreached * 10 > total + unreached)); then
  echo "$store: $unreached of $((total + unreached)) calls were not reached"
  failures=$((failures + 1))
fi
echo "$store: $total injected faults:$summary; $renames renames checked for sync order; $failures problems"
echo "# $total injected faults:$summary; $renames renames checked for sync order" >>"$report"
((failures == 0))

#!/usr/bin/env bash
# The privileged step of a .deb update, on real packages of this build (made
# by scripts/package), in a throw-away dpkg root (never this machine's own):
#   - installPackage installs version N and then N+1 through the installer,
#     with its output in the log as "[Updater] setup: ..." and in the setup log;
#   - packages that differ from what was signed (digest, Package,
#     Architecture, Version, signature, key, owner, downgrade) are refused
#     before dpkg runs, and the installed version stays as it was;
#   - the version rule holds whatever state dpkg records (half-installed,
#     on hold, marked for removal or purge, unreadable) and while another
#     program holds dpkg's locks; the root-only copy needs a folder only root
#     may change, and copies left by a killed run are removed;
#   - the package is opened with the caller's identity (started as root with
#     PKEXEC_UID, as pkexec starts it): a file in a folder the caller cannot
#     read is refused exactly like a missing one;
#   - neither the caller's signals (^Z, ^C, hang-up, a closed pipe), its
#     resource limits nor its deadline stop an installation half way, and
#     dpkg's frontend lock is held while dpkg runs;
#   - the shipped installer refuses the testing options; installPackage's
#     own error texts (format, folder, failure, deadline, and dpkg's state
#     when an installer claims a success dpkg does not confirm).
# The installer runs as root only (as in CI); otherwise the test is skipped.
set -euo pipefail
root=${REELVANE_SOURCE_DIR:?}
build=${REELVANE_BUILD_DIR:?}
[[ $(id -u) == 0 ]] || { echo "skipped: the installer runs as root"; exit 77; }
tmp=$(mktemp -d)
# The caller (PKEXEC_UID) is nobody; its packages lie in a folder it can
# reach, which a private TMPDIR is not.
caller=$(id -u nobody)
cdir=$(mktemp -d -p /tmp reelvane-deb-caller.XXXXXX)
chmod 0755 "$cdir"
background=()
cleanup() {
  for p in "${background[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$tmp" "$cdir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
version=$(sed -n 's/^REELVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
next=$major.$minor.$((patch + 1))
later=$major.$minor.$((patch + 2))
installer=$build/reelvane-deb-installer-testing
tool=$build/reelvane-install-tool

echo "== packages $version (scripts/package) and $next"
"$root/scripts/package" --build-dir "$build" --out "$tmp/dist" --deb-only --fast-deb >/dev/null
debN=$tmp/dist/reelvane_${version}_amd64.deb
# The .deb of this build with other control fields (and a receipt to match).
repack() {
  local out=$1 ver=$2 pkg=$3 arch=$4 x
  x=$(mktemp -d "$tmp/x.XXXXXX")
  dpkg-deb -R "$debN" "$x"
  sed -i -e "s/^Version: .*/Version: $ver/" -e "s/^Package: .*/Package: $pkg/" \
    -e "s/^Architecture: .*/Architecture: $arch/" "$x/DEBIAN/control"
  "$build/reelvane-receipt" write "$x/usr/lib/reelvane" "$ver"
  (cd "$x" && find usr -type f | sort | xargs md5sum) >"$x/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zgzip -z1 --build "$x" "$out" >/dev/null
  rm -rf "$x"
}
mkdir -p "$tmp/debs"
debNext=$tmp/debs/reelvane_${next}_amd64.deb
repack "$debNext" "$next" reelvane amd64
repack "$tmp/debs/evil.deb" "$next" reelvane-evil amd64
repack "$tmp/debs/all.deb" "$next" reelvane all
repack "$tmp/debs/later.deb" "$later" reelvane amd64

"$build/reelvane-feed" keygen "$tmp/key.pem" "$tmp/pub.pem" >/dev/null
"$build/reelvane-feed" keygen "$tmp/other.pem" "$tmp/other-pub.pem" >/dev/null
# sign NAME VERSION PACKAGE [KEY [OPTION...]]: the signed feed $tmp/feeds/NAME/linux-amd64-deb.json
sign() {
  mkdir -p "$tmp/feeds/$1"
  REELVANE_UPDATE_PRIVATE_KEY_FILE=${4:-$tmp/key.pem} "$build/reelvane-feed" sign --version "$2" \
    --base-url https://updates.invalid/reelvane --out "$tmp/feeds/$1" "${@:5}" "$3" >/dev/null
}
sign N "$version" "$debN"
sign next "$next" "$debNext"
sign evil "$next" "$tmp/debs/evil.deb"
sign all "$next" "$tmp/debs/all.deb"
sign wrongversion "$next" "$tmp/debs/later.deb"
sign otherkey "$next" "$debNext" "$tmp/other.pem"
sign expired "$next" "$debNext" "$tmp/key.pem" --expires-at 2020-01-01T00:00:00Z
sign beta "$next" "$debNext" "$tmp/key.pem" --channel beta
# The installer's arguments for a signed feed, one a line.
signed_args() {
  node -e '
    const f = require(process.argv[1]); const a = f.artifacts[0];
    for (const x of ["--name", f.name, "--channel", f.channel, "--version", f.version, "--expires-at", f.expiresAt,
                     "--filename", a.filename,
                     "--size", String(a.size), "--digest", a.digest, "--signature", a.signature]) console.log(x);
  ' "$tmp/feeds/$1/linux-amd64-deb.json"
}

r=$tmp/dpkg-root
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
: >"$r/var/lib/dpkg/status"
: >"$r/var/lib/dpkg/available"
export REELVANE_TEST_DEB_INSTALLER=$installer REELVANE_TEST_DPKG_ROOT=$r REELVANE_TEST_UPDATE_KEY_FILE=$tmp/pub.pem
state() { "$tool" deb-state "${1:-$r}/var/lib/dpkg"; }
# expect_installed VERSION [ROOT]
expect_installed() {
  local root=${2:-$r}
  [[ $(state "$root") == "install ok installed"$'\t'"$1" ]] || fail "dpkg reports '$(state "$root")', not $1 installed"
  "$build/reelvane-receipt" verify "$root/usr/lib/reelvane" reelvane "$1" || fail "the installed files are not those of $1"
  [[ -z $(find "$root/var/cache" -mindepth 1 -maxdepth 1 -name 'reelvane-update.*' 2>/dev/null) ]] ||
    fail "the installer left its root-only copy behind"
}
# give FILE: a copy of FILE in the caller's folder, the caller's own; prints its path
give() {
  local to
  to=$cdir/$(basename "$1")
  cp "$1" "$to"
  chown "nobody:" "$to"
  echo "$to"
}
# run_installer ROOT PACKAGE FEED [ARGS...]: the testing installer started as
# pkexec starts it for the caller, on the signed fields of FEED; sets out and rc
run_installer() {
  local root=$1 package=$2 feed=$3 args
  shift 3
  mapfile -t args < <(signed_args "$feed")
  set +e
  out=$(PKEXEC_UID=$caller "$installer" --package "$package" "${args[@]}" --dpkg-root "$root" \
    --public-key-file "$tmp/pub.pem" "$@" 2>&1)
  rc=$?
  set -e
}
# like ROOT: a new throw-away root with what ROOT has installed
like() {
  local copy
  copy=$(mktemp -d "$tmp/root.XXXXXX")
  cp -a "$1/." "$copy"
  echo "$copy"
}
# hold_lock FILE: holds dpkg's kind of lock (fcntl) on FILE, says "locked",
# and keeps it until its standard input closes
hold_lock() {
  python3 -c '
import fcntl, sys
f = open(sys.argv[1], "a+")
fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("locked", flush=True)
sys.stdin.read()
' "$1"
}

echo "== installPackage installs $version into the throw-away root"
[[ $(state) == $'\t' ]] || fail "the fresh root already knows reelvane: $(state)"
"$tool" install-deb "$tmp/feeds/N/linux-amd64-deb.json" "$tmp/pub.pem" "$debN" "$r/usr/lib/reelvane" \
  "$tmp/setup-N.log" 2>"$tmp/tool-N.err" || { cat "$tmp/tool-N.err" >&2; fail "installing $version failed"; }
expect_installed "$version"
grep -q "\[Updater\] setup diagnostics=$tmp/setup-N.log" "$tmp/tool-N.err" || fail "no setup diagnostics line"
grep -q "\[Updater\] setup: control fields: reelvane $version amd64" "$tmp/tool-N.err" || fail "the installer's lines are not logged"
grep -q "Setting up reelvane ($version)" "$tmp/setup-N.log" || fail "dpkg's output is not in the setup log"
grep -q "verified the signed statement of Reelvane $version" "$tmp/setup-N.log" || fail "the setup log lacks the verification"

echo "== what differs from what was signed is refused before dpkg runs"
cp "$debNext" "$tmp/flipped.deb"
printf '\x00' | dd of="$tmp/flipped.deb" bs=1 seek=5000 conv=notrunc status=none
foreign=$cdir/foreign.deb
cp "$debNext" "$foreign"
cNext=$(give "$debNext")
cN=$(give "$debN")
# name | feed | package | extra installer arguments | expected text
cases=(
  "digest|next|$(give "$tmp/flipped.deb")||digest does not match its signed digest"
  "Package field|evil|$(give "$tmp/debs/evil.deb")||the package is reelvane-evil, not reelvane"
  "Architecture field|all|$(give "$tmp/debs/all.deb")||the package is for all, not amd64"
  "Version field|wrongversion|$(give "$tmp/debs/later.deb")||the package's version $later is not the signed version $next"
  "signature|next|$cNext|--version=$later|the signed statement does not verify"
  "other key|otherkey|$cNext||the signed statement does not verify"
  "expired statement|expired|$cNext||the signed feed expired at 2020-01-01T00:00:00Z"
  "another channel|beta|$cNext||the release is for the \"beta\" channel"
  "another user's file|next|$foreign||does not belong to the user who asked for the update"
  "same version|N|$cN||refusing to install version $version over the installed $version"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name feed package extra want <<<"$c"
  mapfile -t args < <(signed_args "$feed")
  if [[ $extra == --version=* ]]; then
    for i in "${!args[@]}"; do [[ ${args[$i]} == --version ]] && args[$((i + 1))]=${extra#--version=}; done
  fi
  set +e
  out=$(PKEXEC_UID=$caller "$installer" --package "$package" "${args[@]}" --dpkg-root "$r" \
    --public-key-file "$tmp/pub.pem" 2>&1)
  rc=$?
  set -e
  [[ $rc == 1 ]] || fail "$name: exit code $rc: $out"
  [[ $out == *"$want"* ]] || fail "$name: expected '$want' in: $out"
  [[ $out != *"running dpkg"* ]] || fail "$name: dpkg ran: $out"
  expect_installed "$version"
  echo "refused: $name"
done

echo "== the version rule whatever dpkg records, and dpkg's locks"
# Each case: a root like r with reelvane's status stanza changed (or one of
# dpkg's locks held), then $next offered: dpkg never runs, the database stays.
# name | Status | Version | lock file held | expected text
cases=(
  "half-installed|install reinstreq half-installed|$next||refusing to install version $next over the installed $next"
  "half-configured|install ok half-configured|$later||refusing to install version $next over the installed $later"
  "on hold|hold ok installed|$version||dpkg has reelvane as \"hold ok installed\""
  "marked for removal|deinstall ok installed|$version||dpkg has reelvane as \"deinstall ok installed\""
  "removed, configuration kept|purge ok config-files|$version||dpkg has reelvane as \"purge ok config-files\""
  "unreadable state|install ok bogus-state|$version||cannot read dpkg's state of reelvane: dpkg-query"
  "frontend lock held|install ok installed|$version|lock-frontend|the package system is in use by another program"
  "dpkg's lock held|install ok installed|$version|lock|the package system is in use by another program"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name status ver lock want <<<"$c"
  rr=$(like "$r")
  sed -i -e "/^Package: reelvane$/,/^$/{s/^Status: .*/Status: $status/;s/^Version: .*/Version: $ver/}" \
    "$rr/var/lib/dpkg/status"
  before=$(cat "$rr/var/lib/dpkg/status")
  if [[ -n $lock ]]; then
    coproc LOCKER { hold_lock "$rr/var/lib/dpkg/$lock"; }
    locked=
    read -r -u "${LOCKER[0]}" locked || true
    [[ $locked == locked ]] || fail "$name: cannot take $lock"
  fi
  run_installer "$rr" "$cNext" next
  if [[ -n $lock ]]; then
    exec {LOCKER[1]}>&-
    wait "$LOCKER_PID" || true
  fi
  [[ $rc == 1 ]] || fail "$name: exit code $rc: $out"
  [[ $out == *"$want"* ]] || fail "$name: expected '$want' in: $out"
  [[ $out != *"running dpkg"* ]] || fail "$name: dpkg ran: $out"
  [[ $(cat "$rr/var/lib/dpkg/status") == "$before" ]] || fail "$name: dpkg's database changed"
  echo "refused: $name"
done

echo "== the root-only copy"
# name | mode of var/cache | expected text
cases=(
  "group-writable cache folder|0775|is not a root-owned folder"
  "world-writable cache folder|1777|is not a root-owned folder"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name mode want <<<"$c"
  rr=$(like "$r")
  mkdir -p "$rr/var/cache"
  chmod "$mode" "$rr/var/cache"
  run_installer "$rr" "$cNext" next
  [[ $rc == 1 && $out == *"$want"* && $out != *"running dpkg"* ]] || fail "$name: $rc: $out"
  expect_installed "$version" "$rr"
  echo "refused: $name"
done
# A killed installer's copy (root-only, as large as the package) goes at the next run.
rr=$(like "$r")
mkdir -p "$rr/var/cache"
mkdir -m 0700 "$rr/var/cache/reelvane-update.KILLED"
cp "$debNext" "$rr/var/cache/reelvane-update.KILLED/reelvane.deb"
run_installer "$rr" "$cNext" next
[[ $rc == 0 ]] || fail "installing $next next to a stale copy: $rc: $out"
[[ $out == *"removed the stale copy $rr/var/cache/reelvane-update.KILLED"* ]] || fail "the stale copy is not reported: $out"
expect_installed "$next" "$rr"
echo "removed: the stale copy"

echo "== the package is opened with the caller's identity"
mkdir -m 0700 "$cdir/private" "$cdir/private/folder"
cp "$debNext" "$cdir/private/reelvane.deb"
chown "nobody:" "$cdir/private/reelvane.deb"
answers=()
for p in reelvane.deb missing.deb folder; do
  run_installer "$r" "$cdir/private/$p" next
  [[ $rc == 1 && $out == *"Permission denied"* && $out != *"running dpkg"* ]] || fail "$p in an unreadable folder: $rc: $out"
  answers+=("${out//$p/X}")
done
[[ ${answers[0]} == "${answers[1]}" && ${answers[1]} == "${answers[2]}" ]] ||
  fail "the answers tell a file, a missing file and a folder apart: ${answers[*]}"
expect_installed "$version"
echo "refused alike: a file, a missing file and a folder the caller cannot reach"

echo "== the caller's signals, limits and deadline do not stop an installation"
# A package of $next whose preinst (run by dpkg, in the middle of the
# installation) reports and then waits for the test.
hook=$(mktemp -d "$tmp/hook.XXXXXX")
mkfifo "$hook/go"
x=$(mktemp -d "$tmp/x.XXXXXX")
dpkg-deb -R "$debNext" "$x"
printf '#!/bin/sh\necho $PPID >"%s/dpkg.pid"\nulimit -f >"%s/fsize"\n: >"%s/started"\ntimeout 300 cat "%s/go" >/dev/null\n' \
  "$hook" "$hook" "$hook" "$hook" >"$x/DEBIAN/preinst"
chmod 0755 "$x/DEBIAN/preinst"
dpkg-deb --root-owner-group -Zgzip -z1 --build "$x" "$tmp/debs/blocking.deb" >/dev/null
rm -rf "$x"
sign blocking "$next" "$tmp/debs/blocking.deb"
cBlocking=$(give "$tmp/debs/blocking.deb")
rr=$(like "$r")
mapfile -t args < <(signed_args blocking)
# The caller's worst: a 64 KiB file-size limit (the soft one: a container's
# root may lack the capability to raise a hard limit, and then refuses to
# run), a five-second deadline (the steps before dpkg, the package check
# among them, must fit in it on a busy machine), and signals while dpkg runs.
(
  ulimit -S -f 64
  PKEXEC_UID=$caller exec "$installer" --package "$cBlocking" "${args[@]}" --dpkg-root "$rr" \
    --public-key-file "$tmp/pub.pem" --deadline-seconds 5 >"$tmp/blocking.out" 2>&1
) &
inst=$!
background+=("$inst")
started=$(date +%s)
for _ in $(seq 1200); do
  [[ -e $hook/started ]] && break
  kill -0 "$inst" 2>/dev/null || break
  sleep 0.1
done
[[ -e $hook/started ]] || fail "dpkg never ran the package's preinst: $(cat "$tmp/blocking.out")"
dpkgPid=$(cat "$hook/dpkg.pid")
[[ $(awk '{print $4}' "/proc/$dpkgPid/stat") == "$inst" ]] || fail "the preinst's dpkg is not the installer's child"
[[ $(cat "$hook/fsize") == unlimited ]] || fail "dpkg runs under the caller's file-size limit: $(cat "$hook/fsize")"
ignored=$((16#$(awk '/^SigIgn:/ {print $2}' "/proc/$inst/status")))
for sig in TSTP INT HUP PIPE; do
  n=$(kill -l "$sig")
  (((ignored >> (n - 1)) & 1)) || fail "the installer does not ignore SIG$sig"
  kill -s "$sig" "$inst"
done
[[ $(awk '{print $3}' "/proc/$inst/stat") != T ]] || fail "^Z stopped the installer"
coproc LOCKER { hold_lock "$rr/var/lib/dpkg/lock-frontend" 2>&1; }
locked=
read -r -u "${LOCKER[0]}" locked || true
exec {LOCKER[1]}>&-
wait "$LOCKER_PID" || true
[[ $locked != locked ]] || fail "dpkg's frontend lock was free while dpkg ran"
# The caller's deadline passes while dpkg runs (this wait is that deadline
# going by, not a synchronisation).
while (($(date +%s) < started + 7)); do sleep 0.2; done
echo go >"$hook/go"
set +e
wait "$inst"
rc=$?
set -e
[[ $rc == 0 ]] || fail "the installation under the caller's signals, limits and deadline: $rc: $(cat "$tmp/blocking.out")"
expect_installed "$next" "$rr"
echo "installed: $next under the caller's signals, limits and deadline"

echo "== the shipped installer refuses the testing options"
mapfile -t args < <(signed_args next)
set +e
out=$("$build/reelvane-deb-installer" --package "$debNext" "${args[@]}" --dpkg-root "$r" 2>&1)
rc=$?
out2=$("$installer" --package "$debNext" "${args[@]}" --public-key-file "$tmp/pub.pem" 2>&1)
rc2=$?
set -e
[[ $rc == 1 && $out == *"unknown argument --dpkg-root"* ]] || fail "the shipped installer took --dpkg-root: $rc $out"
[[ $rc2 == 1 && $out2 == *"needs --dpkg-root"* ]] || fail "the testing installer ran without a throw-away root: $rc2 $out2"
expect_installed "$version"

echo "== installPackage installs $next over it"
"$tool" install-deb "$tmp/feeds/next/linux-amd64-deb.json" "$tmp/pub.pem" "$debNext" "$r/usr/lib/reelvane" \
  "$tmp/setup-next.log" 2>"$tmp/tool-next.err" || { cat "$tmp/tool-next.err" >&2; fail "installing $next failed"; }
expect_installed "$next"
grep -q "Unpacking reelvane ($next) over ($version)" "$tmp/setup-next.log" || fail "dpkg did not upgrade: $(cat "$tmp/setup-next.log")"
grep -q "\[Updater\] setup: dpkg: reelvane $next install ok installed" "$tmp/tool-next.err" || fail "the final state is not logged"
run_installer "$r" "$cN" N
[[ $rc == 1 && $out == *"refusing to install version $version over the installed $next"* && $out != *"running dpkg"* ]] ||
  fail "an older signed release: $rc: $out"
expect_installed "$next"
echo "refused: an older signed release"

echo "== installPackage's errors"
set +e
again=$("$tool" install-deb "$tmp/feeds/next/linux-amd64-deb.json" "$tmp/pub.pem" "$debNext" "$r/usr/lib/reelvane" \
  "$tmp/setup-again.log" 2>&1)
format=$("$tool" install portable "$debNext" "$r/usr/lib/reelvane" 2>&1)
elsewhere=$("$tool" install-deb "$tmp/feeds/next/linux-amd64-deb.json" "$tmp/pub.pem" "$debNext" "$tmp/elsewhere" \
  "$tmp/setup-elsewhere.log" 2>&1)
printf '#!/bin/sh\necho waiting\nexec sleep 60\n' >"$tmp/slow-installer"
chmod 0755 "$tmp/slow-installer"
slow=$(REELVANE_TEST_DEB_INSTALLER=$tmp/slow-installer "$tool" install-deb "$tmp/feeds/next/linux-amd64-deb.json" \
  "$tmp/pub.pem" "$debNext" "$r/usr/lib/reelvane" "$tmp/setup-slow.log" 2 2>&1)
printf '#!/bin/sh\necho all done\n' >"$tmp/lying-installer"
chmod 0755 "$tmp/lying-installer"
lying=$(REELVANE_TEST_DEB_INSTALLER=$tmp/lying-installer "$tool" install-deb "$tmp/feeds/N/linux-amd64-deb.json" \
  "$tmp/pub.pem" "$debN" "$r/usr/lib/reelvane" "$tmp/setup-lying.log" 2>&1)
set -e
[[ $lying == *"[Updater] dpkg reports reelvane $next (install ok installed)"*"the installer finished, but dpkg reports reelvane $next (install ok installed)"* ]] ||
  fail "an installer that claims success: $lying"
[[ $again == *"installer failed or authorization was cancelled: exit status 1: "*"refusing to install version $next over the installed $next"* ]] ||
  fail "a failing installer: $again"
[[ $format == *"unsupported package format portable"* ]] || fail "another format: $format"
[[ $elsewhere == *"a .deb installs into $r/usr/lib/reelvane, not $tmp/elsewhere"* ]] || fail "another folder: $elsewhere"
[[ $slow == *"installer did not finish before the update deadline: context deadline exceeded"* ]] || fail "the deadline: $slow"
grep -qx waiting "$tmp/setup-slow.log" || fail "the slow installer's output is not in its setup log"
expect_installed "$next"
echo "1 passed, 0 failed"

#!/usr/bin/env bash
# The privileged step of a .deb update, on real packages of this build (made
# by scripts/package), in a throw-away dpkg root (never this machine's own):
#   - installPackage installs version N and then N+1 through the installer,
#     with its output in the log as "[Updater] setup: ..." and in the setup log;
#   - packages that differ from what was signed (digest, Package,
#     Architecture, Version, signature, key, owner, downgrade) are refused
#     before dpkg runs, and the installed version stays as it was;
#   - the shipped installer refuses the testing options; installPackage's
#     own error texts (format, folder, failure, deadline, and dpkg's state
#     when an installer claims a success dpkg does not confirm).
# The installer runs as root only (as in CI); otherwise the test is skipped.
set -euo pipefail
root=${REELVANE_SOURCE_DIR:?}
build=${REELVANE_BUILD_DIR:?}
[[ $(id -u) == 0 ]] || { echo "skipped: the installer runs as root"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
version=$(sed -n 's/^REELVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
next=$major.$minor.$((patch + 1))
later=$major.$minor.$((patch + 2))
installer=$build/reelvane-deb-installer-testing
tool=$build/reelvane-install-tool

echo "== packages $version (scripts/package) and $next"
"$root/scripts/package" --build-dir "$build" --out "$tmp/dist" --deb-only >/dev/null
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
# sign NAME VERSION PACKAGE [KEY]: the signed feed $tmp/feeds/NAME/linux-amd64-deb.json
sign() {
  mkdir -p "$tmp/feeds/$1"
  REELVANE_UPDATE_PRIVATE_KEY_FILE=${4:-$tmp/key.pem} "$build/reelvane-feed" sign --version "$2" \
    --base-url https://updates.invalid/reelvane --out "$tmp/feeds/$1" "$3" >/dev/null
}
sign N "$version" "$debN"
sign next "$next" "$debNext"
sign evil "$next" "$tmp/debs/evil.deb"
sign all "$next" "$tmp/debs/all.deb"
sign wrongversion "$next" "$tmp/debs/later.deb"
sign otherkey "$next" "$debNext" "$tmp/other.pem"
# The installer's arguments for a signed feed, one a line.
signed_args() {
  node -e '
    const f = require(process.argv[1]); const a = f.artifacts[0];
    for (const x of ["--name", f.name, "--channel", f.channel, "--version", f.version, "--filename", a.filename,
                     "--size", String(a.size), "--digest", a.digest, "--signature", a.signature]) console.log(x);
  ' "$tmp/feeds/$1/linux-amd64-deb.json"
}

r=$tmp/dpkg-root
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
: >"$r/var/lib/dpkg/status"
: >"$r/var/lib/dpkg/available"
export REELVANE_TEST_DEB_INSTALLER=$installer REELVANE_TEST_DPKG_ROOT=$r REELVANE_TEST_UPDATE_KEY_FILE=$tmp/pub.pem
state() { "$tool" deb-state "$r/var/lib/dpkg"; }
expect_installed() {
  [[ $(state) == "install ok installed"$'\t'"$1" ]] || fail "dpkg reports '$(state)', not $1 installed"
  "$build/reelvane-receipt" verify "$r/usr/lib/reelvane" reelvane "$1" || fail "the installed files are not those of $1"
  [[ -z $(find "$r/var/cache" -mindepth 1 -maxdepth 1 -name 'reelvane-update.*' 2>/dev/null) ]] ||
    fail "the installer left its root-only copy behind"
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
cp "$debNext" "$tmp/foreign.deb"
chown 65534:65534 "$tmp/foreign.deb"
# name | feed | package | extra installer arguments | expected text
cases=(
  "digest|next|$tmp/flipped.deb||digest does not match its signed digest"
  "Package field|evil|$tmp/debs/evil.deb||the package is reelvane-evil, not reelvane"
  "Architecture field|all|$tmp/debs/all.deb||the package is for all, not amd64"
  "Version field|wrongversion|$tmp/debs/later.deb||the package's version $later is not the signed version $next"
  "signature|next|$debNext|--version=$later|the signed statement does not verify"
  "other key|otherkey|$debNext||the signed statement does not verify"
  "another user's file|next|$tmp/foreign.deb||does not belong to the user who asked for the update"
  "downgrade|N|$debN||refusing to install version $version over the installed $version"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name feed package extra want <<<"$c"
  mapfile -t args < <(signed_args "$feed")
  if [[ $extra == --version=* ]]; then
    for i in "${!args[@]}"; do [[ ${args[$i]} == --version ]] && args[$((i + 1))]=${extra#--version=}; done
  fi
  set +e
  out=$("$installer" --package "$package" "${args[@]}" --dpkg-root "$r" --public-key-file "$tmp/pub.pem" 2>&1)
  rc=$?
  set -e
  [[ $rc == 1 ]] || fail "$name: exit code $rc: $out"
  [[ $out == *"$want"* ]] || fail "$name: expected '$want' in: $out"
  [[ $out != *"running dpkg"* ]] || fail "$name: dpkg ran: $out"
  expect_installed "$version"
  echo "refused: $name"
done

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

#!/usr/bin/env bash
# The update testbed and the program it must never pass for:
#   - the testbed takes its version from a testbed-version file beside it, else
#     from REELVANE_TESTBED_VERSION, and appends
#     one line per start to REELVANE_TESTBED_MARKER;
#   - reelvane itself ignores every REELVANE_TESTBED_* variable and carries
#     neither their names nor the testbed's marker;
#   - reelvane and the shipped .deb installer read no REELVANE_TEST_* setting;
#   - scripts/package refuses a build whose reelvane is the testbed: copied
#     under the name, stripped, or linked to it; and a reelvane that names a
#     REELVANE_TEST_* setting.
set -euo pipefail
root=${REELVANE_SOURCE_DIR:?}
build=${REELVANE_BUILD_DIR:?}
testbed=$build/reelvane-update-testbed
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
built=$(sed -n 's/^REELVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")

echo "== the testbed's version and start marker"
marker=$tmp/started
out=$(REELVANE_TESTBED_VERSION=7.1.2 REELVANE_TESTBED_MARKER=$marker "$testbed" --version)
[[ $out == "reelvane 7.1.2" ]] || fail "testbed --version: $out"
out=$(REELVANE_TESTBED_VERSION=7.1.3 REELVANE_TESTBED_MARKER=$marker "$testbed" --version)
[[ $out == "reelvane 7.1.3" ]] || fail "testbed --version: $out"
[[ $(cat "$marker") == $'7.1.2\n7.1.3' ]] || fail "marker: $(cat "$marker")"
out=$("$testbed" --version)
[[ $out == "reelvane $built" ]] || fail "testbed without variables: $out"
# A testbed-version file beside the executable wins over the environment.
mkdir "$tmp/installed"
cp "$testbed" "$tmp/installed/reelvane"
printf '8.0.1\nanything else\n' >"$tmp/installed/testbed-version"
out=$(REELVANE_TESTBED_VERSION=7.1.2 REELVANE_TESTBED_MARKER=$marker "$tmp/installed/reelvane" --version)
[[ $out == "reelvane 8.0.1" ]] || fail "testbed with testbed-version beside it: $out"
[[ $(tail -n1 "$marker") == 8.0.1 ]] || fail "marker after the file's version: $(cat "$marker")"

echo "== reelvane ignores the testbed's variables"
out=$(REELVANE_TESTBED_VERSION=7.1.2 REELVANE_TESTBED_MARKER=$tmp/prod "$build/reelvane" --version)
[[ $out == "reelvane $built" ]] || fail "reelvane --version with testbed variables: $out"
[[ ! -e $tmp/prod ]] || fail "reelvane wrote the testbed's marker"
if grep -qaE 'REELVANE_TESTBED_|REELVANE-UPDATE-TESTBED' "$build/reelvane"; then
  fail "reelvane carries the testbed's variables or marker"
fi
grep -qaF 'REELVANE-UPDATE-TESTBED' "$testbed" || fail "the testbed lacks its marker"
for program in "$build/reelvane" "$build/reelvane-deb-installer"; do
  if strings -a "$program" | grep -F 'REELVANE_TEST'; then fail "$program names a test setting"; fi
done

echo "== scripts/package refuses the testbed"
refused() {  # build dir, what
  local log=$tmp/package.log
  if "$root/scripts/package" --build-dir "$1" --out "$tmp/dist" --no-smoke >"$log" 2>&1; then
    fail "scripts/package packaged $2"
  fi
  grep -q 'refusing to package' "$log" || fail "scripts/package failed on $2 for another reason: $(cat "$log")"
  [[ ! -e $tmp/dist ]] || [[ -z $(ls -A "$tmp/dist") ]] || fail "scripts/package wrote packages for $2"
}
for how in copy stripped link settings; do
  fake=$tmp/build-$how
  mkdir -p "$fake"
  cp "$build/CMakeCache.txt" "$fake/CMakeCache.txt"
  case $how in
    copy) cp "$testbed" "$fake/reelvane" ;;
    stripped) strip -o "$fake/reelvane" "$testbed" ;;
    link) cp "$testbed" "$fake/reelvane-update-testbed"; ln -s reelvane-update-testbed "$fake/reelvane" ;;
    # A test program without the marker that reads REELVANE_TEST_DEB_INSTALLER.
    settings) cp "$build/reelvane-install-tool" "$fake/reelvane" ;;
  esac
  refused "$fake" "the testbed ($how)"
done
echo "PASS"

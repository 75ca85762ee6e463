#!/usr/bin/env bash
# The release packages, built from this build tree by scripts/package (which
# itself runs lintian, verifies both receipts and smoke-tests both packages
# under Xvfb: the .deb unpacked with dpkg-deb -x, the portable archive with no
# FFmpeg on PATH and the system's FFmpeg hidden). On top of that:
#   - packaging twice gives the same packages (the portable archive byte for
#     byte, the .deb the same contents once uncompressed);
#   - the .deb's layout, control fields and md5sums;
#   - the .deb installs into and purges from a throw-away dpkg root (never this
#     machine's own), with the desktop entry and icons where menus look;
#   - each receipt lists exactly the regular files of its unpacked tree;
#   - the portable update's archive check accepts the portable archive and
#     extracts the same tree as tar;
#   - the portable FFmpeg resolves every library beyond the GTK/WebKitGTK stack
#     inside the archive;
#   - the build tree's own program fails its smoke test as outside a package.
set -euo pipefail
root=${REELVANE_SOURCE_DIR:?}
build=${REELVANE_BUILD_DIR:?}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
version=$(sed -n 's/^REELVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
export SOURCE_DATE_EPOCH=1767225600  # fixed, so the two runs below must agree

# The build tree's program, meanwhile: FFmpeg comes from PATH, not a package.
# Its exit status goes to a file: by the time it is read, bash may have
# forgotten the finished job.
( "$root/packaging/linux/smoke-run.sh" "$build/reelvane" "$tmp/build-tree-verdict.json"
  echo $? >"$tmp/build-tree-smoke.rc" ) &

echo "== scripts/package"
"$root/scripts/package" --build-dir "$build" --out "$tmp/dist"
deb=$tmp/dist/reelvane_${version}_amd64.deb
tarball=$tmp/dist/reelvane-$version-linux-amd64.tar.gz
top=reelvane-$version-linux-amd64
[[ -s $deb && -s $tarball ]] || fail "scripts/package did not produce both packages"

echo "== reproducible"
# The second run compresses the .deb with gzip instead of xz (a minute of
# processor time less): what the packaging decides, the .deb's control and
# data archives, must be the same bytes once uncompressed; the portable
# archive the same bytes as it is.
"$root/scripts/package" --build-dir "$build" --out "$tmp/dist2" --no-smoke --no-lintian --fast-deb >/dev/null
for part in --ctrl-tarfile --fsys-tarfile; do
  cmp <(dpkg-deb "$part" "$deb") <(dpkg-deb "$part" "$tmp/dist2/${deb##*/}") ||
    fail "the .deb's contents differ between two runs ($part)"
done
cmp "$tarball" "$tmp/dist2/${tarball##*/}" || fail "the portable archive differs between two runs"

echo "== .deb layout and control"
listing=$(dpkg-deb -c "$deb")
if grep -v ' root/root ' <<<"$listing" | grep -q .; then fail "entries not owned by root/root"; fi
[[ $(awk '{print $4, $5}' <<<"$listing" | sort -u | wc -l) == 1 ]] || fail "time stamps differ between entries"
grep -q ' ./usr/bin/reelvane -> ../lib/reelvane/reelvane$' <<<"$listing" || fail "/usr/bin/reelvane is not a link to the program"
grep -q ' ./usr/lib/reelvane/ffmpeg -> ../../bin/ffmpeg$' <<<"$listing" || fail "the package's ffmpeg does not point at Debian's"
grep -q '^-rwxr-xr-x root/root .* ./usr/lib/reelvane/reelvane-deb-installer$' <<<"$listing" ||
  fail "the update installer is not a root-owned program nobody else may change"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/lib/reelvane/reelvane-deb-installer</annotate>' \
  "$root/packaging/linux/io.reelvane.update.policy" || fail "the polkit action does not name the installer"
depends=$(dpkg-deb -f "$deb" Depends)
for d in ffmpeg gstreamer1.0-libav gstreamer1.0-plugins-good libgtk-3-0 libwebkit2gtk-4.1-0 libc6; do
  grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
[[ $(dpkg-deb -f "$deb" Recommends) == *fonts-noto-core* ]] || fail "the .deb does not recommend the fallback faces"
[[ $(dpkg-deb -f "$deb" Package Version Architecture) == $'Package: reelvane\nVersion: '"$version"$'\nArchitecture: amd64' ]] ||
  fail "wrong package identity"
x=$tmp/deb-x
dpkg-deb -R "$deb" "$x"
(cd "$x" && md5sum --quiet -c DEBIAN/md5sums) || fail "md5sums do not match the contents"
[[ $(cd "$x" && find usr -type f | sort) == $(awk '{print $2}' "$x/DEBIAN/md5sums" | sort) ]] || fail "md5sums do not list every file"

# The receipt lists exactly the regular files of the installation folder; the
# only other entries are the links to Debian's FFmpeg.
receipt_matches_tree() {
  local dir=$1
  local listed actual
  listed=$(node -e 'for (const k of Object.keys(require(process.argv[1]).files)) console.log(k)' "$dir/install-receipt.json" | sort)
  actual=$(cd "$dir" && find . -type f ! -path ./install-receipt.json | sed 's|^\./||' | sort)
  [[ $listed == "$actual" ]] || { diff <(echo "$listed") <(echo "$actual") >&2; fail "the receipt of $dir does not match its files"; }
  "$build/reelvane-receipt" verify "$dir" reelvane "$version" || fail "the receipt of $dir does not verify"
}
receipt_matches_tree "$x/usr/lib/reelvane"
[[ $(cd "$x/usr/lib/reelvane" && find . ! -type f ! -type d | sort | tr '\n' ' ') == "./ffmpeg ./ffprobe " ]] ||
  fail "unexpected non-files in /usr/lib/reelvane"
# A changed file must be caught: the verification is not vacuous.
printf 'x' >>"$x/usr/lib/reelvane/legal/catalog.json"
out=$("$build/reelvane-receipt" verify "$x/usr/lib/reelvane" reelvane "$version" 2>&1) && fail "a changed file passed the receipt"
[[ $out == *"installed checksum mismatch: legal/catalog.json" ]] || fail "unexpected receipt error: $out"

echo "== install and purge in a throw-away dpkg root"
r=$tmp/dpkg-root
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
: >"$r/var/lib/dpkg/status"
: >"$r/var/lib/dpkg/available"
# Only the package is installed there; its dependencies belong to a real system.
dpkg --root="$r" --log=/dev/null --force-depends --force-script-chrootless -i "$deb" >"$tmp/dpkg-install.log" 2>&1 ||
  { cat "$tmp/dpkg-install.log" >&2; fail "dpkg -i into the throw-away root failed"; }
dpkg-query --admindir="$r/var/lib/dpkg" -W -f='${Status}\n' reelvane | grep -qx 'install ok installed' || fail "not installed"
installed=$(dpkg-query --admindir="$r/var/lib/dpkg" -L reelvane)
# Every size the hicolor theme lists for applications, as its index says.
mapfile -t sizes < <(sed -n 's/^Directories=//p' /usr/share/icons/hicolor/index.theme | tr ',' '\n' |
  sed -n 's|^\([0-9]*\)x\1/apps$|\1|p')
((${#sizes[@]} >= 10)) || fail "cannot read the hicolor sizes from its index.theme"
want=(/usr/bin/reelvane /usr/lib/reelvane/reelvane /usr/lib/reelvane/reelvane-window /usr/lib/reelvane/install-receipt.json
      /usr/lib/reelvane/reelvane-deb-installer /usr/share/polkit-1/actions/io.reelvane.update.policy
      /usr/lib/reelvane/legal/THIRD_PARTY_NOTICES.txt /usr/share/applications/reelvane.desktop
      /usr/share/doc/reelvane/copyright /usr/share/man/man1/reelvane.1.gz
      /usr/share/metainfo/io.reelvane.Reelvane.metainfo.xml)
for s in "${sizes[@]}"; do want+=("/usr/share/icons/hicolor/${s}x${s}/apps/reelvane.png"); done
for f in "${want[@]}"; do
  grep -qx "$f" <<<"$installed" || fail "the package does not own $f"
  [[ -e $r$f ]] || fail "$f is not installed"
done
entry=$r/usr/share/applications/reelvane.desktop
desktop-file-validate "$entry" || fail "the installed desktop entry is invalid"
grep -qx 'Icon=reelvane' "$entry" && grep -qx 'Exec=reelvane' "$entry" && grep -qx 'StartupWMClass=Reelvane' "$entry" ||
  fail "the desktop entry does not name the program, its icon and its window class"
[[ -x $r/usr/bin/reelvane ]] || fail "Exec=reelvane does not resolve in /usr/bin"
# What software centres read: valid AppStream metainfo that launches the
# installed menu entry and names this release.
metainfo=$r/usr/share/metainfo/io.reelvane.Reelvane.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "the installed AppStream metainfo does not validate"
grep -q '<launchable type="desktop-id">reelvane.desktop</launchable>' "$metainfo" || fail "the metainfo does not launch reelvane.desktop"
grep -q "<release version=\"$version\" date=\"$(date -u -d "@$SOURCE_DATE_EPOCH" +%F)\"/>" "$metainfo" ||
  fail "the metainfo does not name release $version of the build's date"
grep -q '<screenshot type="default">' "$metainfo" || fail "the metainfo has no screenshot"
for s in "${sizes[@]}"; do
  png=$r/usr/share/icons/hicolor/${s}x${s}/apps/reelvane.png
  # IHDR: width and height (big-endian) at bytes 16-23, bit depth 8, colour type 6 (RGBA).
  read -r w h depth ctype < <(od -An -tu1 -j16 -N10 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8, $9, $10}')
  [[ $w == "$s" && $h == "$s" && $depth == 8 && $ctype == 6 ]] || fail "icon ${s}x${s} is ${w}x${h} depth $depth type $ctype"
done
# Nothing is installed where the theme does not look.
while read -r icon; do
  dir=${icon#/usr/share/icons/hicolor/}
  dir=${dir%/reelvane.png}
  grep -q "^Directories=\(.*,\)\?$dir\(,\|$\)" /usr/share/icons/hicolor/index.theme ||
    fail "$icon lies in a folder the hicolor theme does not list"
done < <(grep '^/usr/share/icons/.*\.png$' <<<"$installed")
receipt_matches_tree "$r/usr/lib/reelvane"
# The notices the program serves to its Settings page are the installed ones.
HOME=$tmp/served-home node - "$r/usr/bin/reelvane" "$r/usr/lib/reelvane/legal/THIRD_PARTY_NOTICES.txt" <<'JS' ||
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const [bin, file] = process.argv.slice(2);
const child = spawn(bin, ['--headless', '--port', '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
const timer = setTimeout(() => { console.error('no answer within 30 s'); child.kill('SIGKILL'); process.exit(1); }, 30000);
let out = '';
child.stdout.on('data', async (chunk) => {
  out += chunk;
  const m = out.match(/Reelvane is running at (http:\/\/[^/]+)\/\?token=([0-9a-f]+)/);
  if (!m) return;
  child.stdout.removeAllListeners('data');
  let code = 1;
  try {
    const res = await fetch(`${m[1]}/legal/THIRD_PARTY_NOTICES.txt`, { headers: { Cookie: `reelvane_session=${m[2]}` } });
    const body = Buffer.from(await res.arrayBuffer());
    if (res.status === 200 && body.equals(fs.readFileSync(file))) code = 0;
    else console.error(`status ${res.status}, ${body.length} bytes, not the installed notices`);
  } catch (e) { console.error(e.message); }
  clearTimeout(timer);
  // SIGTERM is the clean stop, with our idle keep-alive connection still open.
  const stuck = setTimeout(() => { console.error('still running 10 s after SIGTERM'); child.kill('SIGKILL'); process.exit(1); }, 10000);
  child.on('exit', () => { clearTimeout(stuck); process.exit(code); });
  child.kill('SIGTERM');
});
JS
  fail "the program does not serve the installed notices at /legal/THIRD_PARTY_NOTICES.txt"
dpkg --root="$r" --log=/dev/null --force-script-chrootless --purge reelvane >/dev/null
left=$(cd "$r" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*')
[[ -z $left ]] || fail "purging left files behind: $left"
dpkg-query --admindir="$r/var/lib/dpkg" -W reelvane >/dev/null 2>&1 && fail "still known to dpkg after purge"

echo "== portable archive"
p=$tmp/portable
mkdir -p "$p"
tar -xzf "$tarball" -C "$p"
[[ $(ls "$p") == "$top" ]] || fail "the archive does not hold one top folder $top"
d=$p/$top
for f in reelvane reelvane-window ffmpeg ffprobe README.txt install-receipt.json legal/THIRD_PARTY_NOTICES.txt \
         io.reelvane.Reelvane.metainfo.xml; do
  [[ -f $d/$f ]] || fail "the archive lacks $f"
done
cmp "$d/io.reelvane.Reelvane.metainfo.xml" "$x/usr/share/metainfo/io.reelvane.Reelvane.metainfo.xml" ||
  fail "the archive's metainfo differs from the .deb's"
grep -q 'GTK 3' "$d/README.txt" && grep -q 'WebKitGTK 4.1' "$d/README.txt" || fail "the README does not say what the archive relies on"
[[ -z $(find "$d" -type l) ]] || fail "the archive holds symbolic links (portable updates refuse them)"
# The update's own archive check accepts it and extracts exactly what tar does.
mkdir "$tmp/update-extract"
"$build/reelvane-install-tool" extract "$tarball" "$tmp/update-extract" reelvane ||
  fail "the portable update's archive check refuses the portable archive"
diff -r "$d" "$tmp/update-extract" >/dev/null || fail "the update's extraction differs from tar's"
[[ $(cd "$d" && find . -printf '%m %p\n' | sort) == $(cd "$tmp/update-extract" && find . -printf '%m %p\n' | sort) ]] ||
  fail "the update's extraction has other modes than tar's"
receipt_matches_tree "$d"
# What the system provides: the GTK 3 / WebKitGTK 4.1 stack and the C library.
base=$(for lib in libgtk-3.so.0 libwebkit2gtk-4.1.so.0; do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}')
  echo "$lib"; ldd "$path" | awk '{print $1}'
done | sort -u)
for exe in ffmpeg ffprobe reelvane reelvane-window; do
  [[ $(readelf -d "$d/$exe" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p') == '$ORIGIN/lib' ]] || fail "$exe has no run path into lib/"
  bundled=0
  while read -r soname arrow path _; do
    [[ $arrow == "=>" ]] || continue
    [[ $path != "not" ]] || fail "$exe: $soname not found"
    if [[ $path == "$d/lib/"* ]]; then bundled=$((bundled + 1)); continue; fi
    grep -qx "$soname" <<<"$base" || fail "$exe loads $soname from $path, outside the archive and the base system"
  done < <(env -u LD_LIBRARY_PATH ldd "$d/$exe")
  echo "$exe: $bundled libraries from the archive"
  ((bundled > 0)) || fail "$exe loads nothing from the archive"
done
# The packaged command line maps no window library; the window program does.
for exe in reelvane reelvane-window; do
  LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/ld-$exe HOME=$tmp/ld-home "$d/$exe" --version >/dev/null ||
    fail "the portable $exe --version failed"
done
grep -q 'libstdc++' "$tmp"/ld-reelvane.* || fail "no loader trace of the portable reelvane"
if grep -Eq 'libgtk|libwebkit' "$tmp"/ld-reelvane.*; then fail "the portable command line maps window libraries"; fi
grep -q 'libgtk-3' "$tmp"/ld-reelvane-window.* || fail "the loader trace of the window program names no GTK"
ffmpeg_libs=$(env -u LD_LIBRARY_PATH ldd "$d/ffmpeg")
for lib in libavcodec.so libavformat.so libavutil.so libswscale.so libx264.so; do
  grep -qF "$lib" <<<"$(grep -F " => $d/lib/" <<<"$ffmpeg_libs")" || fail "ffmpeg's $lib is not the archive's"
done

echo "== the build tree's program is outside any package"
for _ in $(seq 1 2000); do [[ -s $tmp/build-tree-smoke.rc ]] && break; sleep 0.1; done
[[ $(cat "$tmp/build-tree-smoke.rc" 2>/dev/null) == 0 ]] || fail "the build tree's program wrote no verdict"
node "$root/packaging/linux/check-verdict.mjs" "$tmp/build-tree-verdict.json" "$version" outside

echo "== signed update feeds for these packages, verified by the update engine"
keys=$tmp/update-keys
"$root/scripts/update-keygen" --build-dir "$build" "$keys" >/dev/null
[[ $(stat -c %a "$keys/update-signing.key") == 600 ]] || fail "the private signing key is not 0600"
if "$root/scripts/update-keygen" --build-dir "$build" "$keys" >/dev/null 2>&1; then fail "update-keygen replaced an existing key"; fi
printf 'Faster exports.\n<b>plain text</b>\n' >"$keys/notes.txt"
"$build/tests/update/update_package_check" "$root" "$build" "$tmp/dist" "$keys" || fail "the update path over the real packages"

echo "1 passed, 0 failed"

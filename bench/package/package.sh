#!/usr/bin/env bash
# Release packaging: how long scripts/package takes (without its smoke tests),
# the sizes of the .deb and the portable archive, compressed and installed,
# and the installed program's start to its first answered bridge call
# (headless, DemoService.GetState) from the unpacked portable archive, as the
# median ratio to the build tree's program over alternating rounds.
#   bench/package/package.sh [rounds]      RECORD=1 also appends the row to
#                                          bench/package/RESULTS.md
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${REELVANE_BUILD_DIR:-$root/build}
rounds=${1:-7}
work=$(mktemp -d)
pid=0
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
version=$(sed -n 's/^REELVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")

t0=$(date +%s%N)
scripts/package --build-dir "$build" --out "$work/dist" --no-smoke >"$work/package.log" 2>&1
t1=$(date +%s%N)
package_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", (b - a) / 1e9}')
deb=$work/dist/reelvane_${version}_amd64.deb
tarball=$work/dist/reelvane-$version-linux-amd64.tar.gz
mkdir -p "$work/deb" "$work/portable"
dpkg-deb -x "$deb" "$work/deb"
tar -xzf "$tarball" -C "$work/portable"
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
deb_c=$(mib "$(stat -c %s "$deb")")
deb_i=$(mib "$(du -sb "$work/deb" | cut -f1)")
tar_c=$(mib "$(stat -c %s "$tarball")")
tar_i=$(mib "$(du -sb "$work/portable" | cut -f1)")

# Milliseconds from spawn to the first answered bridge call.
first_call_ms() {
  local bin=$1 home=$work/home line origin token start
  rm -rf "$home"
  start=$(date +%s%N)
  HOME=$home XDG_CONFIG_HOME=$home/.config "$bin" --headless --port 0 >"$work/rv.out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 2000); do [[ -s $work/rv.out ]] && break; sleep 0.005; done
  line=$(head -1 "$work/rv.out")
  origin=${line#Reelvane is running at }
  origin=${origin%%/?token=*}
  token=${line##*token=}
  for _ in $(seq 1 2000); do
    curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -H 'X-Reelvane-Bridge: 1' \
      -H "Cookie: reelvane_session=$token" -d '{"service":"DemoService","method":"GetState","args":[]}' \
      "$origin/_bridge/call" && break
    sleep 0.005
  done
  local end
  end=$(date +%s%N)
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=0
  echo $(((end - start) / 1000000))
}
packaged=$work/portable/reelvane-$version-linux-amd64/reelvane
ratios=()
for _ in $(seq 1 "$rounds"); do
  a=$(first_call_ms "$packaged")
  b=$(first_call_ms "$build/reelvane")
  echo "round: package ${a} ms, build tree ${b} ms"
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", a / b}')")
done
ratio=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR%2)? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')

echo "package build: ${package_s} s"
echo ".deb: ${deb_c} MiB compressed, ${deb_i} MiB installed"
echo "portable archive: ${tar_c} MiB compressed, ${tar_i} MiB unpacked"
echo "start to first bridge call: package/build tree = ${ratio} (median of ${rounds})"
if [[ ${RECORD:-0} == 1 ]]; then
  printf '| %s | %s | %s / %s | %s / %s | %s | %s |\n' "$version" "$package_s" "$deb_c" "$deb_i" "$tar_c" "$tar_i" \
    "$ratio" "$(nproc) cores" >>bench/package/RESULTS.md
fi

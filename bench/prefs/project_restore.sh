#!/usr/bin/env bash
# What restoring a saved project costs at start: the headless program started
# until the page's restore call (ProjectService.LoadProject of the Image +
# Audio screen) is answered, with a saved project of a few files, trims, a
# crop and 50 versions, against the same start with no project. Alternating
# rounds; prints both medians, their difference in ms (goal: at most 20 ms)
# and the ratio.
cd "$(dirname "$0")/../.."
set -euo pipefail
bin=${REELVANE_BINARY:-build/reelvane}
rounds=${ROUNDS:-11}
work=$(mktemp -d)
rv_pid=0
trap '[[ $rv_pid != 0 ]] && kill "$rv_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT

make_project() {
  mkdir -p "$1/.config/reelvane/projects"
  python3 - "$1/.config/reelvane/projects/image-to-video.json" <<'PY'
import json, sys
versions = [{"id": f"v-{i}", "path": f"/home/u/refined-{i}.png", "label": "make it warmer", "prompt": "make it warmer", "created": i} for i in range(50)]
state = {"primary": {"path": "/home/u/beach.jpg", "name": "beach.jpg", "start": 0, "end": 0},
         "audio": {"path": "/home/u/song.mp3", "name": "song.mp3", "start": 1.5, "end": 9.5},
         "crop": {"x": 656, "y": 0, "w": 608, "h": 1080, "outW": 1080, "outH": 1920}, "preset": "9:16",
         "volumePercent": 110, "quality": "high", "loudness": "off", "versions": {"list": versions, "active": "v-49"}, "refinePrompt": ""}
json.dump({"version": 1, "screen": "image-to-video", "state": state}, open(sys.argv[1], "w"), indent=2)
PY
}

# One start: milliseconds from spawn to the answered restore call.
one_start() {
  local home=$1 out=$work/rv.out t0 line origin token
  rm -f "$out"
  t0=$(date +%s%N)
  HOME=$home XDG_CONFIG_HOME=$home/.config "$bin" --headless --port 0 >"$out" 2>/dev/null &
  rv_pid=$!
  for _ in $(seq 1 3000); do [[ -s $out ]] && break; sleep 0.002; done
  line=$(head -1 "$out")
  origin=${line#Reelvane is running at }
  origin=${origin%%/?token=*}
  token=${line##*token=}
  curl -s -f -o /dev/null -H "Cookie: reelvane_session=$token" -H 'Content-Type: application/json' -H 'X-Reelvane-Bridge: 1' \
    -d '{"service":"ProjectService","method":"LoadProject","args":["image-to-video"]}' "$origin/_bridge/call"
  echo $((($(date +%s%N) - t0) / 1000000))
  kill "$rv_pid"
  wait "$rv_pid" 2>/dev/null || true
  rv_pid=0
}

mkdir -p "$work/empty" "$work/saved"
make_project "$work/saved"
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2)? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
with=() without=()
for _ in $(seq 1 "$rounds"); do
  with+=("$(one_start "$work/saved")")
  without+=("$(one_start "$work/empty")")
done
a=$(printf '%s\n' "${with[@]}" | median)
b=$(printf '%s\n' "${without[@]}" | median)
echo "start to the answered restore: with a project ${a} ms, without ${b} ms, difference $((${a%.*} - ${b%.*})) ms, ratio $(python3 -c "print(round($a/$b, 3))")"

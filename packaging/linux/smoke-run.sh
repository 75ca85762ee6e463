#!/usr/bin/env bash
# Runs one program's package smoke test: the real window under Xvfb in a
# private D-Bus session with a throw-away HOME, `--package-smoke VERDICT`,
# bounded to 180 s. Leaves the verdict file; exits non-zero when none was
# written.
#   smoke-run.sh PROGRAM VERDICT [--no-path-ffmpeg] [--hide FILE]...
# --no-path-ffmpeg  the program's PATH holds no ffmpeg
# --hide FILE       the program sees FILE as an empty file (a bind mount in a
#                   private mount namespace, only around the program; where
#                   no mount namespace can be made, this is said and skipped)
set -euo pipefail
prog=$1 verdict=$2
shift 2
no_path=0
hide=()
while (($#)); do
  case $1 in
    --no-path-ffmpeg) no_path=1; shift ;;
    --hide) hide+=("$2"); shift 2 ;;
    *) echo "smoke-run: unknown option $1" >&2; exit 2 ;;
  esac
done

home=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# WebKit's sandbox needs user namespaces, which containers often lack.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
rm -f "$verdict"

cmd=("$prog" --package-smoke "$verdict")
if ((no_path)); then
  mkdir "$home/no-ffmpeg"
  cmd=(env "PATH=$home/no-ffmpeg" "${cmd[@]}")
fi
if ((${#hide[@]})); then
  if unshare --mount --propagation private true 2>/dev/null; then
    : >"$home/empty"
    # shellcheck disable=SC2016
    cmd=(unshare --mount --propagation private bash -c \
      'empty=$1; shift; while [[ $1 != -- ]]; do mount --bind "$empty" "$1" || exit 97; shift; done; shift; exec "$@"' \
      hide "$home/empty" "${hide[@]}" -- "${cmd[@]}")
    echo "smoke-run: hiding ${#hide[@]} system files from $prog"
  else
    echo "smoke-run: no mount namespace here; the system files stay visible"
  fi
fi
# A random first display number: several smoke runs may start at the same moment.
setsid timeout 180 xvfb-run -a -n $((100 + RANDOM % 4000)) -s "-screen 0 1280x800x24" dbus-run-session -- "${cmd[@]}" \
  >"$home/stdout" 2>"$home/stderr" &
pid=$!
rc=0
wait "$pid" || rc=$?
if [[ ! -s $verdict ]]; then
  echo "smoke-run: $prog wrote no verdict (exit status $rc)" >&2
  tail -n 30 "$home/stderr" >&2 || true
  exit 1
fi

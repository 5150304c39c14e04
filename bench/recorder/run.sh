#!/usr/bin/env bash
# Processor time per recorded minute of libClipwell.so against the ffmpeg command line
# recording the same inputs (1920x1080 Xvfb screen with moving content, PulseAudio sine source)
# with the same encoder settings, measured in the same run. Goal: ratio <= 1.0, no frame dropped.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root/build}
SECONDS_PER_RUN=${RECORD_SECONDS:-10}
if [ -z "${TAVRIX_BENCH_INNER:-}" ]; then
  export TAVRIX_BENCH_INNER=1 TAVRIX_FORCE_XVFB=1 XVFB_SCREEN=1920x1080x24
  exec "$root/scripts/with-display" "$root/scripts/with-pulse" "$0" "$@"
fi
helpers="$BUILD_DIR/bench/recorder"
tmp=$(mktemp -d)
"$helpers/moving_content" &
mover=$!
trap 'kill $mover 2>/dev/null; wait $mover 2>/dev/null; rm -rf "$tmp"' EXIT
sleep 0.5

export APPDATA="$tmp/app"
# Alternate the two recorders over a few rounds and keep each one's least processor time: on a
# shared machine one unlucky run should not decide the figure.
ROUNDS=${RECORD_ROUNDS:-3}
ours="" theirs=""
for round in $(seq 1 "$ROUNDS"); do
  rm -f "$tmp/ours.mp4"
  rm -rf "$APPDATA"
  o=$("$helpers/clipwell_bench" record "$BUILD_DIR/bin/libClipwell.so" "$tmp/ours.mp4" "$SECONDS_PER_RUN" tavrix_sine 2>"$tmp/ours.err")
  t=$("$helpers/clipwell_bench" exec ffmpeg -nostdin -loglevel error -y \
    -f x11grab -framerate 8 -i "$DISPLAY" -f pulse -i tavrix_sine -t "$SECONDS_PER_RUN" \
    -vf scale=960:540:flags=sinc -pix_fmt yuv420p -r 8 \
    -c:v libx264 -preset fast -tune zerolatency -b:v 200k -bt 300k -minrate 100k -maxrate 300k \
    -bufsize 300k -rc_init_occupancy 450k -g 200 -bf 0 -qmin 15 -qmax 35 -qdiff 4 -me_range 16 -qcomp 0 \
    -c:a aac "$tmp/ffmpeg.mp4")
  ours=$(awk -v a="$ours" -v b="$o" 'BEGIN { print (a == "" || b < a) ? b : a }')
  theirs=$(awk -v a="$theirs" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
done

frames=$(ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 "$tmp/ours.mp4")
expected=$((SECONDS_PER_RUN * 8))
dropped=$(grep -o 'selfdrop = [0-9]*' "$APPDATA/TavrixData/log/Record.log" | awk '{s += $3} END {print s + 0}')
awk -v o="$ours" -v t="$theirs" -v s="$SECONDS_PER_RUN" -v f="$frames" -v e="$expected" -v d="$dropped" 'BEGIN {
  printf "clipwell: %.2f s processor per recorded minute (%d of %d frames, %d dropped)\n", o * 60 / s, f, e, d
  printf "ffmpeg:   %.2f s processor per recorded minute\n", t * 60 / s
  printf "ratio clipwell/ffmpeg: %.2f (goal <= 1.00)\n", o / t
  if (o / t > 1.0 || d > 0 || f < e - 1) exit 1
}'

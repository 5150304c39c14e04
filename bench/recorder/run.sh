#!/usr/bin/env bash
# Processor time per recorded minute of libClipwell.so against the ffmpeg command line
# recording the same inputs (1920x1080 Xvfb screen with moving content, PulseAudio sine source)
# with the same encoder settings, measured in the same run. Goal: ratio <= 0.75. Every round
# runs; the exit status is non-zero only when the goal is missed (a run that fails to record
# misses it too).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$root/build}
SECONDS_PER_RUN=${RECORD_SECONDS:-10}
GOAL=0.75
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
# Both sides count from the start of the recording to its end: ours is timed around the two
# calls (the plug-in stays loaded in its host), so the command line's own start and exit (the
# process, its libraries, its options; a one-picture run of nothing) is taken off its figure.
ROUNDS=${RECORD_ROUNDS:-3}
ours="" theirs="" startup="" failures=0
for round in $(seq 1 "$ROUNDS"); do
  rm -f "$tmp/ours.mp4"
  rm -rf "$APPDATA"
  if o=$("$helpers/clipwell_bench" record "$BUILD_DIR/bin/libClipwell.so" "$tmp/ours.mp4" "$SECONDS_PER_RUN" \
      tavrix_sine 2>"$tmp/ours.err"); then
    ours=$(awk -v a="$ours" -v b="$o" 'BEGIN { print (a == "" || b < a) ? b : a }')
  else
    echo "round $round: clipwell did not record: $(head -c 300 "$tmp/ours.err")"
    failures=$((failures + 1))
  fi
  if t=$("$helpers/clipwell_bench" exec ffmpeg -nostdin -loglevel error -y \
      -f x11grab -framerate 8 -i "$DISPLAY" -f pulse -i tavrix_sine -t "$SECONDS_PER_RUN" \
      -vf scale=960:540:flags=sinc -pix_fmt yuv420p -r 8 \
      -c:v libx264 -preset fast -tune zerolatency -b:v 200k -bt 300k -minrate 100k -maxrate 300k \
      -bufsize 300k -rc_init_occupancy 450k -g 200 -bf 0 -qmin 15 -qmax 35 -qdiff 4 -me_range 16 -qcomp 0 \
      -c:a aac "$tmp/ffmpeg.mp4"); then
    theirs=$(awk -v a="$theirs" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
  else
    echo "round $round: the ffmpeg reference did not record"
    failures=$((failures + 1))
  fi
  if u=$("$helpers/clipwell_bench" exec ffmpeg -nostdin -loglevel error -f lavfi -i nullsrc=s=16x16 \
      -frames:v 1 -f null -); then
    startup=$(awk -v a="$startup" -v b="$u" 'BEGIN { print (a == "" || b < a) ? b : a }')
  fi
done

frames=0 dropped=0
if [ -f "$tmp/ours.mp4" ]; then
  frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
    "$tmp/ours.mp4" 2>/dev/null || echo 0)
fi
if [ -f "$APPDATA/TavrixData/log/Record.log" ]; then
  dropped=$(grep -o 'selfdrop = [0-9]*' "$APPDATA/TavrixData/log/Record.log" | awk '{s += $3} END {print s + 0}')
fi
expected=$((SECONDS_PER_RUN * 8))
awk -v o="${ours:-0}" -v t="${theirs:-0}" -v u="${startup:-0}" -v s="$SECONDS_PER_RUN" -v f="${frames:-0}" \
    -v e="$expected" -v d="$dropped" -v g="$GOAL" -v bad="$failures" 'BEGIN {
  printf "clipwell: %.2f s processor per recorded minute (%d of %d frames, %d dropped)\n", o * 60 / s, f, e, d
  printf "ffmpeg:   %.2f s processor per recorded minute (its start and exit, %.3f s a run, taken off)\n", \
    (t - u) * 60 / s, u
  t = t - u
  if (o <= 0 || t <= 0) { printf "ratio clipwell/ffmpeg: not measured (goal <= %.2f): missed\n", g; exit 1 }
  met = (o / t <= g && bad == 0)
  printf "ratio clipwell/ffmpeg: %.2f (goal <= %.2f): %s\n", o / t, g, met ? "met" : "missed"
  exit met ? 0 : 1
}'

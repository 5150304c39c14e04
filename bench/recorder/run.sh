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
# The two recorders take turns over a few rounds, each round's pair recorded back to back (the
# side that goes first alternates), and the figure is the median of the rounds' ratios: on a
# shared machine the load then weighs on both sides of a pair alike, and one unlucky round does
# not decide it.
# Both sides count from the start of the recording to its end: ours is timed around the two
# calls (the plug-in stays loaded in its host), so the command line's own start and exit (the
# process, its libraries, its options; a one-picture run of nothing) is taken off its figure.
ROUNDS=${RECORD_ROUNDS:-5}
pairs="" startup="" failures=0
record_ours() {
  rm -f "$tmp/ours.mp4"
  rm -rf "$APPDATA"
  if o=$("$helpers/clipwell_bench" record "$BUILD_DIR/bin/libClipwell.so" "$tmp/ours.mp4" "$SECONDS_PER_RUN" \
      tavrix_sine 2>"$tmp/ours.err"); then
    return 0
  fi
  echo "round $round: clipwell did not record: $(head -c 300 "$tmp/ours.err")"
  o=""
  return 1
}
record_theirs() {
  if t=$("$helpers/clipwell_bench" exec ffmpeg -nostdin -loglevel error -y \
      -f x11grab -framerate 8 -i "$DISPLAY" -f pulse -i tavrix_sine -t "$SECONDS_PER_RUN" \
      -vf scale=960:540:flags=sinc -pix_fmt yuv420p -r 8 \
      -c:v libx264 -preset fast -tune zerolatency -b:v 200k -bt 300k -minrate 100k -maxrate 300k \
      -bufsize 300k -rc_init_occupancy 450k -g 200 -bf 0 -qmin 15 -qmax 35 -qdiff 4 -me_range 16 -qcomp 0 \
      -c:a aac "$tmp/ffmpeg.mp4"); then
    return 0
  fi
  echo "round $round: the ffmpeg reference did not record"
  t=""
  return 1
}
for round in $(seq 1 "$ROUNDS"); do
  o="" t=""
  if [ $((round % 2)) = 1 ]; then
    record_ours || failures=$((failures + 1))
    record_theirs || failures=$((failures + 1))
  else
    record_theirs || failures=$((failures + 1))
    record_ours || failures=$((failures + 1))
  fi
  [ -n "$o" ] && [ -n "$t" ] && pairs+="$o $t"$'\n'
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
printf '%s' "$pairs" | awk -v u="${startup:-0}" -v s="$SECONDS_PER_RUN" -v f="${frames:-0}" \
    -v e="$expected" -v d="$dropped" -v g="$GOAL" -v bad="$failures" '
  BEGIN { n = 0 }
  $2 - u <= 0 { bad++; next }
  { o[n] = $1; t[n] = $2 - u; n++ }
  END {
    if (n == 0) { printf "ratio clipwell/ffmpeg: not measured (goal <= %.2f): missed\n", g; exit 1 }
    list = ""
    for (i = 0; i < n; i++) {
      r[i] = t[i] > 0 ? o[i] / t[i] : 99
      list = list sprintf(" %.2f", r[i])
      if (i == 0 || o[i] < bo) bo = o[i]
      if (i == 0 || t[i] < bt) bt = t[i]
    }
    for (i = 1; i < n; i++)
      for (j = i; j > 0 && r[j - 1] > r[j]; j--) { x = r[j]; r[j] = r[j - 1]; r[j - 1] = x }
    m = (n % 2) ? r[int(n / 2)] : (r[n / 2 - 1] + r[n / 2]) / 2
    printf "clipwell: %.2f s processor per recorded minute, least of %d rounds (last: %d of %d frames, %d dropped)\n", \
      bo * 60 / s, n, f, e, d
    printf "ffmpeg:   %.2f s processor per recorded minute, least of %d rounds (its start and exit, %.3f s a run, taken off)\n", \
      bt * 60 / s, n, u
    printf "rounds clipwell/ffmpeg:%s\n", list
    met = (m <= g && bad == 0)
    printf "ratio clipwell/ffmpeg: %.2f, median of %d rounds (goal <= %.2f): %s\n", m, n, g, met ? "met" : "missed"
    exit met ? 0 : 1
  }'

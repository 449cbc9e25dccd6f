#!/usr/bin/env bash
# What --echo-cancel costs: CPU per second of audio and peak resident memory of
# `velmor-audio --mic default --system` with and without --echo-cancel, at 16 and 48 kHz,
# side by side, against a private PulseAudio server whose microphone is a steady tone and
# whose default output plays speech (espeak-ng's) over and over. The four variants run in
# interleaved rounds, so that a machine shared with other work loads each alike; medians over
# the rounds, and the ratio of each variant with the option to the one without.
#
#   scripts/measure-echo.sh [ROUNDS] [SECONDS]     (defaults: 5 rounds of 10 s each)
#
# Uses build/release/src/velmor-audio (VELMOR_AUDIO=PATH for another binary) and the module
# beside it. Everything it starts is stopped on every exit.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-5}
seconds=${2:-10}
binary=$(realpath -m "${VELMOR_AUDIO:-$repo/build/release/src/velmor-audio}")
[ -x "$binary" ] || { echo "no velmor-audio at $binary: cmake --preset release && cmake --build --preset release" >&2; exit 2; }
for tool in pulseaudio pactl paplay espeak-ng python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 2; }
done

work=$(mktemp -d /tmp/velmor-measure-echo.XXXXXX)
server="$work/server"
player_pid=
velmor_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$velmor_pid" ]; then kill -KILL "$velmor_pid" 2>/dev/null || true; wait "$velmor_pid" 2>/dev/null || true; fi
  if [ -n "$player_pid" ]; then kill -TERM "$player_pid" 2>/dev/null || true; wait "$player_pid" 2>/dev/null || true; fi
  if [ -e "$server/.velmor-pulse-test-server" ]; then "$repo/scripts/pulse-test-server.sh" stop "$server" || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cat > "$work/devices.pa" <<EOF
load-module module-sine-source source_name=tone_mic rate=48000 frequency=440
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
set-default-source tone_mic
set-default-sink speakers
EOF
pulse_server=$("$repo/scripts/pulse-test-server.sh" start "$server" "$work/devices.pa" </dev/null)
pulse_server=${pulse_server#PULSE_SERVER=}
client_env=(PULSE_SERVER="$pulse_server" HOME="$server" XDG_RUNTIME_DIR="$server")

espeak-ng -w "$work/far.wav" "The quarterly review starts at nine. Please send your figures before then, and bring the draft."
# The far end talks all the while: the player plays the phrase again and again.
(
  trap 'kill "$playing" 2>/dev/null; wait "$playing" 2>/dev/null; exit 0' TERM
  while :; do
    env "${client_env[@]}" paplay --latency-msec=30 "$work/far.wav" </dev/null &
    playing=$!
    wait "$playing" || exit 0
  done
) &
player_pid=$!
sleep 1

# One run: "rate option cpu_seconds audio_seconds peak_kib" on standard output.
measure() {
  local rate=$1 option=$2 out="$work/out.raw"
  local args=(--mic default --system --rate "$rate")
  [ "$option" = on ] && args+=(--echo-cancel)
  env "${client_env[@]}" "$binary" "${args[@]}" >"$out" 2>"$work/events" </dev/null &
  velmor_pid=$!
  for _ in $(seq 1 200); do grep -q '"type":"ready"' "$work/events" && break; sleep 0.05; done
  local start_ticks start_bytes ticks peak bytes
  start_ticks=$(awk '{ print $14 + $15 }' "/proc/$velmor_pid/stat")
  start_bytes=$(stat -c %s "$out")
  sleep "$seconds"
  ticks=$(awk '{ print $14 + $15 }' "/proc/$velmor_pid/stat")
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$velmor_pid/status")
  bytes=$(stat -c %s "$out")
  kill -TERM "$velmor_pid"
  wait "$velmor_pid" || true
  velmor_pid=
  if grep -q '"type":"error"' "$work/events"; then echo "velmor-audio reported an error:" >&2; cat "$work/events" >&2; exit 1; fi
  echo "$rate $option $((ticks - start_ticks)) $(getconf CLK_TCK) $((bytes - start_bytes)) $peak"
}

results="$work/results"
: > "$results"
for round in $(seq 1 "$rounds"); do
  for variant in "16000 off" "16000 on" "48000 off" "48000 on"; do
    # shellcheck disable=SC2086
    measure $variant >> "$results"
  done
  echo "round $round of $rounds done" >&2
done

python3 - "$results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    rate, option, ticks, hz, nbytes, peak = line.split()
    audio = int(nbytes) / (2 * int(rate))
    runs.setdefault((int(rate), option), []).append((int(ticks) / int(hz) / audio, int(peak)))
print("rate      option  CPU ms per s of audio (median)   peak RSS KiB (median)")
medians = {}
for key in sorted(runs):
    cpu = statistics.median(r[0] for r in runs[key]) * 1000
    rss = statistics.median(r[1] for r in runs[key])
    medians[key] = (cpu, rss)
    print(f"{key[0]:<9} {key[1]:<7} {cpu:8.2f}                          {rss:8.0f}")
for rate in sorted({k[0] for k in medians}):
    off, on = medians[(rate, "off")], medians[(rate, "on")]
    print(f"{rate} Hz: with --echo-cancel CPU x{on[0] / off[0]:.2f} (+{on[0] - off[0]:.2f} ms per s), "
          f"peak RSS x{on[1] / off[1]:.2f} (+{on[1] - off[1]:.0f} KiB)")
PY

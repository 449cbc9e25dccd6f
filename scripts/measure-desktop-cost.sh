#!/usr/bin/env bash
# What a recording costs the whole desktop: the recording client's CPU and the sound server's
# (all its processes), side by side with other recorders, on a private server:
#
#   scripts/measure-desktop-cost.sh [pulseaudio|pipewire-stock|pipewire-pinned]
#
# pulseaudio: PulseAudio. pipewire-stock: PipeWire with its PulseAudio server and session
# manager, with its stock timing (default.clock.min-quantum = 32, as on real hardware: a
# client that asks for short fragments makes the whole graph run in short cycles).
# pipewire-pinned: the same with the smallest cycle pinned to 1024 frames, as the tests run
# it (and as the stock configuration does on virtual machines).
#
# The server has a null sink "speakers" (the default) and, made anew for each run, a
# microphone "pipe_mic", a pipe source that reads 48 kHz 16-bit mono from a fifo (PipeWire's
# was seen to stop reading for good when a recorder asking for shorter fragments followed one
# asking for longer ones). For each run a writer feeds the fifo in
# real time, 10 ms a block, as a microphone delivers (the block covering samples [a, b) is
# written at t0 + b/48000): silence with a click (12 samples at full scale, a block's last)
# about every 300 ms.
#
# Each recorder writes 16 kHz mono (but one) and runs on its own; the recorders of a table
# take turns, ROUNDS (3) times. A run: the recorder starts, the feeding starts a second
# later, and after a second of warm-up CPU is taken over SECONDS_PER_RUN (8) s: the sum of
# the run time of every thread (schedstat, in ns) of the recording processes ("client") and
# of the server's processes ("server processes": pulseaudio; or pipewire, wireplumber and
# pipewire-pulse), as % of one core over the wall time; on PipeWire pipewire-pulse's own
# share is shown beside it (what a client of PipeWire's own protocol does not go through).
# "nothing recording" is the server alone (with the players playing, in the tables that have
# them). The latency is that of each click, from just before its write(2) to the return of
# the read of the recorder's standard output that brought it (the first sample above a
# quarter of full scale); the median, 90th percentile and largest over the rounds. Figures
# are medians over the rounds, with the range of the total.
#
# Tables:
#   microphone: `velmor-audio --mic pipe_mic`; `parec` at 16 kHz mono with 10, 21 and 40 ms
#     fragments; parec as velmor-audio records (the source's own format, velmor-audio's
#     fragment), the per-process comparison; `pw-record` at 16 kHz mono on PipeWire (its own
#     client library, with its default latency, and with velmor-audio's); and the native
#     prototype: velmor-audio's way with the microphone through PipeWire's own protocol.
#   microphone and system audio, with 1 and then 4 players (pacat, a quiet tone each, into
#     the default sink): `velmor-audio --mic pipe_mic --system`; parec on the microphone and
#     on the default sink's monitor (10 ms); on PipeWire two pw-record doing the same.
# VELMOR_AUDIO_BEFORE=PATH adds another velmor-audio binary to each table (an earlier build,
# say), taking its turns with the rest. PARTS (mic,system) chooses the tables.
#
# Targets: --mic's total no higher than pw-record's on PipeWire and parec's (10 ms) on
# PulseAudio; the process alone at most 1.2 x parec recording as it does; the microphone's
# latency median at most 50 ms. Before it starts it waits until the 1-minute load average is
# under MAX_LOAD (1.0; "none" does not wait): figures from a busy machine say nothing. Exit
# status: 0 all targets met, 1 a target missed, 2 a measurement failed. Everything it starts
# (the server, players, writers, the recorders) is stopped on every exit.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-pipewire-stock}
binary=$(realpath -m "${VELMOR_AUDIO:-$repo/build/release/src/velmor-audio}")
if [ ! -x "$binary" ]; then
  echo "no velmor-audio at $binary: build it with" >&2
  echo "  cmake --preset release && cmake --build --preset release --target velmor-audio" >&2
  exit 2
fi
case "$kind" in
  pulseaudio) server=pulseaudio tools="pulseaudio pactl pacat parec python3" ;;
  pipewire-stock) server=pipewire tools="pipewire pipewire-pulse wireplumber dbus-daemon pw-metadata pw-record pactl pacat parec python3"
    export PW_MIN_QUANTUM=32 ;;
  pipewire-pinned) server=pipewire tools="pipewire pipewire-pulse wireplumber dbus-daemon pw-metadata pw-record pactl pacat parec python3"
    export PW_MIN_QUANTUM=1024 ;;
  *) echo "usage: $0 [pulseaudio|pipewire-stock|pipewire-pinned]" >&2; exit 2 ;;
esac
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 2; }
done

if [ "${MAX_LOAD:-1.0}" != none ]; then
  waited=0
  while awk -v limit="${MAX_LOAD:-1.0}" '{ exit !($1 >= limit) }' /proc/loadavg; do
    [ "$waited" -eq 0 ] && echo "waiting for the 1-minute load average ($(cut -d' ' -f1 /proc/loadavg)) to fall under ${MAX_LOAD:-1.0}"
    waited=1
    sleep 10
  done
fi

# shellcheck source=lib/sound-server.sh
source "$repo/scripts/lib/sound-server.sh"
work=$(mktemp -d /tmp/velmor-desktop-cost.XXXXXX)
measure_pid=
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$measure_pid" ]; then kill -TERM "$measure_pid" 2>/dev/null || true; wait "$measure_pid" 2>/dev/null || true; fi
  sound_server_stop
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The microphone, a pipe source on $work/mic.fifo, is made anew for each run.
sound_server_start "$server" "$work/server" "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
set-default-sink speakers"

# On PipeWire, the prototype of a native client (scripts/prototypes/pipewire_native_mic.cpp)
# records the microphone beside the rest: what recording through PipeWire's own protocol
# would change.
native=
if [ "$server" = pipewire ]; then
  if pkg-config --exists libpipewire-0.3 soxr; then
    # shellcheck disable=SC2046  # pkg-config's flags are words
    c++ -std=c++20 -O2 -o "$work/pipewire_native_mic" "$repo/scripts/prototypes/pipewire_native_mic.cpp" \
      $(pkg-config --cflags --libs libpipewire-0.3 soxr)
    native=$work/pipewire_native_mic
  else
    echo "libpipewire-0.3-dev is missing (scripts/install-deps.sh installs it): no native prototype"
  fi
fi

echo "velmor-audio: $binary${VELMOR_AUDIO_BEFORE:+; before: $VELMOR_AUDIO_BEFORE}"
echo "server: $server_version; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
env "${client_env[@]}" SERVER_PIDS="${server_pids[*]}" NATIVE_PROTOTYPE="$native" python3 "$repo/scripts/lib/desktop_cost.py" \
  "$kind" "$binary" "$work" "$work/mic.fifo" </dev/null &
measure_pid=$!
status=0
wait "$measure_pid" || status=$?
measure_pid=
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"

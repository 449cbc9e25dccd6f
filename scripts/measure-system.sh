#!/usr/bin/env bash
# Live figures for velmor-audio's system audio against a private sound server, on the
# release build:
#
#   scripts/measure-system.sh [pulseaudio|pipewire]     (VELMOR_AUDIO=PATH measures another binary)
#
# The server has two null sinks ("speakers", the default, and "headphones") and a
# microphone "pipe_mic", a pipe source that reads 48 kHz 16-bit mono PCM from a fifo. A
# writer feeds that fifo in real time, 10 ms a block: a block covering samples [a, b) is
# written at t0 + b/48000 (a sine source would deliver in bursts and hide wake-up costs).
#
# 1. CPU and memory, side by side: `velmor-audio --mic pipe_mic --system` (the tap on the
#    speakers' monitor) against `ffmpeg -f pulse` recording the same two sources, mixed with
#    amix, to 16 kHz mono s16 on standard output; while a 1 kHz tone plays into the default
#    sink (pacat, paced by the server) and the microphone gets a 440 Hz tone. ffmpeg runs
#    twice: with its default fragment size, and with 10 ms fragments.
#    The commands run one after another, interleaved, ROUNDS times (3); each is measured over
#    SECONDS (20) after one second of warm-up: CPU is utime+stime from /proc/PID/stat over the
#    window divided by the seconds of audio the command wrote in it (all threads, as % of one
#    core); the whole life's wait4 rusage is shown too. Peak memory is VmHWM at the end.
#    Medians over the rounds. Targets: velmor-audio under half of ffmpeg's CPU per second of
#    audio (both ffmpeg settings), VmHWM under 12 MB.
# 2. Start to the first system-audio sample on standard output: `velmor-audio --system`, from
#    just before the fork to the return of the read that brought the first byte, 10 runs, with
#    the sinks idle, then with a stream playing into the default sink with pacat's default
#    buffer, then with one that asks for 20 ms; and, for the same cases, `parec` on the
#    default sink's monitor with 10 ms fragments: what any client of that monitor sees.
# 3. Latency, sound played into the default sink to its samples on standard output: a writer
#    feeds `pacat --latency-msec=10` (playing into the default sink) through a pipe in real
#    time, 5 ms blocks of silence with a click (12 samples at full scale) at the end of a block
#    every ~300 ms; the monotonic time just before that block's write(2) is its entry time. A
#    reader timestamps each read(2) of velmor-audio's standard output; the click is the first
#    sample above a quarter of full scale; latency = its read's return - entry. Included:
#    pacat's pipe and playback buffer (10 ms asked), the sink's mixing, its monitor, the record
#    stream (1024-frame fragments), velmor-audio's conversion, mixer framing and the stdout pipe.
#    Target: median under 40 ms.
#
# 4. mic: the microphone alone, `velmor-audio --mic pipe_mic` beside `parec` on the same
#    source, in its own format with velmor-audio's 1024-frame fragments (the floor of a
#    libpulse client recording what velmor-audio gets), fed as
#    above, interleaved ROUNDS times: CPU per second of audio, VmHWM, and context switches
#    (from /proc) and system calls (from `perf stat`, when perf is installed) per 10 ms of
#    audio. Targets: at most 1.3 x parec's CPU, VmHWM under 9 MB.
# 5. drift: DRIFT_SECONDS (600) of a tone fed in real time into the microphone, recorded by
#    velmor-audio and, as a witness of what the server delivers, by parec; the tone's length
#    on standard output must be the witness's at 16 kHz within one frame (160 samples): no
#    drift, no gap, no duplicate. Its length against what was fed is shown too: a server may
#    fill in silence when the feeder is late, or cut audio, for every recorder alike.
#
# 6. players: `velmor-audio --mic pipe_mic --system` with 1, 4 and 16 applications playing
#    (pacat, each its own tone, into the default sink), beside ffmpeg mixing the microphone with
#    the default sink's monitor (10 ms fragments), interleaved ROUNDS times: the process's CPU
#    per second of audio, the server's CPU over the same window (all its processes), and
#    VmHWM. Targets: with 4 players at most 1.5 x the CPU with one; VmHWM with 16 under 12 MB.
#
# PW_MIN_QUANTUM sets PipeWire's smallest cycle (1024 frames unless set, as the tests pin it; 32
# is its stock timing on real hardware).
#
# ROUNDS, SECONDS_PER_RUN and PARTS (a comma-separated choice of cpu, first, latency, mic,
# drift, players; the first three unless set) change what it does. Exit status: 0 all targets met, 1 a target missed, 2 a measurement failed. Everything it
# starts (the server, players, writers, the measured commands) is stopped on every exit.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-pulseaudio}
binary=$(realpath -m "${VELMOR_AUDIO:-$repo/build/release/src/velmor-audio}")
if [ ! -x "$binary" ]; then
  echo "no velmor-audio at $binary: build it with" >&2
  echo "  cmake --preset release && cmake --build --preset release --target velmor-audio" >&2
  exit 2
fi
case "$kind" in
  pulseaudio) tools="pulseaudio pactl pacat parec ffmpeg python3" ;;
  pipewire) tools="pipewire pipewire-pulse wireplumber dbus-daemon pw-metadata pactl pacat parec ffmpeg python3" ;;
  *) echo "usage: $0 [pulseaudio|pipewire]" >&2; exit 2 ;;
esac
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 2; }
done

# shellcheck source=lib/sound-server.sh
source "$repo/scripts/lib/sound-server.sh"
work=$(mktemp -d /tmp/velmor-measure-system.XXXXXX)
server="$work/server"
mkdir -p "$server"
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

sound_server_start "$kind" "$server" "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=headphones sink_properties=device.description=Headphones
load-module module-pipe-source source_name=pipe_mic file=$server/mic.fifo format=s16le rate=48000 channels=1
set-default-sink speakers
set-default-source pipe_mic"
version=$server_version

echo "velmor-audio: $binary"
echo "server: $version; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ffmpeg: $(ffmpeg -version | head -1)"

cat > "$work/measure.py" <<'PY'
import array, json, math, os, select, shutil, signal, statistics, subprocess, sys, threading, time

BINARY, SERVER_DIR, LIB = sys.argv[1:4]
sys.path.insert(0, LIB)
import live_audio
from live_audio import Failure, children, cpu_seconds, reap, spawn, status_kb
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SECONDS = float(os.environ.get("SECONDS_PER_RUN", "20"))
FIFO = os.path.join(SERVER_DIR, "mic.fifo")
PERF = shutil.which("perf")
DRIFT_SECONDS = float(os.environ.get("DRIFT_SECONDS", "600"))
ENV = dict(os.environ)
results = []  # (name, value text, target text, met)


def check(name, value_text, met, target_text):
    results.append((name, value_text, target_text, met))
    print("  %-46s %-16s target %-12s %s" % (name, value_text, target_text, "met" if met else "MISSED"))


class MicFeeder(threading.Thread):
    """A 440 Hz tone into the pipe microphone, written in real time, 10 ms a block."""

    def __init__(self, seconds=None):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.error = None
        self.limit = None if seconds is None else int(seconds * 48000)
        self.written = 0  # samples

    def run(self):
        try:
            fd = os.open(FIFO, os.O_WRONLY)
        except OSError as e:
            self.error = e
            return
        t0 = time.monotonic()
        n = 0
        try:
            while not self.stop.is_set() and (self.limit is None or n < self.limit):
                block = array.array("h", (int(8000 * math.sin(2 * math.pi * 440 * (n + i) / 48000)) for i in range(480)))
                n += 480
                delay = t0 + n / 48000 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                os.write(fd, block.tobytes())
                self.written = n
        except OSError as e:
            if not self.stop.is_set():
                self.error = e
        finally:
            os.close(fd)


def player(seconds, frequency=1000, latency_ms=None):
    """pacat playing a tone into the default sink (live_audio.player)."""
    return live_audio.player(SERVER_DIR, seconds, frequency, latency_ms)


def context_switches(pid):
    """Voluntary and involuntary context switches of the process's live threads."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            for line in open("/proc/%d/task/%s/status" % (pid, task)):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def syscalls_while(pid, seconds):
    """System calls the process makes over the next `seconds`, counted by perf when it is
    installed (None without it); otherwise just waits."""
    if not PERF:
        time.sleep(seconds)
        return None
    done = subprocess.run([PERF, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "--", "sleep",
                           str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in done.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
            return int(fields[0])
    return None


SERVER_PIDS = [int(p) for p in os.environ.get("SERVER_PIDS", "").split()]


def server_cpu_seconds():
    """The sound server's processes together (the server's share of a recording's cost)."""
    total = 0.0
    for pid in SERVER_PIDS:
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass
    return total


def measure_one(name, argv, bytes_per_second=32000, keep_pace=True):
    """keep_pace: a recorder that falls behind real time fails the measurement; a comparator's
    shortfall is reported beside its figures instead (ffmpeg's mixer falls behind under many players)."""
    proc, reader = spawn(argv)
    time.sleep(1.0)  # start-up and warm-up
    if proc.poll() is not None:
        raise Failure("%s exited with status %s before it was measured" % (name, proc.returncode))
    t0, b0, c0, s0 = time.monotonic(), reader.bytes, cpu_seconds(proc.pid), context_switches(proc.pid)
    v0 = server_cpu_seconds()
    calls = syscalls_while(proc.pid, SECONDS)
    t1, b1, c1, s1 = time.monotonic(), reader.bytes, cpu_seconds(proc.pid), context_switches(proc.pid)
    v1 = server_cpu_seconds()
    hwm = status_kb(proc.pid, "VmHWM")
    threads = status_kb(proc.pid, "Threads")
    status, rusage = reap(proc)
    audio = (b1 - b0) / float(bytes_per_second)
    behind = audio < 0.9 * (t1 - t0)
    if behind and keep_pace:
        raise Failure("%s wrote only %.2f s of audio in %.2f s" % (name, audio, t1 - t0))
    life_audio = reader.bytes / float(bytes_per_second)
    fragments = audio * 100  # 10 ms stretches of audio in the window
    return {"cpu": (c1 - c0) / audio, "server": (v1 - v0) / audio, "hwm": hwm * 1024 / 1e6,
            "life": (rusage.ru_utime + rusage.ru_stime) / life_audio,
            "audio": audio, "threads": threads, "status": status, "switches": (s1 - s0) / fragments,
            "syscalls": None if calls is None else calls / fragments,
            "pace": "" if not behind else " (fell behind: %.2f s of audio in %.2f s)" % (audio, t1 - t0)}


# ffmpeg recording the microphone and the default sink's monitor, mixed, as velmor-audio's output.
FFMPEG_10MS = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
               "-f", "pulse", "-fragment_size", "1920", "-i", "pipe_mic",
               "-f", "pulse", "-fragment_size", "1920", "-i", "speakers.monitor",
               "-filter_complex", "amix=inputs=2", "-ar", "16000", "-ac", "1", "-f", "s16le", "-"]


def measure_cpu():
    print("\n[1] CPU and memory, %d interleaved rounds of %.0f s, microphone fed in real time, a tone playing"
          % (ROUNDS, SECONDS))
    commands = {
        "velmor-audio": [BINARY, "--mic", "pipe_mic", "--system"],
        "ffmpeg (default fragments)": ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                       "-f", "pulse", "-i", "pipe_mic", "-f", "pulse", "-i", "speakers.monitor",
                                       "-filter_complex", "amix=inputs=2", "-ar", "16000", "-ac", "1", "-f", "s16le", "-"],
        "ffmpeg (10 ms fragments)": FFMPEG_10MS,
    }
    runs = {name: [] for name in commands}
    feeder = MicFeeder()
    feeder.start()
    play = player(ROUNDS * len(commands) * (SECONDS + 3) + 10)
    try:
        for r in range(ROUNDS):
            for name, argv in commands.items():
                m = measure_one(name, argv)
                runs[name].append(m)
                print("  round %d %-28s CPU %.3f %% per s of audio (life %.3f %%), VmHWM %.2f MB, %d threads, exit %d"
                      % (r + 1, name, 100 * m["cpu"], 100 * m["life"], m["hwm"], m["threads"], m["status"]))
            if feeder.error:
                raise Failure("feeding the microphone failed: %s" % feeder.error)
    finally:
        feeder.stop.set()
        reap(play)
    med = {name: statistics.median(m["cpu"] for m in ms) for name, ms in runs.items()}
    hwm = {name: statistics.median(m["hwm"] for m in ms) for name, ms in runs.items()}
    print("  medians: " + "; ".join("%s %.3f %% CPU, %.2f MB" % (n, 100 * med[n], hwm[n]) for n in commands))
    for other in ("ffmpeg (default fragments)", "ffmpeg (10 ms fragments)"):
        ratio = med["velmor-audio"] / med[other]
        check("CPU vs %s" % other, "%.2f x" % ratio, ratio < 0.5, "< 0.5 x")
    check("velmor-audio VmHWM (median)", "%.2f MB" % hwm["velmor-audio"], hwm["velmor-audio"] < 12, "< 12 MB")


def measure_players():
    print("\n[6] Applications playing: 1, 4 and 16 players into the default sink, %d interleaved rounds of %.0f s"
          % (ROUNDS, SECONDS))
    commands = {
        "velmor-audio": [BINARY, "--mic", "pipe_mic", "--system"],
        "ffmpeg (10 ms fragments)": FFMPEG_10MS,
    }
    feeder = MicFeeder()
    feeder.start()
    medians = {}
    try:
        for count in (1, 4, 16):
            players = [player(ROUNDS * len(commands) * (SECONDS + 3) + 10, frequency=300 + 50 * i) for i in range(count)]
            runs = {name: [] for name in commands}
            try:
                for r in range(ROUNDS):
                    for name, argv in commands.items():
                        m = measure_one(name, argv, keep_pace=(name == "velmor-audio"))
                        runs[name].append(m)
                        print("  %2d players, round %d %-26s CPU %.3f %% per s of audio, server %.3f %%, VmHWM %.2f MB%s"
                              % (count, r + 1, name, 100 * m["cpu"], 100 * m["server"], m["hwm"], m["pace"]))
                    if feeder.error:
                        raise Failure("feeding the microphone failed: %s" % feeder.error)
            finally:
                for p in players:
                    reap(p)
            for name, ms in runs.items():
                medians[(count, name)] = (statistics.median(m["cpu"] for m in ms),
                                          statistics.median(m["server"] for m in ms),
                                          statistics.median(m["hwm"] for m in ms))
            print("  %2d players, medians: " % count + "; ".join(
                "%s %.3f %% CPU (server %.3f %%), %.2f MB" % (n, 100 * medians[(count, n)][0],
                                                          100 * medians[(count, n)][1], medians[(count, n)][2])
                for n in commands))
    finally:
        feeder.stop.set()
    for count in (1, 4, 16):
        ratio = medians[(count, "velmor-audio")][0] / medians[(count, "ffmpeg (10 ms fragments)")][0]
        print("  %2d players: velmor-audio / ffmpeg CPU %.2f x" % (count, ratio))
    growth = medians[(4, "velmor-audio")][0] / medians[(1, "velmor-audio")][0]
    check("CPU with 4 players / with 1", "%.2f x" % growth, growth <= 1.5, "<= 1.5 x")
    check("VmHWM with 16 players", "%.2f MB" % medians[(16, "velmor-audio")][2], medians[(16, "velmor-audio")][2] < 12,
          "< 12 MB")


def measure_mic():
    print("\n[4] The microphone alone beside parec, %d interleaved rounds of %.0f s, fed in real time in 10 ms blocks"
          % (ROUNDS, SECONDS))
    # parec records the source as it is (48 kHz mono) in velmor-audio's fragments of 1024
    # frames (2048 bytes): the floor of a libpulse client getting what velmor-audio gets.
    commands = {
        "velmor-audio --mic": ([BINARY, "--mic", "pipe_mic"], 32000),
        "parec, 1024 frames": (["parec", "-d", "pipe_mic", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                "--latency=2048"], 96000),
    }
    runs = {name: [] for name in commands}
    feeder = MicFeeder()
    feeder.start()
    try:
        for r in range(ROUNDS):
            for name, (argv, rate_bytes) in commands.items():
                m = measure_one(name, argv, rate_bytes)
                runs[name].append(m)
                calls = "n/a" if m["syscalls"] is None else "%.1f" % m["syscalls"]
                print("  round %d %-20s CPU %.3f %% per s of audio, VmHWM %.2f MB, %d threads, "
                      "%.2f context switches and %s system calls per 10 ms" %
                      (r + 1, name, 100 * m["cpu"], m["hwm"], m["threads"], m["switches"], calls))
            if feeder.error:
                raise Failure("feeding the microphone failed: %s" % feeder.error)
    finally:
        feeder.stop.set()
    med = {name: statistics.median(m["cpu"] for m in ms) for name, ms in runs.items()}
    hwm = {name: statistics.median(m["hwm"] for m in ms) for name, ms in runs.items()}
    print("  medians: " + "; ".join("%s %.3f %% CPU, %.2f MB" % (n, 100 * med[n], hwm[n]) for n in commands))
    ratio = med["velmor-audio --mic"] / med["parec, 1024 frames"]
    check("--mic CPU vs parec", "%.2f x" % ratio, ratio <= 1.3, "<= 1.3 x")
    check("--mic VmHWM (median)", "%.2f MB" % hwm["velmor-audio --mic"], hwm["velmor-audio --mic"] < 9, "< 9 MB")


def tone_samples(out, gap):
    """The tone's span in `out` (first to last sample above the threshold), and the silence
    inside it in stretches of at least `gap` samples: a 440 Hz tone at this level is never
    below the threshold for longer than a sample or two at these rates."""
    first = next((i for i in range(len(out)) if abs(out[i]) > 200), None)
    if first is None:
        return 0, 0, []
    last = next(i for i in range(len(out) - 1, -1, -1) if abs(out[i]) > 200)
    gaps, run = [], 0
    for i in range(first, last + 1):
        if abs(out[i]) <= 200:
            run += 1
        else:
            if run >= gap:
                gaps.append(run)
            run = 0
    return last - first + 1, sum(gaps), gaps


def measure_drift():
    print("\n[5] Drift: %.0f s of a 440 Hz tone fed in real time into the microphone, counted on standard output"
          % DRIFT_SECONDS)
    proc, reader = spawn([BINARY, "--mic", "pipe_mic"], keep=True)
    # What the server itself delivers from that source, as a second recorder sees it: a
    # server that fills in silence when the feeder is late, or cuts audio, does it to both.
    witness, witness_reader = spawn(["parec", "-d", "pipe_mic", "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=1", "--latency-msec=10"], keep=True)
    time.sleep(1.0)
    feeder = MicFeeder(DRIFT_SECONDS)
    feeder.start()
    feeder.join(DRIFT_SECONDS + 30)
    time.sleep(1.0)  # the end of the tone through the server and the resampler
    status, _ = reap(proc)
    reap(witness)
    if feeder.error or feeder.is_alive():
        raise Failure("feeding the microphone failed: %s" % (feeder.error or "it did not finish"))
    with reader.lock:
        out = array.array("h", bytes(reader.data[:len(reader.data) // 2 * 2]))
    with witness_reader.lock:
        seen = array.array("h", bytes(witness_reader.data[:len(witness_reader.data) // 2 * 2]))
    span, silence, gaps = tone_samples(out, 8)
    if not span:
        raise Failure("no tone came out (status %s)" % status)
    witness_span, witness_silence, witness_gaps = tone_samples(seen, 24)
    print("  fed %d samples at 48 kHz (%.3f s); exit %d" % (feeder.written, feeder.written / 48000, status))
    print("  parec saw the tone span %d samples at 48 kHz (%.3f s), %d of them in %d silent stretches"
          % (witness_span, witness_span / 48000, witness_silence, len(witness_gaps)))
    print("  velmor-audio's tone spans %d samples at 16 kHz (%.3f s), %d of them in %d silent stretches"
          % (span, span / 16000, silence, len(gaps)))
    # Against what the server delivered, within one frame (160 samples) plus a zero crossing at
    # each end; a lost or repeated stretch (a server period is at least 85 samples) or a slow
    # drift shows as a larger difference. Against what was fed, for the record.
    difference = span - witness_span / 3
    print("  against what was fed: %+.0f samples" % (span - feeder.written / 3))
    check("drift over %.0f s (vs the server's delivery)" % DRIFT_SECONDS, "%+.0f samples" % difference,
          abs(difference) <= 160, "|d| <= 160")


def first_byte(argv, limit=6.0):
    proc, reader = spawn(argv)
    spawned = time.monotonic()
    deadline = spawned + limit
    while reader.first is None and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.001)
    first = reader.first
    reap(proc)
    return None if first is None else first - spawned


def measure_first_sample(runs=10):
    print("\n[2] Start to the first system-audio sample on standard output (%d runs each, ms)" % runs)
    cases = [("velmor-audio --system", [BINARY, "--system"]),
             ("parec on the monitor, 10 ms", ["parec", "-d", "speakers.monitor", "--raw", "--latency-msec=10"])]
    # Idle; then a player with pacat's default buffer (the sink keeps rendering in large
    # blocks); then one that asks for 20 ms, as a call or a video would.
    for busy in (None, "default", 20):
        play = player(runs * 2 * 8 + 10, latency_ms=busy if busy != "default" else None) if busy else None
        try:
            if busy:
                time.sleep(1.0)
            for name, argv in cases:
                times = []
                for _ in range(runs):
                    t = first_byte(argv)
                    times.append(t if t is not None else float("inf"))
                    time.sleep(0.3)
                state = "idle" if not busy else "playing, pacat's default buffer" if busy == "default" else \
                    "playing, 20 ms buffer"
                print("  %-30s sink %-32s median %7.1f  min %7.1f  max %7.1f" %
                      (name, state, 1000 * statistics.median(times), 1000 * min(times), 1000 * max(times)))
        finally:
            if play:
                reap(play)


def latency_session(clicks, argv=None, rate=16000):
    """One recorder (velmor-audio unless `argv` names another that writes 16-bit mono at
    `rate`) and one player: the latency of each click that came out, and how many did not."""
    proc, reader = spawn(argv or [BINARY, "--system"], keep=True)
    # Clicks only once the default sink renders: a null sink on PulseAudio starts its monitor up
    # to 2 s late, and a player that starts meanwhile piles its audio up in front of it and plays
    # it that much late for good. System audio flowing says nothing of it (velmor-audio's comes
    # at the clock's pace from the start): another recorder of the monitor getting audio does.
    waiter, waiting = spawn(["parec", "-d", "speakers.monitor", "--raw", "--latency-msec=10"])
    deadline = time.monotonic() + 5
    while (reader.first is None or waiting.first is None) and time.monotonic() < deadline:
        time.sleep(0.01)
    reap(waiter)
    if reader.first is None or waiting.first is None:
        reap(proc)
        raise Failure("no system audio came out within 5 s")
    pacat = subprocess.Popen(["pacat", "--playback", "--raw", "--rate=48000", "--channels=1", "--format=s16le",
                              "--latency-msec=10"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=ENV)
    children.append(pacat)
    fd = pacat.stdin.fileno()
    entries = []
    block = 240  # 5 ms
    try:
        t0 = time.monotonic()
        n = 0
        next_click = 48000  # the first after a second of silence
        end = None
        while end is None or n < end:
            samples = array.array("h", bytes(2 * block))
            click = end is None and n + block >= next_click
            if click:
                for i in range(block - 12, block):
                    samples[i] = 32767
                next_click += 14400 + (n % 7) * 480  # ~300 ms apart, not a fixed period
            n += block
            delay = t0 + n / 48000 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            now = time.monotonic()
            os.write(fd, samples.tobytes())
            if click:
                entries.append(now)
                if len(entries) == clicks:
                    end = n + 24000  # half a second of silence after the last, so that it plays
    finally:
        pacat.stdin.close()
        try:
            pacat.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pass
        reap(pacat)
        status, _ = reap(proc)
    with reader.lock:
        data, reads = bytes(reader.data), list(reader.reads)
    out = array.array("h", data)
    found = []
    i = 0
    while i < len(out):
        if out[i] > 8192:
            position = 2 * (i + 1)
            found.append(next(t for b, t in reads if b >= position))
            i += rate // 10  # past this click
        else:
            i += 1
    # Each click is the first one found after its entry, within half a second (they are ~300 ms
    # apart); a click that was lost finds none.
    latencies = []
    for e in entries:
        t = next((t for t in found if e < t < e + 0.5), None)
        if t is not None:
            latencies.append(t - e)
    return latencies, len(entries) - len(latencies)


def measure_latency(sessions=4, clicks=30):
    print("\n[3] Latency, a click played into the default sink to its samples on standard output "
          "(%d sessions of %d clicks)" % (sessions, clicks))
    # The phase of the sink's and the streams' cycles against the clicks is set when a session
    # starts, so sessions differ more than the clicks of one session: all are pooled.
    pooled, lost = [], 0
    for s in range(sessions):
        latencies, missing = latency_session(clicks)
        lost += missing
        pooled += latencies
        print("  session %d: %d of %d clicks came out: median %.1f ms, min %.1f, max %.1f" %
              (s + 1, len(latencies), clicks, 1000 * statistics.median(latencies), 1000 * min(latencies),
               1000 * max(latencies)))
    if lost > sessions:
        raise Failure("%d of %d clicks did not come out" % (lost, sessions * clicks))
    # What any recorder of that monitor sees: parec with 10 ms fragments, at 48 kHz, no mixing.
    floor = []
    for _ in range(2):
        latencies, _ = latency_session(clicks, ["parec", "-d", "speakers.monitor", "--raw", "--format=s16le",
                                                "--rate=48000", "--channels=1", "--latency-msec=10"], 48000)
        floor += latencies
    print("  for comparison, parec on the same monitor (10 ms fragments): median %.1f ms, min %.1f, max %.1f"
          % (1000 * statistics.median(floor), 1000 * min(floor), 1000 * max(floor)))
    check("latency median", "%.1f ms" % (1000 * statistics.median(pooled)), statistics.median(pooled) < 0.040,
          "< 40 ms")


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        parts = os.environ.get("PARTS", "cpu,first,latency").split(",")
        if "cpu" in parts:
            measure_cpu()
        if "first" in parts:
            measure_first_sample()
        if "latency" in parts:
            measure_latency()
        if "mic" in parts:
            measure_mic()
        if "drift" in parts:
            measure_drift()
        if "players" in parts:
            measure_players()
    except Failure as e:
        print("\nMEASUREMENT FAILED: %s" % e)
        return 2
    finally:
        for p in children:
            if p.poll() is None:
                p.kill()
                p.wait()
    missed = [name for name, _, _, met in results if not met]
    print("\nSummary: " + "; ".join("%s %s (%s)" % (n, v, t) for n, v, t, _ in results))
    print("all targets met" if not missed else "targets missed: " + ", ".join(missed))
    return 1 if missed else 0


sys.exit(main())
PY

env "${client_env[@]}" SERVER_PIDS="${server_pids[*]}" python3 "$work/measure.py" "$binary" "$server" "$repo/scripts/lib" </dev/null &
measure_pid=$!
status=0
wait "$measure_pid" || status=$?
measure_pid=
exit "$status"

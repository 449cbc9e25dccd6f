"""The whole desktop's cost of a recording, run by scripts/measure-desktop-cost.sh (which
starts the server and says how to reach it): see that script for what is measured."""
import os, signal, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_audio import (Failure, MicFeeder, PipeStalled, click_latencies, median, percentile, player, reap, spawn, status_kb,
                        stop_children, thread_cpu_seconds)

KIND, BINARY, SERVER_DIR, FIFO = sys.argv[1:5]
BEFORE = os.environ.get("VELMOR_AUDIO_BEFORE")
NATIVE = os.environ.get("NATIVE_PROTOTYPE")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SECONDS = float(os.environ.get("SECONDS_PER_RUN", "8"))
SERVER_PIDS = [int(p) for p in os.environ["SERVER_PIDS"].split()]
PIPEWIRE = KIND.startswith("pipewire")
# The fragment velmor-audio asks the server for on this kind of server, as src/platform/pulse
# chooses it: the per-process comparison records with parec the way velmor-audio does.
FRAGMENT_FRAMES = 1024  # at 48 kHz, the source's rate

AS_VELMOR = "parec, 48 kHz, %d frames (as velmor-audio)" % FRAGMENT_FRAMES
NATIVE_NAME = "native prototype, %d frames" % FRAGMENT_FRAMES


def parec(ms, rate=16000, source="pipe_mic", fragment_bytes=None):
    latency = "--latency=%d" % fragment_bytes if fragment_bytes else "--latency-msec=%d" % ms
    return ["parec", "-d", source, "--raw", "--format=s16le", "--rate=%d" % rate, "--channels=1", latency]


def pw_record(target, monitor=False, latency=None):
    argv = ["pw-record", "--target", target, "--rate", "16000", "--channels", "1", "--format", "s16"]
    if latency:
        argv[1:1] = ["--latency", latency]
    if monitor:
        argv[1:1] = ["-P", "stream.capture.sink=true"]
    return argv + ["-"]


class Recorder:
    """One or more commands recording together; the first one's output (16-bit mono at `rate`)
    carries the microphone, whose clicks give the latency."""

    def __init__(self, name, argvs, rate=16000):
        self.name, self.argvs, self.rate = name, argvs, rate
        self.runs = []


def microphone_recorders():
    recorders = [Recorder("nothing recording", [])]
    if BEFORE:
        recorders.append(Recorder("velmor-audio --mic (before)", [[BEFORE, "--mic", "pipe_mic"]]))
    recorders.append(Recorder("velmor-audio --mic", [[BINARY, "--mic", "pipe_mic"]]))
    for ms in (10, 21, 40):
        recorders.append(Recorder("parec --latency-msec=%d" % ms, [parec(ms)]))
    # What velmor-audio itself gets from the server: the source's own format, its fragment.
    recorders.append(Recorder(AS_VELMOR, [parec(0, 48000, fragment_bytes=2 * FRAGMENT_FRAMES)], 48000))
    if PIPEWIRE:
        recorders.append(Recorder("pw-record", [pw_record("pipe_mic")]))
        # A native client in the cycles velmor-audio's fragments keep the graph in (1024
        # frames): what recording through PipeWire's own protocol would cost at this latency.
        recorders.append(Recorder("pw-record --latency=22ms", [pw_record("pipe_mic", latency="22ms")]))
    if NATIVE:
        # velmor-audio's work on the microphone (float at the source's rate, its fragment,
        # libsoxr to 16 kHz, levels) through PipeWire's own protocol.
        recorders.append(Recorder(NATIVE_NAME, [[NATIVE, "pipe_mic", "48000", str(FRAGMENT_FRAMES)]]))
    return recorders


def system_recorders():
    recorders = [Recorder("nothing recording", [])]
    if BEFORE:
        recorders.append(Recorder("velmor-audio --mic --system (before)", [[BEFORE, "--mic", "pipe_mic", "--system"]]))
    recorders.append(Recorder("velmor-audio --mic --system", [[BINARY, "--mic", "pipe_mic", "--system"]]))
    recorders.append(Recorder("parec x2 (mic, monitor), 10 ms",
                              [parec(10), parec(10, source="speakers.monitor")]))
    if PIPEWIRE:
        recorders.append(Recorder("pw-record x2 (mic, monitor)", [pw_record("pipe_mic"),
                                                                  pw_record("speakers", monitor=True)]))
    return recorders


def server_cpu():
    """The server's processes together, and its PulseAudio server alone (pipewire-pulse, started
    last; on PulseAudio the whole server): what a client of PipeWire's own protocol would not
    go through."""
    each = [thread_cpu_seconds(pid) for pid in SERVER_PIDS]
    return sum(each), each[-1]


def load_microphone():
    """A new pipe microphone for each run, so that no run inherits another's state: PipeWire's
    pipe source was seen to stop reading its fifo for good when a recorder that asked for
    shorter fragments followed one that asked for longer ones."""
    done = subprocess.run(["pactl", "load-module", "module-pipe-source", "source_name=pipe_mic", "file=" + FIFO,
                           "format=s16le", "rate=48000", "channels=1"], capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure("the pipe microphone could not be made: %s" % done.stderr.strip())
    for _ in range(100):
        if os.path.exists(FIFO):
            break
        time.sleep(0.02)
    return done.stdout.strip()


def measure(recorder):
    """One run: the recorder starts, the microphone is fed (silence with clicks) from a second
    later, and after a second of warm-up its CPU and the server's are taken over SECONDS."""
    module = load_microphone()
    try:
        return measure_on_microphone(recorder)
    finally:
        subprocess.run(["pactl", "unload-module", module], capture_output=True)


def measure_on_microphone(recorder):
    logs = [open(os.path.join(SERVER_DIR, "recorder-%d.stderr" % i), "w+b") for i in range(len(recorder.argvs))]
    started = [spawn(argv, keep=(i == 0), stderr=logs[i]) for i, argv in enumerate(recorder.argvs)]
    feeder = None
    try:
        time.sleep(1.0)
        for proc, _ in started:
            if proc.poll() is not None:
                raise Failure("%s exited with status %s at its start" % (recorder.name, proc.returncode))
        if started:
            feeder = MicFeeder(FIFO, clicks=True)
            feeder.start()
        time.sleep(1.0)
        pids = [proc.pid for proc, _ in started]
        t0, c0, (s0, p0) = time.monotonic(), sum(map(thread_cpu_seconds, pids)), server_cpu()
        time.sleep(SECONDS)
        t1, c1, (s1, p1) = time.monotonic(), sum(map(thread_cpu_seconds, pids)), server_cpu()
        hwm = sum(status_kb(pid, "VmHWM") for pid in pids) / 1024
        if feeder:
            feeder.stop.set()
            feeder.join(3)
            if isinstance(feeder.error, PipeStalled):
                raise feeder.error
            if feeder.error:
                said = b"".join(log.seek(0) * b"" + log.read()[-600:] for log in logs).decode(errors="replace")
                raise Failure("feeding the microphone failed: %s; %s said: %s" % (feeder.error, recorder.name, said))
            time.sleep(0.3)  # the last click on its way out
    finally:
        if feeder:
            feeder.stop.set()
        for proc, _ in started:
            reap(proc)
        for log in logs:
            log.close()
    wall = t1 - t0
    run = {"client": (c1 - c0) / wall, "server": (s1 - s0) / wall, "pulse": (p1 - p0) / wall, "hwm": hwm, "latencies": [], "lost": 0}
    run["total"] = run["client"] + run["server"]
    if started:
        run["latencies"], run["lost"] = click_latencies(started[0][1], feeder.click_times, recorder.rate)
        if len(feeder.click_times) < 10 or run["lost"] > len(feeder.click_times) // 5:
            raise Failure("%s: %d of %d clicks did not come out" % (recorder.name, run["lost"], len(feeder.click_times)))
    return run


def summary(recorder):
    runs = recorder.runs
    latencies = [l for r in runs for l in r["latencies"]]
    return {key: statistics.median(r[key] for r in runs) for key in ("client", "server", "pulse", "total", "hwm")} | {
        "latency": median(latencies), "p90": percentile(latencies, 0.9), "max": max(latencies, default=float("nan")),
        "clicks": len(latencies), "lost": sum(r["lost"] for r in runs),
        "range": (min(r["total"] for r in runs), max(r["total"] for r in runs))}


def table(title, recorders):
    print("\n  %s: medians of %d rounds, CPU as %% of one core" % (title, ROUNDS))
    pulse = " (of which pipewire-pulse)" if PIPEWIRE else ""
    print("  | recorder | client | server processes%s | total (range) | latency median / p90 / max |" % pulse)
    print("  |---|---|---|---|---|")
    for r in recorders:
        s = summary(r)
        latency = "—" if not s["clicks"] else "%.1f / %.1f / %.1f ms" % (1000 * s["latency"], 1000 * s["p90"],
                                                                           1000 * s["max"])
        if s["lost"]:
            latency += " (%d clicks late or lost)" % s["lost"]
        server = "%.2f" % (100 * s["server"]) + (" (%.2f)" % (100 * s["pulse"]) if PIPEWIRE else "")
        print("  | %s | %.2f | %s | **%.2f** (%.2f–%.2f) | %s |" % (
            r.name, 100 * s["client"], server, 100 * s["total"], 100 * s["range"][0], 100 * s["range"][1], latency))


def run_group(title, recorders, players):
    print("\n[%s] %d interleaved rounds of %.0f s" % (title, ROUNDS, SECONDS))
    playing = [player(SERVER_DIR, ROUNDS * len(recorders) * (SECONDS + 4) + 20, frequency=300 + 50 * i,
                      amplitude=1000) for i in range(players)]
    try:
        time.sleep(1.0 if players else 0)
        for n in range(ROUNDS):
            for r in recorders:
                for attempt in range(3):
                    try:
                        run = measure(r)
                        break
                    except PipeStalled:
                        if attempt == 2:
                            raise
                        print("  round %d %-44s the pipe source stopped reading: once more" % (n + 1, r.name))
                        time.sleep(2.0)
                r.runs.append(run)
                print("  round %d %-44s client %.2f %%, server %.2f %%, total %.2f %%, latency median %s" % (
                    n + 1, r.name, 100 * run["client"], 100 * run["server"], 100 * run["total"],
                    "%.1f ms" % (1000 * median(run["latencies"])) if run["latencies"] else "—"))
    finally:
        for p in playing:
            reap(p)
    table(title, recorders)
    return {r.name: summary(r) for r in recorders}


results = []


def check(name, value_text, met, target_text):
    results.append((name, value_text, target_text, met))
    print("  %-58s %-12s target %-14s %s" % (name, value_text, target_text, "met" if met else "MISSED"))


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # through the finally below
    parts = os.environ.get("PARTS", "mic,system").split(",")
    try:
        if "mic" in parts:
            mic = run_group("microphone, 16 kHz mono", microphone_recorders(), 0)
            velmor, ours = mic["velmor-audio --mic"], AS_VELMOR
            print("\n  per process (the recording client alone, the server's share beside it):")
            for name in ("parec --latency-msec=10", ours):
                ratio = velmor["client"] / mic[name]["client"]
                print("    velmor-audio --mic %.2f %% (server %.2f %%) / %s %.2f %% (server %.2f %%) = %.2f x" % (
                    100 * velmor["client"], 100 * velmor["server"], name, 100 * mic[name]["client"],
                    100 * mic[name]["server"], ratio))
            check("--mic process CPU / parec's, as velmor-audio records", "%.2f x" % (
                velmor["client"] / mic[ours]["client"]), velmor["client"] <= 1.2 * mic[ours]["client"], "<= 1.2 x")
            if NATIVE_NAME in mic:
                native = mic[NATIVE_NAME]
                print("    native prototype %.2f %% (server %.2f %%, total %.2f %%): velmor-audio's total would be %.2f x "
                      "pw-record's" % (100 * native["client"], 100 * native["server"], 100 * native["total"],
                                       native["total"] / mic["pw-record"]["total"]))
            anchor = "pw-record" if PIPEWIRE else "parec --latency-msec=10"
            check("--mic total CPU / %s's" % anchor, "%.2f x" % (velmor["total"] / mic[anchor]["total"]),
                  velmor["total"] <= mic[anchor]["total"], "<= 1 x")
            check("--mic latency median", "%.1f ms" % (1000 * velmor["latency"]), velmor["latency"] <= 0.050,
                  "<= 50 ms")
        if "system" in parts:
            for players in (1, 4):
                group = run_group("microphone and system audio, %d player%s" % (players, "s" if players > 1 else ""),
                                  system_recorders(), players)
                velmor = group["velmor-audio --mic --system"]
                check("--mic --system latency median, %d players" % players, "%.1f ms" % (1000 * velmor["latency"]),
                      velmor["latency"] <= 0.050, "<= 50 ms")
    except Failure as e:
        print("\nMEASUREMENT FAILED: %s" % e)
        return 2
    finally:
        stop_children()
    missed = [name for name, _, _, met in results if not met]
    print("\nSummary: " + "; ".join("%s %s (%s)" % (n, v, t) for n, v, t, _ in results))
    print("all targets met" if not missed else "targets missed: " + ", ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Time from the start of `velmor-audio --system`, and of a `parec` on the default sink's
monitor, to the first audible sample of a tone that already plays into the default sink
(`pacat --latency-msec=30`), each on a fresh private PulseAudio server of its own.

    scripts/measure-first-sound.py BINARY [RUNS]      (RUNS: 6)

The stream's first bytes (silence at the clock's pace) come much sooner: see
`PARTS=first scripts/measure-system.sh`.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
binary = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 6


def first_audible(cmd, env):
    """Seconds from the start to the read that brought a sample above 3000, or None."""
    started = time.monotonic()
    process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    data = b""
    try:
        while time.monotonic() - started < 10:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            checked = len(data) // 2
            data += chunk
            for i in range(checked, len(data) // 2):
                if abs(struct.unpack_from("<h", data, 2 * i)[0]) > 3000:
                    return time.monotonic() - started
    finally:
        process.terminate()
        process.wait()
    return None


tools = {
    "velmor-audio --system": [binary, "--system"],
    "parec, 10 ms fragments": ["parec", "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                               "--latency-msec=10", "-d", "speakers.monitor"],
}
results = {name: [] for name in tools}
for _ in range(runs):
    for name, cmd in tools.items():
        work = tempfile.mkdtemp(prefix="velmor-first-sound.")
        try:
            started = subprocess.run(["bash", f"{root}/scripts/pulse-test-server.sh", "start", work + "/server"],
                                     capture_output=True, text=True, check=True)
            env = dict(os.environ, HOME=work, PULSE_SERVER=started.stdout.strip().split("=", 1)[1])
            tone = subprocess.Popen(["sh", "-c", "sox -n -r 48000 -c 1 -b 16 -e signed -t raw - synth 60 sine 440 "
                                     "vol 0.5 | pacat --raw --rate=48000 --channels=1 --format=s16le "
                                     "--latency-msec=30"], env=env, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            results[name].append(first_audible(cmd, env))
            tone.terminate()
            tone.wait()
        finally:
            subprocess.run(["bash", f"{root}/scripts/pulse-test-server.sh", "stop", work + "/server"],
                           capture_output=True)
            subprocess.run(["rm", "-rf", work])
for name, times in results.items():
    heard = sorted(t for t in times if t is not None)
    print(f"{name}: first audible sample after " + " ".join(f"{t:.3f}" for t in heard) + " s"
          + (f"; nothing within 10 s in {len(times) - len(heard)} runs" if len(heard) < len(times) else ""))

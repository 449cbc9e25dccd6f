"""What the live measuring scripts share: children started and reaped (with wait4), their
standard output read as it comes, CPU and memory from /proc, a microphone fed in real time
through a pipe source's fifo, and players. Clients reach the private server through the
environment the calling script sets."""
import array, math, os, random, select, signal, statistics, subprocess, threading, time

ENV = dict(os.environ)
CLK_TCK = os.sysconf("SC_CLK_TCK")
children = []


class Failure(Exception):
    pass


class PipeStalled(Failure):
    """The pipe source stopped reading its fifo. PipeWire's pipe source was seen to do so now
    and then when a recorder starts right after another that asked for other fragments."""


def cpu_seconds(pid):
    """utime + stime from /proc/PID/stat: every thread, dead ones too, in clock ticks."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_cpu_seconds(pid):
    """The run time of the process's live threads from schedstat, in nanoseconds: fine
    enough for a client that uses a fraction of a percent over a few seconds."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0.0
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def status_kb(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


class Reader(threading.Thread):
    """Reads a child's standard output as it comes, counting bytes and timing each read."""

    def __init__(self, proc, keep=False):
        super().__init__(daemon=True)
        self.proc, self.keep = proc, keep
        self.bytes = 0
        self.data = bytearray()
        self.reads = []  # (bytes so far, time of the read's return)
        self.first = None
        self.lock = threading.Lock()

    def run(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            now = time.monotonic()
            if not chunk:
                return
            with self.lock:
                if self.first is None:
                    self.first = now
                self.bytes += len(chunk)
                if self.keep:
                    self.data += chunk
                    self.reads.append((self.bytes, now))


def spawn(argv, keep=False, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL):
    proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, env=ENV)
    children.append(proc)
    reader = Reader(proc, keep)
    reader.start()
    return proc, reader


def reap(proc, sig=signal.SIGTERM):
    """Signals the child and reaps it with wait4: its exit status and whole-life rusage."""
    if proc.returncode is not None:  # reaped already
        return proc.returncode, None
    proc.send_signal(sig)
    deadline = time.monotonic() + 5
    while True:
        pid, status, rusage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, rusage
        if time.monotonic() > deadline:
            proc.kill()
        time.sleep(0.002)


def stop_children():
    for p in children:
        if p.poll() is None:
            p.kill()
            p.wait()


def player(directory, seconds, frequency=1000, latency_ms=None, amplitude=6000):
    """pacat playing a tone into the default sink, paced by the server (with its default
    buffer of about 2 s unless a latency is given)."""
    path = os.path.join(directory, "tone-%d-%d.raw" % (frequency, amplitude))
    if not os.path.exists(path):
        samples = array.array("h", (int(amplitude * math.sin(2 * math.pi * frequency * i / 48000))
                                    for i in range(48000)))
        with open(path, "wb") as f:
            for _ in range(int(seconds) + 1):
                f.write(samples.tobytes())
    argv = ["pacat", "--playback", "--raw", "--rate=48000", "--channels=1", "--format=s16le"]
    if latency_ms:
        argv.append("--latency-msec=%d" % latency_ms)
    proc = subprocess.Popen(argv + [path],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
    children.append(proc)
    return proc


class MicFeeder(threading.Thread):
    """48 kHz s16le mono into a pipe microphone's fifo in real time, 10 ms a block, the way a
    microphone delivers: the block covering samples [a, b) is written at t0 + b/48000, so no
    sample is written before the moment it would have been spoken. A 440 Hz tone, or silence
    with a click (12 samples at full scale, the block's last) about every 300 ms when
    `clicks` is set; the monotonic time just before each click's write(2) is kept."""

    BLOCK = 480
    CLICK = 12

    def __init__(self, fifo, seconds=None, clicks=False, seed=1):
        super().__init__(daemon=True)
        self.fifo = fifo
        self.stop = threading.Event()
        self.error = None
        self.limit = None if seconds is None else int(seconds * 48000)
        self.clicks = clicks
        self.rng = random.Random(seed)
        self.written = 0  # samples
        self.click_times = []

    def block(self, n):
        if not self.clicks:
            return array.array("h", (int(8000 * math.sin(2 * math.pi * 440 * (n + i) / 48000))
                                     for i in range(self.BLOCK))).tobytes(), False
        click = n + self.BLOCK >= self.next_click
        samples = bytearray(2 * self.BLOCK)
        if click:
            samples[-2 * self.CLICK:] = b"\xff\x7f" * self.CLICK
            self.next_click += self.rng.randint(25, 35) * self.BLOCK
        return bytes(samples), click

    def run(self):
        try:
            fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            self.error = e
            return
        t0 = time.monotonic()
        n = 0
        self.next_click = 48000 // 2
        try:
            while not self.stop.is_set() and (self.limit is None or n < self.limit):
                data, click = self.block(n)
                n += self.BLOCK
                delay = t0 + n / 48000 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                now = time.monotonic()
                while data:
                    if not select.select([], [fd], [], 2.0)[1]:
                        raise PipeStalled("the pipe source has not been read for 2 s")
                    try:
                        data = data[os.write(fd, data):]
                    except BlockingIOError:
                        pass
                if click:
                    self.click_times.append(now)
                self.written = n
        except (OSError, Failure) as e:
            if not self.stop.is_set():
                self.error = e
        finally:
            os.close(fd)


def click_latencies(reader, entries, rate, threshold=8192):
    """The latency of each click written at the times `entries`: from its write to the return of
    the read of standard output (16-bit mono at `rate`) that brought its first sample above
    `threshold`. A click is the first one found after its entry, within 0.25 s (they are about
    300 ms apart); one that came out later than that, or not at all, counts as missing."""
    with reader.lock:
        out = array.array("h", bytes(reader.data[:len(reader.data) // 2 * 2]))
        reads = list(reader.reads)
    found = []
    i, r = 0, 0
    while i < len(out):
        if abs(out[i]) > threshold:
            position = 2 * (i + 1)
            while reads[r][0] < position:
                r += 1
            found.append(reads[r][1])
            i += rate // 10  # past this click
        else:
            i += 1
    latencies = []
    for e in entries:
        t = next((t for t in found if e < t < e + 0.25), None)
        if t is not None:
            latencies.append(t - e)
    return latencies, len(entries) - len(latencies)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))] if ordered else float("nan")


def median(values):
    return statistics.median(values) if values else float("nan")

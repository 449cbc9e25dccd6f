'use strict';
// What the channel between a parent and velmor-audio holds before the program's own backlog
// (2 s) starts: a child writes 10 ms frames of 16 kHz audio (320 bytes, one write each, as the
// program does) without waiting until the channel is full, while the parent reads nothing.
//   node scripts/measure-parent-channel.js
// Node's 'pipe' (a socket pair) and a Python subprocess.PIPE (a pipe) are measured.
const { spawnSync, spawn } = require('node:child_process');

const writer = `
import os, socket, stat, sys
frame = b'\\0' * 320
total = 0
if stat.S_ISSOCK(os.fstat(1).st_mode):
    s = socket.socket(fileno=os.dup(1))
    send = lambda: s.send(frame, socket.MSG_DONTWAIT)
else:
    os.set_blocking(1, False)
    send = lambda: os.write(1, frame)
while True:
    try:
        total += send()
    except BlockingIOError:
        break
sys.stderr.write(str(total))
`;

const report = (what, bytes) =>
  console.log(`${what}: ${bytes} bytes = ${(bytes / 32000).toFixed(2)} s of 16 kHz audio`);

const child = spawn('python3', ['-c', writer], { stdio: ['ignore', 'pipe', 'pipe'] });
child.stdout.pause();
let written = '';
child.stderr.on('data', (text) => { written += text; });
child.on('exit', () => {
  report("Node 'pipe' (socket pair)", Number(written));
  child.stdout.destroy();
  const python = spawnSync('python3', ['-c', `
import subprocess, sys
p = subprocess.Popen([sys.executable, '-c', ${JSON.stringify(writer)}], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
err = p.stderr.read(); p.wait(); print(err.decode())`], { encoding: 'utf8' });
  report('Python subprocess.PIPE (pipe)', Number(python.stdout.trim()));
});

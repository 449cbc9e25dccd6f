'use strict';
// The module with the real program on a private PulseAudio server (run-with-server.sh starts
// it and names it in PULSE_SERVER; VELMOR_TEST_SERVER_DIR is where it lives).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { once } = require('node:events');
const { VelmorAudio } = require('../velmor-audio.js');

const binary = process.env.VELMOR_AUDIO_BINARY;
const serverDir = process.env.VELMOR_TEST_SERVER_DIR;
const serverScript = path.join(__dirname, '..', '..', '..', 'scripts', 'pulse-test-server.sh');
const skip = !binary || !process.env.PULSE_SERVER ? 'run by run-with-server.sh, which starts a server' : false;

// Resolves once `bytes` more bytes of audio than now have come.
function moreAudio(audio, bytes) {
  return new Promise((resolve) => {
    const chunks = [];
    let got = 0;
    const onData = (chunk) => {
      chunks.push(chunk);
      got += chunk.length;
      if (got >= bytes) {
        audio.audio.off('data', onData);
        resolve(Buffer.concat(chunks));
      }
    };
    audio.audio.on('data', onData);
  });
}

function rms(pcm) {
  let sum = 0;
  for (let i = 0; i + 1 < pcm.length; i += 2) sum += (pcm.readInt16LE(i) / 32768) ** 2;
  return Math.sqrt(sum / (pcm.length / 2));
}

// The tone is there (RMS 0.35) in at least `least` of the 100 ms spans of `pcm`.
function assertTone(pcm, least) {
  const levels = [];
  for (let at = 0; at + 3200 <= pcm.length; at += 3200) levels.push(rms(pcm.subarray(at, at + 3200)).toFixed(2));
  const heard = levels.filter((level) => level > 0.3).length;
  assert.ok(heard >= Math.min(least, levels.length), `levels of each 100 ms: ${levels.join(' ')}`);
}

// Fails when `promise` has not settled within `ms`.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function waitForEvent(audio, matches) {
  return new Promise((resolve) => {
    const onEvent = (event) => {
      if (!matches(event)) return;
      audio.off('event', onEvent);
      resolve(event);
    };
    audio.on('event', onEvent);
  });
}

const pactl = (...args) => execFileSync('pactl', args, { encoding: 'utf8' });
const SECOND = 32000; // bytes of 16 kHz 16-bit mono

// Feeds the server's pipe microphone a 440 Hz tone at half scale, 48 kHz 16-bit mono, in real
// time, 10 ms at a time, until stopped: a source that delivers at a microphone's pace. What the
// server does not take (nobody records it) is dropped, as a microphone's sound is: a blocking
// write would stop this whole process until someone records.
function playIntoMicrophone() {
  const fd = fs.openSync(path.join(serverDir, 'mic.fifo'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  const started = process.hrtime.bigint();
  let written = 0; // samples
  const block = Buffer.alloc(960);
  const timer = setInterval(() => {
    const due = Number((process.hrtime.bigint() - started) / 1000n) * 48000 / 1e6;
    while (written + 480 <= due) {
      for (let i = 0; i < 480; i++) {
        block.writeInt16LE(Math.round(16384 * Math.sin(2 * Math.PI * 440 * (written + i) / 48000)), 2 * i);
      }
      try {
        fs.writeSync(fd, block);
      } catch (error) {
        if (error.code !== 'EAGAIN') throw error;
      }
      written += 480;
    }
  }, 5);
  return () => {
    clearInterval(timer);
    fs.closeSync(fd);
  };
}

// Starts the module on the pipe microphone and system audio; resolves once both sources are
// set up ("ready") and the tone is heard. The microphone's levels can come before system audio
// is set up: a server stopped then would fail that setup, not the running recording.
async function startHearingTheTone(options = {}) {
  const audio = new VelmorAudio({ binary, args: ['--mic', 'pipe_mic', '--system'], ...options });
  const ready = waitForEvent(audio, (e) => e.type === 'ready');
  const heard = waitForEvent(audio, (e) => e.type === 'level' && e.mic > 0.3);
  audio.start();
  await within(20000, Promise.all([ready, heard]), '"ready" and the tone');
  return audio;
}

test('audio flows, and a new default output is followed without a restart', { skip }, async (t) => {
  const stopTone = playIntoMicrophone();
  t.after(stopTone);
  const audio = await startHearingTheTone();
  t.after(() => audio.stop());
  const restarts = [];
  audio.on('restart', (r) => restarts.push(r));
  const pid = audio.pid;
  // The tone at half scale (RMS 0.35); system audio is silent. This process writes the tone
  // on a timer, which a loaded machine may hold back for a moment: most of each second will do.
  assertTone(await moreAudio(audio, SECOND), 7);
  pactl('set-default-sink', 'headphones');
  assertTone(await moreAudio(audio, SECOND), 7);
  assert.deepStrictEqual(restarts, []);
  assert.strictEqual(audio.pid, pid);
  assert.deepStrictEqual(await audio.stop(), { code: 0, signal: null });
});

test('a restarted sound server ends a run with 75, and the next run records', { skip }, async (t) => {
  let stopTone = playIntoMicrophone();
  t.after(() => stopTone());
  const audio = await startHearingTheTone();
  t.after(() => audio.stop());
  const told = [];
  audio.on('event', (e) => { if (e.type !== 'level') told.push(e); });
  const restarted = new Promise((resolve, reject) => {
    audio.once('restart', resolve);
    audio.once('exit', (how) => reject(new Error(`ended ${JSON.stringify(how)} after ${JSON.stringify(told)}`)));
  });
  stopTone();
  execFileSync('bash', [serverScript, 'stop', serverDir]);
  execFileSync('bash', [serverScript, 'start', serverDir]);
  const restart = await within(20000, restarted, 'restart after the server restarted');
  assert.strictEqual(restart.status, 75);
  assert.strictEqual(restart.reopen.cause, 'device');
  assert.strictEqual(restart.quietReopens, 0);
  // The new run records the new server's microphone, and audio goes on. (How steady the tone
  // is right after the start is not this test's business: what the pipe held before the run
  // began comes as a burst, and the new server's null sinks deliver in blocks of 2 s.)
  stopTone = playIntoMicrophone();
  await within(20000, waitForEvent(audio, (e) => e.type === 'level' && e.mic > 0.3), 'the tone from the new run');
  await within(10000, moreAudio(audio, SECOND), 'a second of audio from the new run');
  assert.deepStrictEqual(await audio.stop(), { code: 0, signal: null });
});

// Whether /proc still shows the process running (a zombie has ended).
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

test('the program ends when the process that hosts the module dies', { skip }, async () => {
  for (const args of [['--mic', 'hda_mic'], ['--watch']]) {
    const host = spawn(process.execPath, [path.join(__dirname, 'host.js'), ...args], {
      env: process.env, stdio: ['ignore', 'pipe', 'inherit'],
    });
    const [line] = await once(host.stdout, 'data');
    const pid = Number(String(line).trim());
    // Long enough to be under way; whether it has started recording does not matter.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.ok(running(pid), `${args}: the program runs`);
    host.kill('SIGKILL');
    await once(host, 'close');
    const killedAt = Date.now();
    while (running(pid) && Date.now() - killedAt < 10000) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.ok(!running(pid), `${args}: still running 10 s after its host died`);
    assert.ok(Date.now() - killedAt < 5000, `${args}: ended ${Date.now() - killedAt} ms after its host died`);
  }
});

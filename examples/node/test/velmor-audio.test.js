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

test('audio flows, and a new default output is followed without a restart', { skip }, async () => {
  const audio = new VelmorAudio({ binary, args: ['--mic', 'sine_mic', '--system'] });
  const restarts = [];
  audio.on('restart', (r) => restarts.push(r));
  const ready = waitForEvent(audio, (e) => e.type === 'ready');
  audio.start();
  const pid = audio.pid;
  await ready;
  // The 440 Hz sine source at full scale; system audio is silent.
  assert.ok(rms(await moreAudio(audio, SECOND)) > 0.3);
  pactl('set-default-sink', 'headphones');
  assert.ok(rms(await moreAudio(audio, SECOND)) > 0.3);
  assert.deepStrictEqual(restarts, []);
  assert.strictEqual(audio.pid, pid);
  assert.deepStrictEqual(await audio.stop(), { code: 0, signal: null });
});

test('a restarted sound server ends a run with 75, and the next run records', { skip }, async () => {
  const audio = new VelmorAudio({ binary, args: ['--mic', 'sine_mic', '--system'] });
  audio.start();
  await waitForEvent(audio, (e) => e.type === 'ready');
  await moreAudio(audio, SECOND / 2);
  const restarted = once(audio, 'restart');
  const readyAgain = new Promise((resolve) => {
    audio.once('restart', () => resolve(waitForEvent(audio, (e) => e.type === 'ready')));
  });
  execFileSync('bash', [serverScript, 'stop', serverDir]);
  execFileSync('bash', [serverScript, 'start', serverDir]);
  const [restart] = await restarted;
  assert.strictEqual(restart.status, 75);
  assert.strictEqual(restart.reopen.cause, 'device');
  assert.strictEqual(restart.quietReopens, 0);
  await readyAgain;
  assert.ok(rms(await moreAudio(audio, SECOND)) > 0.3);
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
  for (const args of [['--mic', 'sine_mic'], ['--watch']]) {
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

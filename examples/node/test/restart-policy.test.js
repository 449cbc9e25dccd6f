'use strict';
// The module's restart policy and its reading of a run's last words, against a scripted
// stand-in for the program: no sound server needed.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { VelmorAudio } = require('../velmor-audio.js');

const reopen = (cause) => ({
  type: 'device', name: 'system audio', source: 'system', via: 'tap', event: 'reopen', cause,
  reason: cause === 'device' ? 'the output device changed' : 'the tap went quiet',
});

// Runs the plan to its end; what the module told, and the quiet counts each start was given.
async function play(plan, options = {}) {
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-fake-')), 'starts');
  const audio = new VelmorAudio({
    binary: process.execPath,
    args: [path.join(__dirname, 'fake-velmor.js')],
    env: { ...process.env, FAKE_PLAN: JSON.stringify(plan), FAKE_LOG: log },
    restartDelayMs: 0,
    ...options,
  });
  const told = { restarts: [], fatal: null, events: [], bytes: [] };
  audio.on('restart', (r) => told.restarts.push(r));
  audio.on('fatal', (e) => { told.fatal = e; });
  audio.on('event', (e) => told.events.push(e));
  audio.audio.on('data', (chunk) => told.bytes.push(chunk));
  audio.start();
  told.exit = (await once(audio, 'exit'))[0];
  told.audio = Buffer.concat(told.bytes);
  told.quietCounts = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map(Number);
  fs.rmSync(path.dirname(log), { recursive: true });
  return told;
}

test('75 and 76 restart it; 76 counts up and 75 starts the count again; a fatal error ends it', async () => {
  const told = await play([
    { events: [reopen('quiet')], status: 76 },
    { events: [reopen('quiet')], status: 76 },
    { events: [reopen('device')], status: 75 },
    { events: [reopen('quiet')], status: 76 },
    { events: [{ type: 'error', message: 'Unsupported capture rate 5: --rate must be between 100 and 768000 Hz' }],
      status: 1 },
  ]);
  assert.deepStrictEqual(told.quietCounts, [0, 1, 2, 0, 1]);
  assert.deepStrictEqual(told.restarts.map((r) => [r.status, r.reopen.cause, r.quietReopens]),
    [[76, 'quiet', 1], [76, 'quiet', 2], [75, 'device', 0], [76, 'quiet', 1]]);
  assert.strictEqual(told.fatal.message, 'Unsupported capture rate 5: --rate must be between 100 and 768000 Hz');
  assert.strictEqual(told.fatal.status, 1);
  assert.deepStrictEqual(told.exit, { code: 1, signal: null });
});

test('a quiet tap after a long healthy run starts a new count', async () => {
  const told = await play([
    { events: [reopen('quiet')], status: 76 },
    { events: [reopen('quiet')], status: 76, runMs: 2500 },
    { events: [reopen('quiet')], status: 76 },
    { status: 0 },
  ], { healthyRunMs: 2000 });
  assert.deepStrictEqual(told.quietCounts, [0, 1, 1, 2]);
  assert.deepStrictEqual(told.exit, { code: 0, signal: null });
});

test('the audio stream goes on across restarts in whole samples', async () => {
  // A run cut in the middle of a sample loses that half, not the alignment of the next run.
  const told = await play([
    { audioBytes: 7, audioByte: 0x11, status: 75 },
    { audioBytes: 4, audioByte: 0x22, status: 0 },
  ]);
  assert.deepStrictEqual(told.audio, Buffer.from([0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22]));
});

test('stop ends it with SIGTERM and no restart follows', async () => {
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-fake-')), 'starts');
  const audio = new VelmorAudio({
    binary: process.execPath,
    args: [path.join(__dirname, 'fake-velmor.js')],
    env: { ...process.env, FAKE_PLAN: JSON.stringify([{ events: [{ type: 'ready' }], status: null }]), FAKE_LOG: log },
  });
  let restarted = false;
  audio.on('restart', () => { restarted = true; });
  audio.start();
  const [ready] = await once(audio, 'event');
  assert.deepStrictEqual(ready, { type: 'ready' });
  const how = await audio.stop();
  assert.deepStrictEqual(how, { code: 0, signal: null });
  assert.strictEqual(restarted, false);
  assert.strictEqual(fs.readFileSync(log, 'utf8'), '0\n');
  fs.rmSync(path.dirname(log), { recursive: true });
});

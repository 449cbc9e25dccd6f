'use strict';
// velmor-audio from a Node or Electron main process: starts the program, gives its PCM as one
// readable stream that goes on across restarts, its events as objects, restarts it when its
// exit status asks for that (75, 76), stops it with SIGTERM and reports a fatal "error".
// Nothing but Node itself; copy it into the application and adapt.
const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { PassThrough } = require('node:stream');

const STATUS_FATAL = 1;
const STATUS_DEVICE_CHANGED = 75; // the sound server went away: start again
const STATUS_TAP_QUIET = 76; // the tap went quiet: start again, counting it

class VelmorAudio extends EventEmitter {
  // binary: the program's path. args: its arguments, e.g. ['--mic', 'default', '--system'].
  // env: its environment (process.env by default). healthyRunMs: a run at least this long
  // before the tap goes quiet starts a new count of quiet restarts. restartDelayMs: the pause
  // before a restart.
  constructor({ binary = 'velmor-audio', args = [], env = process.env, healthyRunMs = 10 * 60 * 1000,
                restartDelayMs = 200 } = {}) {
    super();
    this.binary = binary;
    this.args = [...args];
    this.env = { ...env };
    this.healthyRunMs = healthyRunMs;
    this.restartDelayMs = restartDelayMs;
    // 16-bit little-endian mono PCM at the capture rate, whole samples only, across restarts.
    this.audio = new PassThrough();
    this.quietReopens = 0;
    this.restarts = 0;
    this.child = null;
    this.stopping = false;
    this.ended = false;
    this.timer = null;
  }

  get pid() {
    return this.child ? this.child.pid : undefined;
  }

  start() {
    if (this.child || this.ended) throw new Error('velmor-audio is running or has ended');
    this.stopping = false;
    this.launch();
    return this;
  }

  // SIGTERM, then SIGKILL if it has not ended after `graceMs`. Resolves with how it ended.
  stop(graceMs = 5000) {
    this.stopping = true;
    clearTimeout(this.timer);
    if (!this.child) {
      this.finish({ code: null, signal: null });
      return Promise.resolve({ code: null, signal: null });
    }
    const child = this.child;
    return new Promise((resolve) => {
      const kill = setTimeout(() => child.kill('SIGKILL'), graceMs);
      this.once('exit', (how) => {
        clearTimeout(kill);
        resolve(how);
      });
      child.kill('SIGTERM');
    });
  }

  launch() {
    const env = { ...this.env, VELMOR_TAP_QUIET_REOPENS: String(this.quietReopens) };
    // Standard error is listened to from the start: Node drops what a child wrote there if
    // nobody listened by the time it exits, and the last events ("reopen", a fatal "error")
    // come just before the exit.
    const child = spawn(this.binary, this.args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const run = { child, startedAt: Date.now(), lastError: null, reopen: null, carry: null, exited: false };
    this.child = child;
    this.readAudio(run);
    this.readEvents(run);
    child.on('error', (error) => this.emit('fatal', Object.assign(error, { status: null })));
    // 'close', not 'exit': it comes after both streams ended, so the last events are in.
    child.on('close', (code, signal) => this.closed(run, code, signal));
  }

  readAudio(run) {
    run.child.stdout.on('data', (chunk) => {
      // A run that ends in the middle of a sample must not shift the next run's samples.
      if (run.carry) {
        chunk = Buffer.concat([run.carry, chunk]);
        run.carry = null;
      }
      if (chunk.length % 2) {
        run.carry = chunk.subarray(chunk.length - 1);
        chunk = chunk.subarray(0, chunk.length - 1);
      }
      // A reader that does not keep up pauses the program's output, which then holds the
      // newest 2 s and drops older audio (it says so once); it never stalls the recording.
      // Once the program has exited, what is left is taken regardless: the run is over only
      // when its output has ended ('close'), and the restart must not wait for the reader.
      if (chunk.length && !this.audio.write(chunk) && !run.exited) {
        run.child.stdout.pause();
        this.audio.once('drain', () => run.child.stdout.resume());
      }
    });
    run.child.on('exit', () => {
      run.exited = true;
      run.child.stdout.resume();
    });
  }

  readEvents(run) {
    let pending = '';
    run.child.stderr.setEncoding('utf8');
    run.child.stderr.on('data', (text) => {
      pending += text;
      let newline;
      while ((newline = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        let event;
        try {
          event = JSON.parse(line);
        } catch {
          continue; // only JSON lines are written; anything else is not ours
        }
        if (event.type === 'error') run.lastError = event.message;
        if (event.event === 'reopen') run.reopen = event;
        this.emit('event', event);
      }
    });
  }

  closed(run, code, signal) {
    if (this.child === run.child) this.child = null;
    if (this.stopping) return this.finish({ code, signal });
    if (code === STATUS_DEVICE_CHANGED || code === STATUS_TAP_QUIET) {
      if (code === STATUS_DEVICE_CHANGED) {
        // Another server: the quiet episodes counted for the old one say nothing of it.
        this.quietReopens = 0;
      } else {
        // A tap that was healthy for long went quiet once more: a new episode, not a pattern.
        if (Date.now() - run.startedAt >= this.healthyRunMs) this.quietReopens = 0;
        this.quietReopens += 1;
      }
      this.restarts += 1;
      this.emit('restart', { status: code, reopen: run.reopen, quietReopens: this.quietReopens });
      this.timer = setTimeout(() => {
        if (!this.stopping) this.launch();
      }, this.restartDelayMs);
      return undefined;
    }
    if (code === STATUS_FATAL) {
      const error = new Error(run.lastError || 'velmor-audio failed');
      error.status = code;
      this.emit('fatal', error);
    }
    return this.finish({ code, signal });
  }

  finish(how) {
    if (this.ended) return;
    this.ended = true;
    this.audio.end();
    this.emit('exit', how);
  }
}

module.exports = { VelmorAudio, STATUS_FATAL, STATUS_DEVICE_CHANGED, STATUS_TAP_QUIET };

'use strict';
// A stand-in for velmor-audio that plays one scripted run per start: what it writes, how long
// it runs and its exit status. FAKE_PLAN is a JSON array of runs; FAKE_LOG a file that gets one
// line per start with the VELMOR_TAP_QUIET_REOPENS it was given, which also counts the runs.
const fs = require('node:fs');

const plan = JSON.parse(process.env.FAKE_PLAN);
const log = process.env.FAKE_LOG;
const runIndex = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).length : 0;
fs.appendFileSync(log, `${process.env.VELMOR_TAP_QUIET_REOPENS}\n`);
const run = plan[Math.min(runIndex, plan.length - 1)];

process.on('SIGTERM', () => process.exit(0));
if (run.audioBytes) fs.writeSync(1, Buffer.alloc(run.audioBytes, run.audioByte || 1));
for (const event of run.events || []) fs.writeSync(2, `${JSON.stringify(event)}\n`);
if (run.status === null) {
  setInterval(() => {}, 1000); // runs until stopped
} else {
  setTimeout(() => process.exit(run.status), run.runMs || 0);
}

'use strict';
// A meeting application's main process reduced to the module: it starts velmor-audio with the
// arguments it is given, reads the audio, prints the program's process id, and lives until it
// is killed.
const { VelmorAudio } = require('../velmor-audio.js');

const audio = new VelmorAudio({ binary: process.env.VELMOR_AUDIO_BINARY, args: process.argv.slice(2) });
audio.audio.resume();
audio.start();
process.stdout.write(`${audio.pid}\n`);
setInterval(() => {}, 1000);

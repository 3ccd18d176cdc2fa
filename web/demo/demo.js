// The demo page: one engine that listens to the microphone in both modes, sends in the mode
// chosen, plays through WebAudio and shows what it hears on a live spectrogram.
import { load } from '../lib/index.js';
import { listen, player } from '../lib/browser.js';
import { Spectrogram } from './spectrogram.js';

const $ = (id) => document.getElementById(id);
const status = $('status');
const spectrogram = new Spectrogram($('spectrogram'));

function say(text, isError = false) {
  status.textContent = text;
  status.classList.toggle('error', isError);
}

function clock() {
  return new Date().toLocaleTimeString([], { hour12: false });
}

function addMessage(text, meta, sent = false) {
  const li = document.createElement('li');
  if (sent) li.className = 'sent';
  const body = document.createElement('span');
  body.className = 'text';
  body.textContent = text;
  const details = document.createElement('span');
  details.className = 'meta';
  details.textContent = meta;
  li.append(body, details);
  $('messages').prepend(li);
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');

let qv;
let engine;
let context;
let play;
let microphone = null;

function audio() {
  if (!context) {
    // Large output buffers: a late sound does no harm, a gap in one damages its frame.
    context = new AudioContext({ latencyHint: 'playback' });
    play = player(qv, context);
    spectrogram.start(context);
  }
  if (context.state === 'suspended') context.resume();
  return context;
}

function onMessage(data, info) {
  const level = Number.isFinite(info.level) ? info.level : spectrogram.recentLevel();
  const levelText = Number.isFinite(level) ? `${level.toFixed(1)} dBFS` : 'level unknown';
  addMessage(info.text ?? hex(data), `${info.mode}, ${levelText}, ${clock()}`);
  spectrogram.mark(`${info.mode}: ${info.text ?? `${data.length} bytes`}`);
  say(`Heard a ${info.mode}-mode message.`);
}

function onSound(samples) {
  audio();
  play(samples).then(() => engine.soundPlayed(), (err) => say(`Playing failed: ${err.message}`, true));
}

function onError(code, text) {
  // A message that nobody answers ends its conversation with this error; nothing was lost.
  if (code === 2) say(`No answer came (${text}).`);
  else say(`Engine: ${text} (error ${code})`, true);
}

async function toggleListen() {
  const button = $('listen');
  if (microphone) {
    microphone.stop();
    microphone = null;
    button.textContent = 'Listen';
    button.classList.remove('on');
    spectrogram.listenTo(null);
    say('Stopped listening.');
    return;
  }
  button.disabled = true;
  try {
    microphone = await listen(engine, {
      context: audio(),
      onError: (err) => say(err.message, true),
    });
    spectrogram.listenTo(microphone.source);
    button.textContent = 'Stop';
    button.classList.add('on');
    say(`Listening at ${context.sampleRate} Hz in both modes.`);
  } catch (err) {
    say(err.message, true);
  } finally {
    button.disabled = false;
  }
}

function send() {
  const text = $('send-text').value;
  if (!text) {
    say('Type a message first.', true);
    return;
  }
  const mode = $('mode').value;
  audio();
  try {
    // Each Send opens a conversation of its own, so that any listener hears it as a new message
    // (a reply to a conversation the listener never saw would be dropped). The chosen mode
    // carries it; the receivers go back to hearing both.
    engine.reset();
    engine.setMode(mode);
    engine.send(text);
    addMessage(text, `sent, ${mode}, ${clock()}`, true);
    spectrogram.mark(`sent ${mode}`);
    say(`Sending in ${mode} mode.`);
  } catch (err) {
    say(err.message, true);
  } finally {
    engine.setMode('both');
  }
}

async function main() {
  try {
    qv = await load();
  } catch (err) {
    say(`The engine could not load: ${err.message}`, true);
    return;
  }
  engine = new qv.Engine({ onMessage, onSound, onError });
  engine.setMode('both');
  $('listen').addEventListener('click', toggleListen);
  $('send').addEventListener('click', send);
  $('send-text').addEventListener('keydown', (e) => { if (e.key === 'Enter') send(); });
  document.body.dataset.ready = 'true';
}

main();

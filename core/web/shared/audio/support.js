// Small helpers that every concern of the engine shares.

var MUSIC_VOL_KEY = 'temple_music_vol';
var TTS_VOL_KEY = 'temple_tts_vol';

function isNumber(value) {
  return typeof value === 'number' && isFinite(value);
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

function sleep(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

// The first of the promise and a timer that settles with the fallback; the timer never rejects.
function ttsTimeout(promise, ms, fallback) {
  return new Promise(function (resolve, reject) {
    var timer = setTimeout(function () { resolve(fallback); }, ms);
    Promise.resolve(promise).then(
      function (value) { clearTimeout(timer); resolve(value); },
      function (error) { clearTimeout(timer); reject(error); });
  });
}

// A sound problem never stops the game page, but it leaves a trace in the console.
// Steps that run every few hundred milliseconds (a refused play, a context that will
// not resume) would repeat the same line for ever: each place tells its failure once,
// and again only after it has worked in between.
function failureNote(where) {
  var told = false;
  return {
    fail: function (error) {
      if (told) return;
      told = true;
      console.warn(where + ':', error);
    },
    ok: function () { told = false; },
  };
}

function readStoredVolume(key, fallback) {
  try {
    var text = localStorage.getItem(key);
    if (text === null || String(text).trim() === '') return fallback;
    var value = Number(text);
    return isFinite(value) ? clamp(value, 0, 1) : fallback;
  } catch (_) {
    return fallback;
  }
}

var storeVolumeNote = failureNote('[Âm thanh] không lưu được âm lượng');

function storeVolume(key, value) {
  try { localStorage.setItem(key, String(value)); } catch (error) { storeVolumeNote.fail(error); }
}

function audioContextClass() {
  return window.AudioContext || window.webkitAudioContext || null;
}

function contextCanRoute(AC) {
  return !!AC && typeof AC.prototype.setSinkId === 'function';
}

function clearElementHandlers(element) {
  element.onended = element.onerror = element.ondurationchange = null;
  element.onwaiting = element.onstalled = element.onpause = null;
}

var disconnectNote = failureNote('[Âm thanh] không tháo được nút âm thanh');

function disconnectAll(nodes) {
  for (var i = 0; i < nodes.length; i++) {
    try { nodes[i].disconnect(); } catch (error) { disconnectNote.fail(error); }
  }
}

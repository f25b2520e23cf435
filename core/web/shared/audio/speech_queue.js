// The speech queue: texts of the live events read aloud in priority order (gifts jump
// ahead of comments, simulated chatter never piles up, stale texts are dropped), each
// synthesised by the line from the moment it is queued, while the music is lowered.
// Owns on the engine: ttsQueue, ttsPlaying, ttsNextTimer, overlayTimer, overlayWaitSince;
// reads ttsEnabled, ttsVoice and onTtsStateChange.

var OVERLAY_WAIT_CAP_MS = 6000;

var synthesisNote = failureNote('[TTS] không xin được tệp đọc');

function safeCall(fn, arg) {
  if (typeof fn !== 'function') return;
  try { fn(arg); } catch (error) { console.warn('[TTS] callback', error); }
}

function initSpeechQueueState(engine) {
  engine.ttsQueue = [];
  engine.ttsPlaying = false;
  engine.ttsNextTimer = null;
  engine.overlayTimer = null;
  engine.overlayWaitSince = 0;
}

var SpeechQueue = {
  requestSpeechFile(item) {
    var started = Date.now();
    return fetch('/api/tts', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ text: item.text, voice: item.voice, prio: item.prio }),
    })
      .then(function (response) {
        synthesisNote.ok();
        return response.json();
      })
      .then(function (answer) {
        return answer && answer.ok === true && typeof answer.url === 'string' && answer.url ? answer.url : null;
      })
      .catch(function (error) {
        synthesisNote.fail(error); // the queue passes over a text without a file
        return null;
      })
      .then(function (url) { item.fetchMs = Date.now() - started; return url; });
  },

  // A text that is not queued still gets its callbacks, the end after `endMs`.
  passOver(onStart, onEnd, endMs) {
    safeCall(onStart);
    if (endMs) setTimeout(function () { safeCall(onEnd); }, endMs);
    else safeCall(onEnd);
  },

  dropWaiting(item) {
    var at = this.ttsQueue.indexOf(item);
    if (at >= 0) this.ttsQueue.splice(at, 1);
    this.passOver(item.onStart, item.onEnd, 0);
  },

  enqueueTts(text, options) {
    try {
      options = options || {};
      var onStart = typeof options.onStart === 'function' ? options.onStart : null;
      var onEnd = typeof options.onEnd === 'function' ? options.onEnd : null;
      var said = text == null ? '' : String(text).trim();
      if (!this.ttsEnabled || !said) { this.passOver(onStart, onEnd, 5500); return; }

      var sim = !!options.sim;
      var prio = sim ? 0 : (isNumber(options.prio) ? clamp(options.prio, 1, 2) : 1);
      var queue = this.ttsQueue;
      var self = this;
      var waitingWhere = function (test) { return queue.filter(test); };

      if (sim) {
        // At most one simulated text waits, and none while real ones wait.
        if (queue.some(function (item) { return !item.sim; })) { this.passOver(onStart, onEnd, 3000); return; }
        waitingWhere(function (item) { return item.sim; }).forEach(function (item) { self.dropWaiting(item); });
      } else {
        waitingWhere(function (item) { return item.sim; }).forEach(function (item) { self.dropWaiting(item); });
      }
      // A gift is read right after what sounds now.
      if (prio === 2) waitingWhere(function (item) { return item.prio < 2; }).forEach(function (item) { self.dropWaiting(item); });

      if (queue.length >= 6) {
        var lowest = Math.min.apply(null, queue.map(function (item) { return item.prio; }));
        if (prio < lowest) { this.passOver(onStart, onEnd, 3000); return; }
        this.dropWaiting(queue.filter(function (item) { return item.prio === lowest; })[0]);
      }

      var item = {
        id: 'tts_' + Date.now() + '_' + Math.random().toString(36).slice(2, 6).padEnd(4, '0'),
        text: said,
        voice: String(options.voice || this.ttsVoice || 'maichi').toLowerCase(),
        url: options.url || null,
        onStart: onStart,
        onEnd: onEnd,
        sim: sim,
        prio: prio,
        addedAt: Date.now(),
        fetchPromise: null,
        fetchMs: null,
      };
      // Synthesis starts now, so files are being made while earlier items play.
      if (!item.url) item.fetchPromise = this.requestSpeechFile(item);

      var before = queue.findIndex(function (waiting) { return waiting.prio < item.prio; });
      if (before < 0) queue.push(item);
      else queue.splice(before, 0, item);
      this.processTtsQueue();
    } catch (error) {
      console.warn('[TTS]', error);
    }
  },

  reportTtsState(speaking, text) {
    safeCall(this.onTtsStateChange, { speaking: speaking, synthesizing: false, text: text });
  },

  processTtsQueue() {
    var self = this;
    if (this.ttsPlaying || this.ttsNextTimer || !this.ttsQueue.length) return;
    if (window.__fwOvSpeaking) {
      // The overlay reads aloud in this window; a flag it left set must not block us for ever.
      if (!this.overlayWaitSince) this.overlayWaitSince = Date.now();
      if (Date.now() - this.overlayWaitSince < OVERLAY_WAIT_CAP_MS) {
        if (!this.overlayTimer) {
          this.overlayTimer = setTimeout(function () { self.overlayTimer = null; self.processTtsQueue(); }, 200);
        }
        return;
      }
    }
    this.overlayWaitSince = 0;
    this.ttsPlaying = true;
    window.__fwGameSpeaking = true;
    var item = this.ttsQueue.shift();
    this.handleTtsItem(item).then(function () {
      self.ttsPlaying = false;
      window.__fwGameSpeaking = false;
      if (!self.ttsQueue.length) {
        self.setBgDucking(false);
        self.reportTtsState(false, '');
        return;
      }
      self.ttsNextTimer = setTimeout(function () { self.ttsNextTimer = null; self.processTtsQueue(); }, 200);
    });
  },

  async handleTtsItem(item) {
    var started = false;
    var ended = false;
    var takenAt = Date.now();
    try {
      if (takenAt - item.addedAt > 60000) throw new Error('stale ' + Math.round((takenAt - item.addedAt) / 1000) + 's');
      var url = item.url;
      if (!url && item.fetchPromise) url = await ttsTimeout(item.fetchPromise, 25000, null);
      if (!url) {
        this.diag('tts-skip no-url synth=' + (item.fetchMs == null ? '-' : item.fetchMs) + 'ms "' + item.text.slice(0, 24) + '"');
        started = ended = true;
        this.passOver(item.onStart, item.onEnd, 5500);
        return;
      }
      this.setBgDucking(true);
      this.reportTtsState(true, item.text);
      started = true;
      safeCall(item.onStart);
      await ttsTimeout(this.sinkReady, 10000);
      await this.playWavUrl(url, { text: item.text, fetchMs: item.fetchMs, waitQueueMs: takenAt - item.addedAt });
      ended = true;
      safeCall(item.onEnd);
    } catch (error) {
      this.diag('tts-queue-err ' + (error && error.message));
      console.warn('[TTS]', error);
      if (!started) safeCall(item.onStart);
      if (!ended) safeCall(item.onEnd);
    }
  },
};

// Where this window may sound, and on which output device. Of the places a game is
// shown (the preview window with a device, a stream capture, a phone), only a window
// given a device, a demo page or a page asked for sound is audible, so a capture never
// leaks the game to the machine's speakers. Every play waits for `sinkReady`, so nothing
// is heard on the default device before the chosen one is known.
// Owns on the engine: muted, outName, isApk, sinkId, sinkReady.

var SINK_WAIT_MS = 8000;
var PREVIEW_BUTTON = '"Mở lại cửa sổ xem trước"';
var CABLE_RE = /cable|vb-?audio/i;
var SIXTEEN_CH_RE = /16 ?ch/i;

// A sound that stays on the default device is a warning, not an error of the page.
var elementSinkNote = failureNote('[Âm thanh] Không chuyển được phần tử phát sang thiết bị đã chọn');
var contextSinkNote = failureNote('[Âm thanh] Không chuyển được bộ âm thanh sang thiết bị đã chọn');

// Media elements and audio contexts are routed alike, waiting at most 2 s; one that
// cannot be routed stays on the default device.
async function routeToSink(target, sinkId, note) {
  try {
    if (!sinkId || !target || typeof target.setSinkId !== 'function') return;
    if (target.sinkId === sinkId) return;
    await ttsTimeout(target.setSinkId(sinkId).catch(note.fail), 2000);
  } catch (error) {
    note.fail(error);
  }
}

// Without the microphone permission the browser hides the devices' names.
function labelsRefused(error) {
  console.warn('[Âm thanh] Không đọc được tên thiết bị:', error);
}

// Read once from the page address; the search for the device starts at once.
function placeWindow(engine, query) {
  var out = (query.get('out') || '').trim();
  engine.muted = query.get('mute') === '1' || (!out && !query.has('demo') && query.get('sound') !== '1');
  engine.outName = out.toLowerCase();
  engine.isApk = query.get('apk') === '1' || /; wv\)/i.test(navigator.userAgent || '');
  engine.sinkId = '';
  if (engine.muted) engine.bgAudio.muted = true;
  if (engine.outName && !engine.muted) {
    engine.sinkReady = ttsTimeout(engine.resolveOutputDevice().catch(function (error) {
      console.warn('[Âm thanh] Không chọn được thiết bị:', error);
    }), SINK_WAIT_MS);
  } else {
    engine.sinkReady = Promise.resolve();
  }
}

var OutputRouting = {
  async listOutputs() {
    var devices = await navigator.mediaDevices.enumerateDevices();
    return devices.filter(function (d) { return d.kind === 'audiooutput'; });
  },

  async resolveOutputDevice() {
    var wanted = this.outName;
    try {
      if (!navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) throw new Error('no device list');
      var devices = await this.listOutputs();
      if (!devices.some(function (d) { return d.label; })) {
        // Labels stay hidden until the page may use the microphone.
        try {
          var asked = navigator.mediaDevices.getUserMedia({ audio: true }).then(
            function (stream) { stream.getTracks().forEach(function (track) { track.stop(); }); },
            labelsRefused);
          await ttsTimeout(asked, 3000);
        } catch (error) {
          labelsRefused(error);
        }
        devices = await this.listOutputs();
      }
      var wantsCable = CABLE_RE.test(wanted);
      var matching = function (list) {
        return list.filter(function (d) {
          var label = (d.label || '').toLowerCase();
          if (d.deviceId === 'default' || d.deviceId === 'communications') return false;
          if (label.indexOf(wanted) < 0) return false;
          return wantsCable || !CABLE_RE.test(label);
        });
      };
      var found = matching(devices);
      for (var attempt = 0; attempt < 4 && !found.length; attempt++) {
        await sleep(1500);
        devices = await this.listOutputs();
        found = matching(devices);
      }
      var chosen = found.filter(function (d) { return !SIXTEEN_CH_RE.test(d.label || ''); })[0] || found[0];
      if (!chosen) {
        console.warn('[Âm thanh] Không thấy thiết bị "' + wanted + '". Thiết bị có:',
          devices.map(function (d) { return d.label; }).join(', '));
        if (wantsCable) {
          this.showAudioWarning('Không tìm thấy VB-Cable — tiếng game đang ra LOA MÁY. Kiểm tra VB-Cable rồi bấm ' + PREVIEW_BUTTON);
        } else if (wanted.indexOf('realtek') < 0) {
          this.showAudioWarning('Không tìm thấy thiết bị đã chọn — tiếng game đang ra LOA MÁY. Kiểm tra thiết bị rồi bấm ' + PREVIEW_BUTTON);
        }
        return '';
      }
      this.sinkId = chosen.deviceId;
      console.log('[Âm thanh] Phát ra:', chosen.label);
      await this.applySink(this.bgAudio);
      if (this.ctx) await this.routeContext(this.ctx);
      if (wantsCable && typeof this.bgAudio.sinkId === 'string' && this.bgAudio.sinkId !== this.sinkId) {
        this.showAudioWarning('Chrome không cho chuyển tiếng sang VB-Cable — tiếng đang ra LOA MÁY.');
      }
      return this.sinkId;
    } catch (error) {
      console.warn('[Âm thanh] Không chọn được thiết bị:', error);
      return '';
    }
  },

  async applySink(element) {
    await routeToSink(element, this.sinkId, elementSinkNote);
  },

  async routeContext(ctx) {
    await routeToSink(ctx, this.sinkId, contextSinkNote);
  },

  showAudioWarning(text) {
    try {
      var bar = document.createElement('div');
      bar.className = 'fw-audio-warning';
      bar.textContent = '⚠ ' + text;
      bar.style.cssText = 'position:fixed;left:8px;right:8px;bottom:8px;z-index:2147483647;' +
        'background:#b00020;color:#fff;font-weight:bold;font-size:14px;font-family:sans-serif;' +
        'padding:10px 14px;border-radius:8px;box-shadow:0 2px 8px rgba(0,0,0,.4)';
      (document.body || document.documentElement).appendChild(bar);
      setTimeout(function () { bar.remove(); }, 20000);
    } catch (error) {
      console.warn('[Âm thanh] ' + text, error); // the page has no place for the bar yet
    }
  },
};

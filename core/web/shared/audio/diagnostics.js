// Diagnostics: a short timed record of what the sound did, kept in the page for the
// desktop program and a remote look (window.__fwAudioDiag, shared by every engine of
// the page), and on Android web views a probe of visibility and frame gaps.
// Owns on the engine: diagProbeOn; the probe reads ttsPlaying and ctx and keeps speechMaxGap.

var DIAG_LINES = 200;

var diagNote = failureNote('[FW-AUDIO] không ghi được dòng chẩn đoán');
var probeNote = failureNote('[FW-AUDIO] không bật được đo giật hình');

function clockText(date) {
  var pad = function (n) { return (n < 10 ? '0' : '') + n; };
  return pad(date.getHours()) + ':' + pad(date.getMinutes()) + ':' + pad(date.getSeconds());
}

var Diagnostics = {
  diag(text) {
    try {
      var list = window.__fwAudioDiag;
      if (!Array.isArray(list)) list = window.__fwAudioDiag = [];
      list.push(clockText(new Date()) + ' ' + text);
      while (list.length > DIAG_LINES) list.shift();
      if (this.isApk) console.log('[FW-AUDIO] ' + text);
    } catch (error) { diagNote.fail(error); }
  },

  startDiagProbe() {
    if (this.diagProbeOn) return;
    this.diagProbeOn = true;
    var self = this;
    try {
      document.addEventListener('visibilitychange', function () {
        self.diag('vis=' + document.visibilityState + ' tts=' + self.ttsPlaying +
          ' ac=' + (self.ctx ? self.ctx.state : 'none'));
      });
      var last = 0;
      var loggedAt = 0;
      var frame = function (now) {
        if (last) {
          var gap = now - last;
          if (self.ttsPlaying && gap > self.speechMaxGap) self.speechMaxGap = gap;
          if (((self.ttsPlaying && gap >= 120) || gap >= 350) && now - loggedAt >= 1500) {
            loggedAt = now;
            self.diag('jank gap=' + Math.round(gap) + 'ms tts=' + self.ttsPlaying);
          }
        }
        last = now;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    } catch (error) { probeNote.fail(error); }
  },
};

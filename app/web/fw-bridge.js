// The page's one way to native code: every method of window.fw is a call of the
// command "ipc" with its channel name and its arguments.
(function () {
  'use strict';
  var shell = window.__FW_SHELL__;

  var channels = [
    ['rpc', 'rpc'], ['coreStatus', 'core:status'], ['coreRestart', 'core:restart'], ['coreStop', 'core:stop'],
    ['gameStatus', 'game:status'], ['gameOpen', 'game:open'], ['gameClose', 'game:close'],
    ['gameReload', 'game:reload'], ['gameFocus', 'game:focus'], ['chromeRefresh', 'chrome:refresh'],
    ['readLog', 'log:read'], ['openFolder', 'folder:open'], ['openAdmin', 'admin:open'], ['copy', 'clip:write'],
    ['setTheme', 'theme:set'], ['info', 'app:info'], ['thumbs', 'games:thumbs'], ['confirm', 'confirm'],
    ['frameGet', 'frame:get'], ['frameSet', 'frame:set'], ['previewLine', 'preview:line'],
    ['liveShow', 'live:show'], ['ttwvStatus', 'ttwv:status'], ['ttwvShow', 'ttwv:show'],
    ['ttwvBlockVideo', 'ttwv:blockVideo'], ['assistGet', 'assist:get'], ['assistSet', 'assist:set'],
    ['assistReset', 'assist:reset'], ['assistSkip', 'assist:skip'], ['assistClear', 'assist:clear'],
    ['assistCsv', 'assist:csv'], ['assistNewLive', 'assist:newlive'], ['assistTest', 'assist:test'],
    ['ttsStatus', 'tts:status'], ['ttsInstall', 'tts:install'], ['ttsStart', 'tts:start'],
    ['cableInstall', 'cable:install'], ['omniInstall', 'tts:omniInstall'], ['omniStart', 'tts:omniStart'],
    ['omniClone', 'tts:omniClone'], ['omniDelete', 'tts:omniDelete'], ['vnClone', 'tts:vnClone'],
    ['vnDelete', 'tts:vnDelete'], ['helpExport', 'help:export'], ['updCheck', 'upd:check'],
    ['updCached', 'upd:cached'], ['openExt', 'ext:open'], ['updInstall', 'upd:install'],
  ];

  function call(ch, args) {
    // undefined travels as null: the array goes out as JSON.
    return shell.invoke('ipc', { ch: ch, args: Array.prototype.slice.call(args) }).then(null, function (reason) {
      var text = reason === undefined || reason === null ? '' : String(reason);
      throw new Error(text === '' ? 'lỗi' : text);
    });
  }

  function hook(event) {
    return function (callback) {
      return shell.listen(event, function (e) { callback(e.payload); });
    };
  }

  var fw = {};
  channels.forEach(function (row) {
    fw[row[0]] = function () { return call(row[1], arguments); };
  });
  fw.onUpd = hook('upd:found');
  fw.onUpdProgress = hook('upd:progress');
  fw.onUpdDone = hook('upd:done');
  window.fw = fw;

  // Outside links go to the system browser; local ones (the core's pages) stay.
  document.addEventListener('click', function (event) {
    var anchor;
    try { anchor = event.target && event.target.closest && event.target.closest('a[href^="http"]'); } catch (e) { return; }
    if (!anchor) return;
    var address = anchor.href;
    if (/^https?:\/\/(127\.0\.0\.1|localhost)[:/]/i.test(address)) return;
    event.preventDefault();
    fw.openExt(address);
  }, true);
})();

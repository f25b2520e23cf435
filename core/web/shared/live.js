/* LiveClient: how a game page talks to its line. Load it with a plain script tag. */
(function () {
  'use strict';

  var ws = null;
  var opts = {};
  var nextId = 1;
  // id -> { resolve, reject, socket }: calls sent over a socket and not answered yet.
  var waiting = new Map();
  var reconnectTimer = null;

  var RECONNECT_MS = 800;
  var CLOSED_TEXT = 'Mất kết nối với core trước khi có trả lời';

  function warn(error) {
    // A page may have replaced the console; the client carries on without it.
    if (typeof console !== 'undefined' && typeof console.warn === 'function') console.warn('[LiveClient]', error);
  }

  function socketAddress() {
    return (location.protocol === 'https:' ? 'wss' : 'ws') + '://' + location.host + '/ws';
  }

  function replyError(error) {
    return new Error((error && error.message) || 'lỗi');
  }

  // A call left waiting on a socket that has closed would never hear its reply.
  function rejectCallsOf(socket) {
    waiting.forEach(function (call, id) {
      if (call.socket !== socket) return;
      waiting.delete(id);
      call.reject(new Error(CLOSED_TEXT));
    });
  }

  function call(handler) {
    if (typeof handler === 'function') handler.apply(null, Array.prototype.slice.call(arguments, 1));
  }

  function speechOf(event) {
    return Array.isArray(event.parts) && event.parts.length ? event.parts.join(' ') : event.ttsText;
  }

  function effectOf(event) {
    var sfx = opts.sfx;
    if (!sfx || !Object.prototype.hasOwnProperty.call(sfx, event.type)) return null;
    var name = sfx[event.type];
    return typeof name === 'function' ? name(event) : name;
  }

  function onMusic(audio, music) {
    if (audio && typeof audio.onWsMusic === 'function') audio.onWsMusic(music);
  }

  function dispatch(method, params) {
    var audio = opts.audio;
    switch (method) {
      case 'live.viewer':
        if (audio && typeof params.welcome === 'string' && params.welcome) audio.enqueueTts(params.welcome, { prio: 1 });
        call(opts.onViewer, params);
        break;
      case 'live.event': {
        if (params.state) {
          onMusic(audio, params.state.music);
          call(opts.onState, params.state);
        }
        var event = params.event || {};
        // A castPart piece is read as part of its whole sentence, never alone.
        if (audio && event.ttsText && event.type !== 'castPart') {
          audio.enqueueTts(speechOf(event), { voice: event.ttsVoice, sim: !!event.sim, prio: event.coins ? 2 : 1 });
        }
        if (audio && typeof audio.playSfx === 'function' && opts.sfx && !event.sim) {
          var name = effectOf(event);
          if (name) audio.playSfx(name);
        }
        call(opts.onEvent, event, params.state);
        break;
      }
      case 'live.state':
        onMusic(audio, params.music);
        call(opts.onState, params);
        break;
      case 'live.viewerCount':
        call(opts.onViewerCount, params.viewerCount);
        break;
      case 'tts.play':
        if (audio && params.url) audio.enqueueTts(params.text == null ? '' : params.text, { voice: params.voice, url: params.url });
        break;
      case 'live.reload':
        location.reload();
        break;
      default:
        break;
    }
  }

  function handleMessage(data) {
    var message;
    try { message = JSON.parse(data); } catch (_) { return; }
    try {
      if (message && message.id && waiting.has(message.id)) {
        var pending = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) pending.reject(replyError(message.error));
        else pending.resolve(message.result);
        return;
      }
      if (!message || typeof message !== 'object') return;
      dispatch(message.method, message.params == null ? {} : message.params);
    } catch (error) {
      warn(error);
    }
  }

  function open() {
    reconnectTimer = null;
    var socket = new WebSocket(socketAddress());
    ws = socket;
    socket.onopen = function () {
      if (socket !== ws) return;
      try { call(opts.onOpen); } catch (error) { warn(error); }
    };
    socket.onmessage = function (message) {
      if (socket === ws) handleMessage(message.data);
    };
    socket.onclose = function () {
      rejectCallsOf(socket);
      if (socket !== ws) return;
      reconnectTimer = setTimeout(open, RECONNECT_MS);
    };
  }

  // A second connect replaces the first socket, so no notification is handled twice.
  function dropSocket() {
    if (reconnectTimer) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    var old = ws;
    ws = null;
    if (!old) return;
    rejectCallsOf(old);
    old.close(); // without a code or reason, close() never throws, even while closing
  }

  function connect(options) {
    dropSocket();
    opts = options || {};
    open();
  }

  function overHttp(body) {
    return fetch('/rpc', { method: 'POST', headers: { 'content-type': 'application/json' }, body: body })
      .then(function (response) {
        return response.text().then(function (text) {
          var reply;
          // A refusal in front of the dispatcher (403, 413) has no JSON body: its status says why.
          try { reply = JSON.parse(text); } catch (_) { throw new Error(response.statusText || ('HTTP ' + response.status)); }
          if (reply && reply.error) throw replyError(reply.error);
          return reply == null ? null : reply.result;
        });
      });
  }

  function rpc(method, params) {
    var id = nextId++;
    var body = JSON.stringify({ jsonrpc: '2.0', id: id, method: method, params: params === undefined ? {} : params });
    var socket = ws;
    if (!socket || socket.readyState !== WebSocket.OPEN) return overHttp(body);
    return new Promise(function (resolve, reject) {
      waiting.set(id, { resolve: resolve, reject: reject, socket: socket });
      try {
        socket.send(body);
      } catch (_) {
        waiting.delete(id);
        overHttp(body).then(resolve, reject);
      }
    });
  }

  // Android app, full-screen frame: stretch the fixed 1080x1920 stage over a tall screen.
  var query = new URLSearchParams(location.search);
  var frame = query.get('frame');
  if (query.get('apk') === '1' && (frame === null || frame === 'full')) {
    var fitStyle = null;
    var fit = function () {
      try {
        var root = document.documentElement;
        if ((root && root.dataset.fwFull === 'native') || innerWidth >= innerHeight) {
          if (fitStyle) fitStyle.textContent = '';
          return;
        }
        var stage = document.getElementById('stage');
        if (!stage || stage.offsetWidth !== 1080 || stage.offsetHeight !== 1920) return;
        if (!fitStyle) {
          fitStyle = document.createElement('style');
          document.head.appendChild(fitStyle);
        }
        var sx = (innerWidth / 1080).toFixed(5);
        var sy = (innerHeight / 1920).toFixed(5);
        fitStyle.textContent = '#stage{left:0!important;top:0!important;transform-origin:0 0!important;' +
          'transform:scale(' + sx + ',' + sy + ')!important}';
      } catch (error) {
        warn(error);
      }
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fit);
    else fit();
    addEventListener('resize', fit);
    setTimeout(fit, 200);
  }

  window.LiveClient = { connect: connect, rpc: rpc };
})();

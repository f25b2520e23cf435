// Fan board renderer: turns a board model into markup for the style sheet.
// Names, labels and picture addresses are viewer input, so they only ever
// reach the page as text nodes and attribute values, never as markup.
(function () {
  'use strict';
  var PALETTE = ['#2ec27e', '#33b5e5', '#3b7ddd', '#9b5de5', '#f15bb5', '#f59f0b', '#12b886', '#e8590c', '#7048e8', '#e64980'];
  var SPEED = { slow: 40, normal: 26, fast: 16, vfast: 10 };
  var EMPTY = 'Bình luận, thả tim, tặng quà để lên bảng!';
  var SVG = 'http://www.w3.org/2000/svg';
  var SAMPLE = [
    { key: 'a', name: 'Minh Anh', score: 12800 },
    { key: 'b', name: 'Thu Hà', score: 6919 },
    { key: 'c', name: 'Quốc Bảo', score: 4741 },
    { key: 'd', name: 'Ngọc Trâm', score: 3606 },
    { key: 'e', name: 'Đức Huy', score: 2909 }
  ];

  function text(v) { return v === null || v === undefined ? '' : String(v); }

  function el(tag, cls, content) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  function fmtK(v) {
    var n = Math.round(Number(v));
    if (!isFinite(n)) n = 0;
    var f = function (x) { return x.toLocaleString('vi-VN', { maximumFractionDigits: 1 }); };
    if (n >= 1e6) return f(n / 1e6) + 'M';
    if (n >= 1e4) return f(n / 1e3) + 'K';
    return n.toLocaleString('vi-VN');
  }

  function colour(row) {
    var seed = text(row.key) || text(row.name);
    var h = 7;
    for (var ch of seed) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
    return PALETTE[h % 10];
  }

  function initial(name) {
    var t = text(name).trim() || '?';
    return t.charAt(0).toUpperCase() || '?';
  }

  function crown() {
    var span = el('span', 'crown');
    var svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 16');
    var path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', 'M2 14 L1 3 L7 8 L12 1 L17 8 L23 3 L22 14 Z');
    svg.appendChild(path);
    span.appendChild(svg);
    return span;
  }

  function avatar(row, show, extra) {
    if (!show) return null;
    var span = el('span', 'av' + (extra ? ' ' + extra : ''));
    span.style.setProperty('--c', colour(row));
    span.appendChild(el('b', '', initial(row.name)));
    if (row.avatar) {
      var img = document.createElement('img');
      img.referrerPolicy = 'no-referrer';
      img.src = text(row.avatar);
      span.appendChild(img);
    }
    return span;
  }

  function score(model, row) {
    if (!model.score) return null;
    var span = el('span', 'sc');
    span.appendChild(el('i', '', '★'));
    span.appendChild(document.createTextNode(fmtK(row.score)));
    return span;
  }

  function add(parent) {
    for (var i = 1; i < arguments.length; i++) if (arguments[i]) parent.appendChild(arguments[i]);
    return parent;
  }

  function avatarHolder(row, i, model) {
    var holder = el('span', 'avw');
    if (i === 1 && model.avatar) holder.appendChild(crown());
    add(holder, avatar(row, model.avatar));
    return holder;
  }

  function heading(model, style) {
    var hd = el('div', 'hd');
    var tt = el('span', 'tt');
    if (style === 'gold' || style === 'lacquer') tt.appendChild(el('i', 'tc', '♛'));
    tt.appendChild(document.createTextNode(text(model.title) || 'TOP FAN'));
    hd.appendChild(tt);
    if (text(model.label)) hd.appendChild(el('span', 'pill', text(model.label)));
    return hd;
  }

  function row(model, r, i) {
    return add(el('div', 'r r' + i), el('span', 'n', String(i)), avatarHolder(r, i, model),
      el('span', 'nm', text(r.name)), score(model, r));
  }

  function podium(model, rows) {
    var box = el('div', 'podium');
    [2, 1, 3].forEach(function (place) {
      var r = rows[place - 1];
      var pd = el('div', 'pd p' + place + (r ? '' : ' ghost'));
      if (r) {
        var holder = el('span', 'avw');
        if (place === 1) holder.appendChild(crown());
        add(holder, avatar(r, true, 'big'), el('em', '', String(place)));
        add(pd, holder, el('span', 'nm', text(r.name)), score(model, r));
      }
      pd.appendChild(el('span', 'step', String(place)));
      box.appendChild(pd);
    });
    var out = [box];
    if (rows.length > 3) {
      var rest = el('div', 'rows rest');
      rows.slice(3).forEach(function (r, k) {
        var i = k + 4;
        add(rest, add(el('div', 'r r' + i), el('span', 'n', String(i)), add(el('span', 'avw'), avatar(r, model.avatar)),
          el('span', 'nm', text(r.name)), score(model, r)));
      });
      out.push(rest);
    }
    return out;
  }

  function tags(model, rows) {
    if (!rows.length) return [el('span', 'tag empty', EMPTY)];
    return rows.map(function (r, k) {
      var i = k + 1;
      return add(el('span', 'tag t' + i), el('span', 'n', String(i)), avatarHolder(r, i, model),
        el('span', 'nm', text(r.name)), score(model, r));
    });
  }

  function strip(model, lane) {
    var box = el('div', 'strip');
    box.appendChild(el('span', 'lead', text(model.title) || 'TOP FAN'));
    box.appendChild(add(el('div', 'lane'), lane));
    return box;
  }

  function render(target, model) {
    model = model || {};
    var mode = model.mode || 'board';
    var style = model.style || 'gold';
    var rows = Array.isArray(model.rows) ? model.rows : [];
    target.className = 'fb fb-' + mode + ' st-' + style;
    target.textContent = '';
    if (mode === 'board') {
      var card = el('div', 'card');
      if (style === 'kitty') add(card, el('i', 'ear l'), el('i', 'ear r'));
      card.appendChild(heading(model, style));
      if (style === 'podium') podium(model, rows).forEach(function (n) { card.appendChild(n); });
      else if (!rows.length) card.appendChild(el('div', 'empty', EMPTY));
      else {
        var list = el('div', 'rows');
        rows.forEach(function (r, k) { list.appendChild(row(model, r, k + 1)); });
        card.appendChild(list);
      }
      target.appendChild(card);
    } else if (mode === 'ticker') {
      var run = el('div', 'run');
      var seconds = SPEED[model.speed || 'normal'] * Math.max(1, rows.length / 5);
      run.style.setProperty('animation-duration', seconds + 's');
      tags(model, rows).concat(tags(model, rows)).forEach(function (n) { run.appendChild(n); });
      target.appendChild(strip(model, run));
    } else {
      var still = el('div', 'still');
      tags(model, rows).forEach(function (n) { still.appendChild(n); });
      target.appendChild(strip(model, still));
    }
    target.querySelectorAll('img').forEach(function (img) {
      img.addEventListener('error', function () { img.remove(); });
    });
  }

  window.FanBoard = { render: render, fmtK: fmtK, SAMPLE: SAMPLE };
})();

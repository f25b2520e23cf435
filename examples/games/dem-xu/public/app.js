// Renders the line's state: the room's total against the goal and the best givers.
(function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };

  function render(state) {
    if (!state) return;
    var coins = Number(state.coins) || 0;
    var goal = Number(state.goal) || 0;
    $('coins').textContent = coins;
    $('goal').textContent = goal;
    $('fill').style.width = (goal > 0 ? Math.min(100, (coins * 100) / goal) : 0) + '%';
    $('reached').hidden = !state.reached;
    var cfg = state.cfg || {};
    if (cfg.theme) document.body.dataset.theme = cfg.theme;
    var list = $('gifts');
    list.replaceChildren.apply(list, (state.board || []).slice(0, 5).map(function (entry) {
      var row = document.createElement('li');
      var name = document.createElement('span');
      var score = document.createElement('b');
      name.textContent = entry.name;
      score.textContent = entry.score + ' xu';
      row.append(name, score);
      return row;
    }));
    $('status').textContent = '';
  }

  // The game has no music of its own; the line's shared music store still plays.
  var audio = window.TempleAudioEngine ? new window.TempleAudioEngine({ bgMusic: null }) : null;
  window.LiveClient.connect({
    audio: audio,
    onState: render,
    onEvent: function (event, state) { render(state); },
  });
})();

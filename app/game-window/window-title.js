// The window keeps the program's title whatever the page calls itself, so a
// capture source that picks the window by its title keeps finding it.
(function () {
  'use strict';
  if (window.top !== window) return;
  var TITLE = '__TITLE__';
  function hold() { if (document.title !== TITLE) document.title = TITLE; }
  new MutationObserver(hold).observe(document, { subtree: true, childList: true, characterData: true });
  hold();
})();

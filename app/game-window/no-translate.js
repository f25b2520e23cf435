// The browser offers to translate a page in another language than its own, in a
// bubble over the game that would go out in the stream; a page marked as not to
// be translated gets no offer, whatever its language.
(function () {
  'use strict';
  function markRoot() {
    var root = document.documentElement;
    if (!root) return false;
    if (root.getAttribute('translate') !== 'no') root.setAttribute('translate', 'no');
    return true;
  }
  function markHead() {
    markRoot();
    if (!document.head || document.querySelector('meta[name="google"][content="notranslate"]')) return;
    var meta = document.createElement('meta');
    meta.name = 'google';
    meta.content = 'notranslate';
    document.head.appendChild(meta);
  }
  // The script runs before the document has its root element; the mark goes on as soon as it has.
  if (!markRoot()) {
    var watch = new MutationObserver(function () { if (markRoot()) watch.disconnect(); });
    watch.observe(document, { childList: true });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', markHead, { once: true });
  else markHead();
})();

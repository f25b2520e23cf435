// Puts the stored light or dark look on the page before its first paint.
(function () {
  try {
    var stored = localStorage.getItem('fw-theme');
    if (stored === 'light' || stored === 'dark') document.documentElement.dataset.theme = stored;
  } catch (e) {
    // Storage unavailable: the page follows the system until app:info answers.
    console.warn('[Giao diện] không đọc được giao diện sáng/tối đã lưu:', e);
  }
})();

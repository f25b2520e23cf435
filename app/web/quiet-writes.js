// The pages are drawn again from every poll, once a second, and most of what
// they write is what is already there. WebKit lays out and paints again for a
// text or attribute written unchanged, and under software drawing that kept the
// web process at a third of a core while nothing on the screen moved. Writes
// that would change nothing are dropped here, before any page script runs, so
// the page stays still at rest.
(function () {
  function quiet(proto, name, same) {
    var property = Object.getOwnPropertyDescriptor(proto, name);
    if (!property || !property.get || !property.set) return;
    Object.defineProperty(proto, name, {
      configurable: true,
      enumerable: property.enumerable,
      get: property.get,
      set: function (value) {
        if (!same(this, property.get.call(this), value)) property.set.call(this, value);
      },
    });
  }
  function sameText(node, now, value) {
    var text = value === null || value === undefined ? '' : String(value);
    // Only a lone text child counts: replacing other children is a change even when their text is equal.
    if (!node.firstChild) return text === '';
    return node.childNodes.length === 1 && node.firstChild.nodeType === Node.TEXT_NODE && node.firstChild.data === text;
  }
  function sameString(node, now, value) { return now === String(value); }
  // Markup counts as unchanged when it reads back as the page holds it; markup
  // written in another form (quotes as entities, say) is simply written again.
  function sameMarkup(node, now, value) { return now === String(value); }
  function sameFlag(node, now, value) { return now === !!value; }
  quiet(Node.prototype, 'textContent', sameText);
  quiet(Element.prototype, 'innerHTML', sameMarkup);
  quiet(Element.prototype, 'className', sameString);
  quiet(HTMLElement.prototype, 'title', sameString);
  quiet(HTMLElement.prototype, 'hidden', sameFlag);
  [HTMLButtonElement, HTMLInputElement, HTMLSelectElement, HTMLTextAreaElement].forEach(function (type) {
    quiet(type.prototype, 'disabled', sameFlag);
  });
})();

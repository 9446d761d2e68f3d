// The editable print page: sections moved up and down, hidden from print, retouched in place; the order
// and the hidden sections are saved for the next print.
(function () {
  'use strict';
  var article = document.querySelector('[data-save-url]');
  var list = document.querySelector('[data-sections]');
  if (!article || !list) return;
  var status = document.querySelector('[data-layout-status]');
  var meta = document.querySelector('meta[name="csrf-token"]');

  function sections() { return Array.prototype.slice.call(list.querySelectorAll('[data-section-id]')); }

  list.addEventListener('click', function (event) {
    var button = event.target.closest('[data-move]');
    if (!button) return;
    var item = button.closest('[data-section-id]');
    if (button.getAttribute('data-move') === 'up' && item.previousElementSibling) {
      list.insertBefore(item, item.previousElementSibling);
    } else if (button.getAttribute('data-move') === 'down' && item.nextElementSibling) {
      list.insertBefore(item.nextElementSibling, item);
    }
  });

  list.addEventListener('change', function (event) {
    if (!event.target.matches('[data-hide]')) return;
    event.target.closest('[data-section-id]').classList.toggle('is-hidden', event.target.checked);
  });

  function show(text, ok) {
    if (!status) return;
    status.textContent = text;
    status.className = 'layout-status ' + (ok ? 'is-ok' : 'is-error');
  }

  var save = document.querySelector('[data-save-layout]');
  if (save) save.addEventListener('click', function () {
    var order = sections().map(function (s) { return s.getAttribute('data-section-id'); });
    var hidden = sections().filter(function (s) { return s.classList.contains('is-hidden'); })
      .map(function (s) { return s.getAttribute('data-section-id'); });
    fetch(article.getAttribute('data-save-url'), {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json',
                 'X-CSRFToken': meta ? meta.getAttribute('content') : '' },
      body: JSON.stringify({ sections_order: order, hidden_sections: hidden })
    }).then(function (res) {
      return res.json().then(function (data) { return { ok: res.ok, data: data }; });
    }).then(function (r) {
      show(r.ok ? r.data.message : (r.data.error || 'Erreur lors de la sauvegarde'), r.ok);
    }).catch(function () { show('Erreur lors de la sauvegarde', false); });
  });

  var print = document.querySelector('[data-print]');
  if (print) print.addEventListener('click', function () { window.print(); });
})();

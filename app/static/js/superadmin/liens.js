// The custom links list: rows dragged into a new order, which is posted at once (the ids in their new
// order); the order column shows the stored positions, and a refused order puts the page back.
(function () {
  'use strict';
  var body = document.getElementById('liens-body');
  if (!body || !window.Sortable) return;
  var csrf = (document.querySelector('meta[name="csrf-token"]') || {}).content || '';

  function say(message, category) {
    var box = document.getElementById('liens-status');
    box.textContent = '';
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    box.appendChild(div);
  }

  window.Sortable.create(body, {
    handle: '.drag-handle',
    animation: 150,
    onEnd: function () {
      var rows = Array.prototype.slice.call(body.querySelectorAll('tr[data-id]'));
      var ids = rows.map(function (tr) { return Number(tr.dataset.id); });
      fetch(body.dataset.reorder, {method: 'POST', credentials: 'same-origin',
                                   headers: {'Accept': 'application/json', 'Content-Type': 'application/json', 'X-CSRFToken': csrf},
                                   body: JSON.stringify({ordre: ids})})
        .then(function (res) { return res.json(); })
        .then(function (data) {
          if (!data.success) throw new Error(data.message);
          rows.forEach(function (tr, i) { tr.querySelector('.lien-ordre').textContent = String(i); });
          say(data.message, 'success');
        })
        .catch(function (e) {
          say((e && e.message) || 'Ordre non enregistré', 'error');
          window.setTimeout(function () { window.location.reload(); }, 1500);
        });
    }
  });
})();

// The column list: drag a row to change the board's order (posted at once; on a refusal the rows go
// back), and deletion asked for in JSON so that a refusal (a column holding tasks) is shown here.
(function () {
  'use strict';
  var list = document.getElementById('colonnes-list');
  if (!list) return;
  var csrf = (document.querySelector('meta[name="csrf-token"]') || {}).content || '';
  var status = QnJson.statusBox('tache-status');

  function post(path, body) {
    return fetch(path, {
      method: 'POST', credentials: 'same-origin',
      headers: {'Accept': 'application/json', 'Content-Type': 'application/json', 'X-CSRFToken': csrf},
      body: JSON.stringify(body || {})
    }).then(function (res) {
      return res.json().catch(function () { return {success: false, message: 'Réponse invalide du serveur'}; });
    }).catch(function () { return {success: false, message: 'Connexion impossible'}; });
  }

  function rows() { return Array.prototype.slice.call(list.querySelectorAll('tr[data-colonne-id]')); }

  var before = null;
  new Sortable(list, {
    animation: 150, forceFallback: true, handle: '.drag-handle', draggable: 'tr[data-colonne-id]',
    onStart: function () { before = rows(); },
    onEnd: function (evt) {
      if (evt.oldIndex === evt.newIndex) return;
      var orders = rows().map(function (row, i) { return {id: Number(row.dataset.colonneId), order: i}; });
      post('/taches/colonnes/reorder', {colonne_orders: orders}).then(function (data) {
        if (data.success) {
          rows().forEach(function (row, i) { row.querySelector('[data-ordre]').textContent = i; });
          status(data.message, 'success');
        } else {
          before.forEach(function (row) { list.appendChild(row); });
          status(data.message || 'Erreur', 'error');
        }
      });
    }
  });

  list.addEventListener('submit', function (event) {
    var form = event.target.closest('[data-delete-colonne]');
    if (!form) return;
    event.preventDefault();
    if (!window.confirm('Supprimer la colonne « ' + form.dataset.deleteColonne + ' » ?')) return;
    post(form.getAttribute('action')).then(function (data) {
      status(data.message || 'Erreur', data.success ? 'success' : 'error');
      if (data.success) form.closest('tr').remove();
    });
  });
})();

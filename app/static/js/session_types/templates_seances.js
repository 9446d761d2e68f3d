// The session templates page: creation, renaming, the default flag and deletion through the JSON
// interface, then the page reloads its list. Names typed by users are only ever set as text.
(function () {
  'use strict';
  var page = document.getElementById('templates-page');
  var call = QnJson.client(page.getAttribute('data-api'), page.getAttribute('data-csrf'));
  var status = QnJson.statusBox('templates-status');
  var form = document.getElementById('templates-form');

  function reloadAfter(promise) {
    return promise.then(function (data) {
      sessionStorage.setItem('templates-seances-message', data.message || 'Enregistré');
      window.location.reload();
    }).catch(function (err) { status(err.message, 'error'); });
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var body = {name: form.elements.name.value, session_type_id: Number(form.elements.session_type_id.value)};
    if (form.elements.is_default.checked) body.is_default = true;
    reloadAfter(call('POST', '', body));
  });

  document.querySelector('#templates-list tbody').addEventListener('click', function (event) {
    var button = event.target.closest('button[data-action]');
    if (!button) return;
    var row = button.closest('tr');
    var id = String(Number(row.getAttribute('data-template')));
    var action = button.getAttribute('data-action');
    if (action === 'rename') {
      var name = window.prompt('Nouveau nom du template', row.getAttribute('data-name'));
      if (name) reloadAfter(call('PUT', '/' + id, {name: name}));
    } else if (action === 'default') {
      reloadAfter(call('PUT', '/' + id, {is_default: true}));
    } else if (window.confirm('Supprimer ce template et ses champs ?')) {
      reloadAfter(call('DELETE', '/' + id));
    }
  });

  var pending = sessionStorage.getItem('templates-seances-message');
  if (pending) {
    sessionStorage.removeItem('templates-seances-message');
    status(pending, 'success');
  }
}());

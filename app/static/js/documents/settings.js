// The document settings: the printed footer and the practice's templates, through the JSON endpoints.
(function () {
  'use strict';
  var root = document.getElementById('documents-settings');
  if (!root) return;
  var csrf = root.getAttribute('data-csrf');

  function send(method, url, body) {
    return fetch(url, {
      method: method,
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json', 'X-CSRFToken': csrf},
      body: body === undefined ? undefined : JSON.stringify(body)
    }).then(function (r) { return r.json().then(function (data) { return {ok: r.ok, data: data}; }); });
  }

  function reloadOn(answer) {
    if (answer.ok) window.location.reload();
    else window.alert(answer.data.error || 'Erreur');
  }

  document.getElementById('footer-save').addEventListener('click', function () {
    send('PUT', '/documents/api/settings/footer', {footer_text: document.getElementById('footer-text').value}).then(reloadOn);
  });
  document.getElementById('footer-reset').addEventListener('click', function () {
    send('PUT', '/documents/api/settings/footer', {}).then(reloadOn);
  });
  document.getElementById('templates-defaults').addEventListener('click', function () {
    send('POST', '/documents/api/templates/generate-defaults').then(reloadOn);
  });
  document.querySelectorAll('[data-template-delete]').forEach(function (button) {
    button.addEventListener('click', function () {
      if (!window.confirm('Supprimer ce modèle ?')) return;
      send('DELETE', '/documents/api/template/' + encodeURIComponent(button.getAttribute('data-template-delete'))).then(reloadOn);
    });
  });
})();

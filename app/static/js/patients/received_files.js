// Sends a file received from outside for the patient (multipart, through the JSON upload endpoint) and
// shows the page again with it listed; a refusal is shown under the form.
(function () {
  'use strict';
  var form = document.getElementById('fichier-recu-form');
  if (!form) return;
  var error = document.getElementById('fichier-recu-erreur');
  var MAX_BYTES = 16 * 1024 * 1024;

  function fail(text) {
    error.textContent = text;
    error.hidden = false;
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    error.hidden = true;
    var input = document.getElementById('fichier-recu');
    if (!input.files.length) { fail('Aucun fichier sélectionné'); return; }
    if (input.files[0].size > MAX_BYTES) { fail('Fichier trop volumineux (16 Mo au plus).'); return; }
    var button = form.querySelector('button[type=submit]');
    button.disabled = true;
    fetch(form.getAttribute('data-upload'), {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'X-CSRFToken': form.getAttribute('data-csrf'), 'Accept': 'application/json'},
      body: new FormData(form)
    }).then(function (r) {
      return r.json().catch(function () { return {error: r.status === 413 ? 'Fichier trop volumineux (16 Mo au plus).' : 'Erreur ' + r.status}; })
        .then(function (data) { return {ok: r.ok, data: data}; });
    }).then(function (answer) {
      if (answer.ok) { window.location.reload(); return; }
      button.disabled = false;
      fail(answer.data.error || 'Erreur lors de l\u2019envoi du fichier.');
    }).catch(function () {
      button.disabled = false;
      fail('Erreur réseau : le fichier n\u2019a pas été envoyé.');
    });
  });
})();

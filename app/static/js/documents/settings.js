// The document settings: the printed footer and the practice's templates (create, edit, delete, the four
// defaults), through the JSON endpoints. A prescription template holds lines, a certificate template text.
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
  document.querySelectorAll('[data-template-new]').forEach(function (button) {
    button.addEventListener('click', function () {
      var kind = button.getAttribute('data-template-new');
      send('POST', '/documents/api/templates', {
        type_document: kind, titre: 'Nouveau modèle', contenu: kind === 'ordonnance' ? [] : ''
      }).then(function (answer) {
        if (answer.ok) edit(answer.data.id);
        else window.alert(answer.data.error || 'Erreur');
      });
    });
  });

  var editor = document.getElementById('template-editor');
  var title = document.getElementById('template-titre');
  var text = document.getElementById('template-texte');
  var lines = window.QnPrescriptionLines(document.getElementById('template-lignes'));
  var editing = null;

  function edit(id) {
    fetch('/documents/api/template/' + encodeURIComponent(id), {credentials: 'same-origin'})
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (t) {
        if (!t) { window.alert('Modèle introuvable.'); return; }
        editing = t;
        var prescription = t.type_document === 'ordonnance';
        title.value = t.titre || '';
        text.value = typeof t.contenu === 'string' ? t.contenu : '';
        lines.set(prescription && Array.isArray(t.contenu) ? t.contenu : []);
        document.getElementById('template-texte-groupe').hidden = prescription;
        document.getElementById('template-lignes-groupe').hidden = !prescription;
        editor.hidden = false;
        editor.scrollIntoView();
        title.focus();
      });
  }

  document.querySelectorAll('[data-template-edit]').forEach(function (button) {
    button.addEventListener('click', function () { edit(button.getAttribute('data-template-edit')); });
  });
  document.getElementById('template-ajouter-ligne').addEventListener('click', function () { lines.add({}); });
  document.getElementById('template-annuler').addEventListener('click', function () {
    editing = null;
    editor.hidden = true;
  });
  document.getElementById('template-enregistrer').addEventListener('click', function () {
    if (!editing) return;
    var contenu = editing.type_document === 'ordonnance' ? lines.get() : text.value;
    send('PUT', '/documents/api/template/' + encodeURIComponent(editing.id), {titre: title.value, contenu: contenu})
      .then(reloadOn);
  });
})();

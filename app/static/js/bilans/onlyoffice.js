// The office editor pages of assessments (a report, the practice's report template): asks the application
// for the signed configuration, then opens the document server's editor with it (DocsAPI comes from the
// server's own script). The template page also offers the reset of the template; the report page has the
// report written by the chosen AI provider, then opens the editor again on the new file.
(function () {
  'use strict';
  var frame = document.querySelector('[data-onlyoffice-editor]');
  var message = document.querySelector('[data-onlyoffice-message]');
  var reset = document.querySelector('[data-template-reset]');

  function show(text) {
    if (!message) return;
    message.textContent = text;
    message.hidden = false;
  }

  function answer(response) {
    return response.json().then(function (body) { return { ok: response.ok, body: body }; },
      function () { return { ok: false, body: {} }; });
  }

  function open() {
    if (!frame) return;
    if (typeof window.DocsAPI === 'undefined' || !window.DocsAPI.DocEditor) {
      show("Le serveur OnlyOffice est injoignable. Réessayez plus tard ou contactez l'administrateur.");
      return;
    }
    fetch(frame.getAttribute('data-config-url'), {
      credentials: 'same-origin',
      headers: { Accept: 'application/json' },
    })
      .then(answer)
      .then(function (res) {
        if (!res.ok || !res.body.success) {
          show(res.body.error || "Impossible d'ouvrir le document.");
          return;
        }
        if (window.quillarionEditor && window.quillarionEditor.destroyEditor) window.quillarionEditor.destroyEditor();
        // The configuration goes as signed: the document server compares it with its token.
        window.quillarionEditor = new window.DocsAPI.DocEditor('onlyoffice-editor', res.body.config);
      })
      .catch(function () { show("Impossible d'ouvrir le document."); });
  }

  if (reset) {
    reset.addEventListener('click', function () {
      if (!window.confirm('Remplacer le template du cabinet par le template par défaut ?')) return;
      var meta = document.querySelector('meta[name="csrf-token"]');
      fetch(reset.getAttribute('data-reset-url'), {
        method: 'POST',
        credentials: 'same-origin',
        headers: { Accept: 'application/json', 'X-CSRFToken': meta ? meta.getAttribute('content') : '' },
      })
        .then(answer)
        .then(function (res) {
          if (!res.ok || !res.body.success) {
            show(res.body.error || 'Réinitialisation impossible.');
            return;
          }
          show(res.body.message);
          open();
        })
        .catch(function () { show('Réinitialisation impossible.'); });
    });
  }

  var generation = document.getElementById('rapport-office-ia');
  if (generation) {
    var select = document.getElementById('rapport-office-provider');
    var button = document.getElementById('rapport-office-generer');
    var status = document.getElementById('rapport-office-status');
    var say = function (text, kind) {
      status.textContent = '';
      var box = document.createElement('div');
      box.className = 'alert alert-' + kind;
      box.textContent = text;
      status.appendChild(box);
    };
    fetch(generation.getAttribute('data-providers-url'), {credentials: 'same-origin', headers: {Accept: 'application/json'}})
      .then(answer)
      .then(function (res) {
        var providers = res.body.providers || {};
        Object.keys(providers).forEach(function (key) {
          var option = document.createElement('option');
          option.value = key;
          option.textContent = providers[key].name + ' (' + (providers[key].model || '') + ')';
          option.selected = key === res.body.default_provider;
          select.appendChild(option);
        });
      })
      .catch(function () { say('Liste des fournisseurs IA indisponible.', 'error'); });
    button.addEventListener('click', function () {
      var meta = document.querySelector('meta[name="csrf-token"]');
      button.disabled = true;
      say('Génération du rapport en cours…', 'info');
      fetch(generation.getAttribute('data-generate-url'), {
        method: 'POST',
        credentials: 'same-origin',
        headers: {Accept: 'application/json', 'Content-Type': 'application/json',
                  'X-CSRFToken': meta ? meta.getAttribute('content') : ''},
        body: JSON.stringify({ia_provider_choice: select.value}),
      })
        .then(answer)
        .then(function (res) {
          if (!res.ok || !res.body.success) {
            say(res.body.error || 'La génération du rapport a échoué.', 'error');
            return;
          }
          say(res.body.message, 'success');
          open();
        })
        .catch(function () { say('La génération du rapport a échoué.', 'error'); })
        .then(function () { button.disabled = false; });
    });
  }

  open();
})();

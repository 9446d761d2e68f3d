// The office editor page: asks the application for the signed configuration, then opens the document
// server's editor with it. The editor script itself comes from the document server (DocsAPI).
(function () {
  'use strict';
  var frame = document.querySelector('[data-onlyoffice-editor]');
  var message = document.querySelector('[data-onlyoffice-message]');
  if (!frame) return;

  function show(text) {
    if (!message) return;
    message.textContent = text;
    message.hidden = false;
  }

  if (typeof window.DocsAPI === 'undefined' || !window.DocsAPI.DocEditor) {
    show("Le serveur OnlyOffice est injoignable. Réessayez plus tard ou contactez l'administrateur.");
    return;
  }

  fetch(frame.getAttribute('data-config-url'), {
    credentials: 'same-origin',
    headers: { Accept: 'application/json' },
  })
    .then(function (response) {
      return response.json().then(function (body) { return { ok: response.ok, body: body }; });
    })
    .then(function (answer) {
      if (!answer.ok || !answer.body.success) {
        show(answer.body.error || "Impossible d'ouvrir le document.");
        return;
      }
      // The configuration goes as signed: the document server compares it with its token.
      window.quillarionEditor = new window.DocsAPI.DocEditor('onlyoffice-editor', answer.body.config);
    })
    .catch(function () {
      show("Impossible d'ouvrir le document.");
    });
})();

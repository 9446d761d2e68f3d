// "Ouvrir dans l'éditeur" of the desktop's main workstation: posts to the button's address, which starts
// ONLYOFFICE Desktop Editors on this computer, and shows the answer's message on the page; when the editor
// cannot be opened (503), also where it is chosen.
(function () {
  'use strict';
  var message = document.querySelector('[data-editeur-local-message]');
  var help = document.querySelector('[data-editeur-local-help]');

  function show(text, ok, status) {
    if (!message) return;
    message.textContent = text;
    message.className = 'alert ' + (ok ? 'alert-success' : 'alert-error');
    message.setAttribute('data-status', String(status));
    message.hidden = false;
    if (help) help.hidden = ok || status !== 503;
  }

  function answer(response) {
    return response.json().then(function (body) { return { status: response.status, body: body || {} }; },
      function () { return { status: response.status, body: {} }; });
  }

  Array.prototype.forEach.call(document.querySelectorAll('[data-editeur-local-open]'), function (button) {
    button.addEventListener('click', function () {
      var meta = document.querySelector('meta[name="csrf-token"]');
      button.disabled = true;
      fetch(button.getAttribute('data-open-url'), {
        method: 'POST',
        credentials: 'same-origin',
        headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest',
                   'X-CSRFToken': meta ? meta.getAttribute('content') : '' },
      })
        .then(answer)
        .then(function (res) {
          if (res.body.success) show(res.body.message || '', true, res.status);
          else show(res.body.error || "Impossible d'ouvrir le document.", false, res.status);
        }, function () { show("Impossible d'ouvrir le document.", false, 0); })
        .then(function () { button.disabled = false; });
    });
  });
})();

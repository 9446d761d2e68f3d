// The assessment page's mail form: the patient's address is offered first, the addresses typed are split
// on commas and semicolons, and the server's answer (or refusal) is shown as text.
(function () {
  'use strict';
  var root = document.getElementById('bilan-email');
  var form = document.getElementById('bilan-email-form');
  if (!root || !form) return;
  var call = QnJson.client(root.getAttribute('data-api'), root.getAttribute('data-csrf'));
  var status = QnJson.statusBox('bilan-email-status');
  var to = document.getElementById('bilan-email-to');

  call('GET', '/email-info').then(function (info) {
    if (!to.value && info.patient_email) to.value = info.patient_email;
    document.getElementById('bilan-email-attachment').textContent = info.has_pdf
      ? 'Le rapport sera joint au message.'
      : 'Aucun rapport enregistré : le message partira sans pièce jointe.';
  }).catch(function (err) { status(err.message, 'error'); });

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var addresses = to.value.split(/[,;]/).map(function (a) { return a.trim(); })
      .filter(function (a) { return a.length > 0; });
    var button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    call('POST', '/send-email', {destinataires: addresses,
                                 message_personnalise: document.getElementById('bilan-email-message').value})
      .then(function (data) {
        status(data.piece_jointe === false ? data.message + ' (sans pièce jointe : aucun rapport enregistré)'
                                           : data.message, 'success');
      })
      .catch(function (err) { status(err.message, 'error'); })
      .then(function () { button.disabled = false; });
  });
}());

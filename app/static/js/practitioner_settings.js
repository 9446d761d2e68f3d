// The practitioner settings page: the online-booking switches, sent at once, and the copy buttons of
// the patients' addresses.
(function () {
  'use strict';
  var card = document.getElementById('acces-patients');
  if (!card) return;
  var call = QnJson.client('', card.getAttribute('data-csrf'));
  var status = QnJson.statusBox('acces-patients-status');

  // One account may show two switches (one's own and its row in the practitioners' table): both show
  // the state the server stored.
  function show(userId, enabled) {
    Array.prototype.forEach.call(card.querySelectorAll('[data-rdv-user="' + userId + '"]'), function (other) {
      other.checked = enabled;
    });
  }

  Array.prototype.forEach.call(card.querySelectorAll('[data-rdv-switch]'), function (box) {
    box.addEventListener('change', function () {
      var wanted = box.checked;
      box.disabled = true;
      call('POST', box.getAttribute('data-rdv-switch'), {enabled: wanted}).then(function (data) {
        box.checked = !!data.enabled;
        show(box.getAttribute('data-rdv-user'), box.checked);
        status(data.message, 'success');
      }).catch(function (err) {
        box.checked = !wanted;
        status(err.message, 'error');
      }).then(function () { box.disabled = false; });
    });
  });

  Array.prototype.forEach.call(card.querySelectorAll('[data-copy]'), function (button) {
    button.addEventListener('click', function () {
      var field = document.getElementById(button.getAttribute('data-copy'));
      field.select();
      var done = function () { status('Adresse copiée.', 'success'); };
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(field.value).then(done, function () {
          status('Copie impossible : sélectionnez l\u2019adresse et copiez-la.', 'warning');
        });
      } else if (document.execCommand && document.execCommand('copy')) {
        done();
      } else {
        status('Copie impossible : sélectionnez l\u2019adresse et copiez-la.', 'warning');
      }
    });
  });
})();

// The practitioner settings page: the online-booking and payment-alert switches, sent at once, and the
// copy buttons of the patients' addresses.
(function () {
  'use strict';
  var card = document.querySelector('[data-settings-switches]');
  if (!card) return;
  var call = QnJson.client('', card.getAttribute('data-csrf'));
  var status = QnJson.statusBox(card.getAttribute('data-status'));

  // Sends the box's state; the box then shows what the server stored, or goes back on a refusal.
  function switchAtOnce(box, url, stored) {
    box.addEventListener('change', function () {
      var wanted = box.checked;
      box.disabled = true;
      call('POST', url, {enabled: wanted}).then(function (data) {
        box.checked = !!data.enabled;
        if (stored) stored(box.checked);
        status(data.message, 'success');
      }).catch(function (err) {
        box.checked = !wanted;
        status(err.message, 'error');
      }).then(function () { box.disabled = false; });
    });
  }

  // One account may show two booking switches (one's own and its row in the practitioners' table): both
  // show the state the server stored.
  Array.prototype.forEach.call(card.querySelectorAll('[data-rdv-switch]'), function (box) {
    var user = box.getAttribute('data-rdv-user');
    switchAtOnce(box, box.getAttribute('data-rdv-switch'), function (enabled) {
      Array.prototype.forEach.call(card.querySelectorAll('[data-rdv-user="' + user + '"]'), function (other) {
        other.checked = enabled;
      });
    });
  });

  // The header's late-payment badge is read again at once, so that it follows the switch.
  var alerts = card.querySelector('[data-paiement-switch]');
  if (alerts) {
    switchAtOnce(alerts, alerts.getAttribute('data-paiement-switch'), function () {
      if (window.QnBadges) window.QnBadges.refresh();
    });
  }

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

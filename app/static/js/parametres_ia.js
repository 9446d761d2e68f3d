// The AI settings page: a card's "Lister les modèles" fills its model chooser, "Tester la connexion" runs
// the live test; both post the whole form (what is typed, not yet saved) with the card's provider and
// show the server's French answer as text.
(function () {
  'use strict';

  var form = document.getElementById('ia-settings');
  if (!form) return;
  var csrf = form.querySelector('input[name=csrf_token]').value;

  function status(card, message, category) {
    var box = card.querySelector('.ia-status');
    box.textContent = '';
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    box.appendChild(div);
  }

  // A promise of the JSON answer when the status is 2xx, else an Error with the server's text.
  function post(url, provider) {
    var data = new FormData(form);
    data.set('provider', provider);
    return fetch(url, {method: 'POST', body: data, credentials: 'same-origin',
                       headers: {'Accept': 'application/json', 'X-CSRFToken': csrf}})
      .then(function (res) {
        return res.json().catch(function () { return {error: 'Réponse invalide du serveur'}; })
          .then(function (body) {
            if (!res.ok) throw new Error(body.error || 'Erreur ' + res.status);
            return body;
          });
      });
  }

  function listModels(card, button) {
    var provider = card.dataset.provider;
    var chooser = card.querySelector('.ia-model-chooser');
    var input = document.getElementById(provider + '_model');
    button.disabled = true;
    status(card, 'Récupération des modèles…', 'info');
    post(form.dataset.modelsUrl, provider).then(function (body) {
      chooser.textContent = '';
      var first = document.createElement('option');
      first.value = '';
      first.textContent = 'Choisir un modèle (' + body.models.length + ')';
      chooser.appendChild(first);
      body.models.forEach(function (m) {
        var option = document.createElement('option');
        option.value = m.id;
        option.textContent = m.name || m.id;
        if (m.id === input.value) option.selected = true;
        chooser.appendChild(option);
      });
      chooser.hidden = false;
      status(card, body.models.length + ' modèle(s) disponible(s).', 'success');
    }).catch(function (e) {
      status(card, e.message, 'danger');
    }).finally(function () { button.disabled = false; });
  }

  function runTest(card, button) {
    button.disabled = true;
    status(card, 'Test en cours…', 'info');
    post(form.dataset.testUrl, card.dataset.provider).then(function (body) {
      status(card, body.message, 'success');
    }).catch(function (e) {
      status(card, e.message, 'danger');
    }).finally(function () { button.disabled = false; });
  }

  document.querySelectorAll('.ia-provider').forEach(function (card) {
    var chooser = card.querySelector('.ia-model-chooser');
    chooser.addEventListener('change', function () {
      if (chooser.value) document.getElementById(card.dataset.provider + '_model').value = chooser.value;
    });
    card.querySelector('.ia-list-models').addEventListener('click', function (e) { listModels(card, e.currentTarget); });
    card.querySelector('.ia-test').addEventListener('click', function (e) { runTest(card, e.currentTarget); });
  });
})();

// The act that « Ajouter en comptabilité » will bill for the chosen assessment type, asked of the server
// when the form opens and whenever the type changes. When the practice has no act for it, the form says so
// before the save and, to whoever may change the act list, offers the default acts.
(function () {
  'use strict';
  var box = document.getElementById('acte-facture');
  var form = document.getElementById('bilan-form');
  if (!box || !form || typeof fetch !== 'function') return;
  var typeSelect = form.elements.namedItem('type_bilan');
  var tick = form.elements.namedItem('ajouter_en_comptabilite');
  var meta = document.querySelector('meta[name="csrf-token"]');
  var csrf = meta ? meta.getAttribute('content') : '';

  function money(v) { return Number(v || 0).toFixed(2).replace('.', ',') + '\u00a0€'; }

  function alertBox(category, text) {
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = text;
    return div;
  }

  function json(res) {
    return res.json().catch(function () { return {error: 'Réponse invalide du serveur'}; }).then(function (data) {
      if (!res.ok || data.error) throw new Error(data.error || 'Erreur');
      return data;
    });
  }

  function seedButton() {
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-sm btn-outline';
    button.id = 'acte-facture-seed';
    button.textContent = 'Ajouter les actes par défaut';
    button.addEventListener('click', function () {
      button.disabled = true;
      fetch(box.getAttribute('data-seed-url'), {method: 'POST', credentials: 'same-origin',
                                                headers: {'Accept': 'application/json', 'X-CSRFToken': csrf}})
        .then(json)
        .then(function (data) {
          var note = data.added > 0 ? data.added + ' acte(s) par défaut ajoutés.'
                                    : 'Aucun acte ajouté : tous les actes par défaut existent déjà.';
          return lookup().then(function () { box.insertBefore(alertBox('success', note), box.firstChild); });
        })
        .catch(function (e) {
          button.disabled = false;
          box.appendChild(alertBox('error', 'Les actes par défaut n\u2019ont pas pu être ajoutés : ' + e.message));
        });
    });
    return button;
  }

  function render(data) {
    box.textContent = '';
    if (data.found) {
      box.appendChild(alertBox('info', 'Acte facturé : ' + data.nom + ' — ' + money(data.tarif)));
    } else if (data.fallback) {
      box.appendChild(alertBox('info', 'Aucun acte « ' + data.expected_nom + ' » : la séance sera facturée avec « ' +
                                       data.fallback.nom + ' » — ' + money(data.fallback.tarif) + '.'));
    } else {
      var missing = alertBox('warning', 'Aucun acte « ' + (data.expected_nom || '') + ' » n\u2019est configuré : ' +
                                        'ce bilan ne sera pas ajouté en comptabilité.');
      if (box.hasAttribute('data-seed-url')) {
        missing.appendChild(document.createTextNode(' '));
        missing.appendChild(seedButton());
      } else {
        missing.appendChild(document.createTextNode(
          ' Demandez à un administrateur d\u2019ajouter les actes (Comptabilité › Types d\u2019actes).'));
      }
      box.appendChild(missing);
    }
  }

  function lookup() {
    box.hidden = !!tick && tick.type === 'checkbox' && !tick.checked;
    if (!typeSelect || !typeSelect.value) {
      box.textContent = '';
      return Promise.resolve();
    }
    return fetch(box.getAttribute('data-url') + '?type_bilan=' + encodeURIComponent(typeSelect.value),
                 {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(json)
      .then(render)
      .catch(function (e) {
        box.textContent = '';
        box.appendChild(alertBox('error', 'L\u2019acte à facturer n\u2019a pas pu être lu : ' + e.message));
      });
  }

  if (typeSelect) typeSelect.addEventListener('change', lookup);
  if (tick && tick.type === 'checkbox') tick.addEventListener('change', function () { box.hidden = !tick.checked; });
  lookup();
})();

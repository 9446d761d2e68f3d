// The billing session pages: the quick status of the list, and on the form the patient lookup, the acts of
// the chosen category, the act's tariff and shares, and the removal of the stored prescription. Every
// text from the server is written as text.
(function () {
  'use strict';

  function csrf() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute('content') : '';
  }

  function getJson(url) {
    return fetch(url, {credentials: 'same-origin', headers: {'Accept': 'application/json'}}).then(function (res) {
      return res.json();
    });
  }

  function post(url, fields) {
    var body = new URLSearchParams();
    Object.keys(fields).forEach(function (k) { body.append(k, fields[k]); });
    return fetch(url, {method: 'POST', credentials: 'same-origin', body: body,
                       headers: {'Accept': 'application/json', 'X-CSRFToken': csrf()}})
      .then(function (res) { return res.json().catch(function () { return {error: 'Réponse invalide du serveur'}; }); });
  }

  function say(boxId, message, category) {
    var box = document.getElementById(boxId);
    if (!box) return;
    box.textContent = '';
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    box.appendChild(div);
  }

  // The list: a status chosen in a row is saved at once.
  document.querySelectorAll('select[data-role="quick-status"]').forEach(function (select) {
    select.addEventListener('change', function () {
      var row = select.closest('tr');
      post(select.getAttribute('data-url'), {statut: select.value}).then(function (data) {
        if (!data.success) throw new Error(data.error || 'Erreur');
        var badge = row.querySelector('[data-role="statut"]');
        badge.textContent = data.new_status;
        say('seances-status', data.message, 'success');
      }).catch(function (err) { say('seances-status', err.message, 'danger'); });
    });
  });

  var form = document.getElementById('seance-form');
  if (!form) return;

  var categorie = document.getElementById('acte_categorie');
  var acte = document.getElementById('acte_type_id');
  var total = document.getElementById('montant_total');
  var ameli = document.getElementById('part_ameli');
  var mutuelle = document.getElementById('part_mutuelle');

  function option(value, label) {
    var o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    return o;
  }

  categorie.addEventListener('change', function () {
    acte.textContent = '';
    acte.appendChild(option('0', 'Sélectionner un acte...'));
    if (!categorie.value) return;
    getJson('/comptabilite/api/actes?categorie=' + encodeURIComponent(categorie.value)).then(function (data) {
      (data.actes || []).forEach(function (a) {
        acte.appendChild(option(String(a.id), a.nom + ' - ' + Number(a.tarif).toFixed(2).replace('.', ',') + ' €'));
      });
    });
  });

  acte.addEventListener('change', function () {
    if (!acte.value || acte.value === '0') return;
    getJson('/comptabilite/api/acte/' + encodeURIComponent(acte.value) + '/tarif').then(function (data) {
      if (data.error) return;
      total.value = Number(data.tarif).toFixed(2);
      ameli.value = Number(data.part_ameli).toFixed(2);
      mutuelle.value = Number(data.part_mutuelle).toFixed(2);
    });
  });

  // The patient lookup: suggestions by name; choosing one sets the hidden identifier.
  var display = document.getElementById('patient_display');
  var hidden = document.getElementById('patient_id');
  var list = document.getElementById('patient-suggestions');
  var found = {};
  display.addEventListener('input', function () {
    var q = display.value.trim();
    if (found[display.value]) { hidden.value = found[display.value]; return; }
    hidden.value = '';
    if (q.length < 2) return;
    getJson('/comptabilite/api/patients/search?q=' + encodeURIComponent(q)).then(function (data) {
      list.textContent = '';
      found = {};
      (data.patients || []).forEach(function (p) {
        var label = p.full_name + ' (' + p.date_naissance + ')';
        found[label] = String(p.id);
        list.appendChild(option(label, label));
      });
      if (found[display.value]) hidden.value = found[display.value];
    });
  });

  var remove = document.getElementById('supprimer-ordonnance');
  if (remove) {
    remove.addEventListener('click', function () {
      if (!window.confirm('Supprimer l\'ordonnance enregistrée ?')) return;
      post(remove.getAttribute('data-url'), {}).then(function (data) {
        if (!data.success) throw new Error(data.error || 'Erreur');
        document.getElementById('ordonnance-actuelle').remove();
        say('seance-status', data.message, 'success');
      }).catch(function (err) { say('seance-status', err.message, 'danger'); });
    });
  }
})();

// The calendar page's figures of the practice's week: appointments this week and today, their statuses and
// the next ones to come. Appointment times are wall-clock times without zone and are shown as written.
(function () {
  'use strict';
  var box = document.getElementById('week-figures');
  if (!box || typeof fetch !== 'function') return;
  var labels = {'en_attente': 'En attente', 'confirmé': 'Confirmé', 'annulé': 'Annulé', 'terminé': 'Terminé'};

  function label(statut) { return labels[statut] || statut; }
  // "2026-12-22T09:00:00" as "22/12/2026 09:00".
  function when(iso) {
    var text = String(iso || '');
    if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d/.test(text)) return text;
    return text.slice(8, 10) + '/' + text.slice(5, 7) + '/' + text.slice(0, 4) + ' ' + text.slice(11, 16);
  }
  function figure(name, value) {
    var el = box.querySelector('[data-figure="' + name + '"]');
    if (el) el.textContent = String(value);
  }

  function render(data) {
    figure('rdv_semaine', data.rdv_semaine);
    figure('rdv_aujourd_hui', data.rdv_aujourd_hui);
    var parts = Object.keys(data.stats_statut || {}).map(function (k) { return label(k) + ' : ' + data.stats_statut[k]; });
    document.getElementById('week-figures-statuts').textContent = parts.join(' · ');
    var list = document.getElementById('week-figures-next');
    list.textContent = '';
    (data.prochains_rdv || []).forEach(function (r) {
      var li = document.createElement('li');
      li.setAttribute('data-rdv', String(r.id));
      li.textContent = when(r.date_debut) + ' — ' + r.patient + (r.motif ? ' (' + r.motif + ')' : '') + ' · ' + label(r.statut);
      list.appendChild(li);
    });
    if (!list.children.length) {
      var none = document.createElement('li');
      none.className = 'text-muted';
      none.textContent = 'Aucun rendez-vous à venir.';
      list.appendChild(none);
    }
  }

  fetch(box.getAttribute('data-url'), {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
    .then(function (res) {
      return res.json().then(function (data) {
        if (!res.ok || data.error) throw new Error(data.error || 'Erreur');
        return data;
      });
    })
    .then(render)
    .catch(function (e) {
      document.getElementById('week-figures-statuts').textContent = 'Chiffres de la semaine indisponibles : ' + e.message;
    });
})();

// The statistics dashboard's chart: asks the chart endpoint for the page's period and filters and hands
// the answered configuration to Chart.js; the chart kind list redraws without reloading the page.
(function () {
  'use strict';
  var canvas = document.getElementById('stats-chart');
  var error = document.getElementById('stats-chart-error');
  var kindSelect = document.getElementById('type_graphique');
  if (!canvas || typeof Chart === 'undefined') return;
  var chart = null;
  var asked = 0;

  function showError(text) {
    error.textContent = text;
    error.hidden = false;
  }

  function draw(kind) {
    var d = canvas.dataset;
    var params = new URLSearchParams({date_debut: d.dateDebut, date_fin: d.dateFin, type_graphique: kind});
    if (d.orthoptisteId) params.set('orthoptiste_id', d.orthoptisteId);
    if (d.acteTypeId) params.set('acte_type_id', d.acteTypeId);
    if (d.statut) params.set('statut', d.statut);
    var ticket = ++asked;
    canvas.dataset.ready = '';
    fetch(d.url + '?' + params.toString(), {credentials: 'same-origin', headers: {Accept: 'application/json'}})
      .then(function (res) {
        return res.json().then(function (body) { return {ok: res.ok, body: body}; });
      })
      .then(function (answer) {
        if (ticket !== asked) return;  // a later choice already asked
        if (!answer.ok) {
          showError(answer.body.error || 'Erreur lors du calcul des statistiques');
          return;
        }
        error.hidden = true;
        if (chart) chart.destroy();
        // The document is a Chart.js configuration; it is shown the French way: numbers with a decimal
        // comma, days as dd/mm/yyyy.
        var config = answer.body;
        config.options = config.options || {};
        config.options.locale = 'fr-FR';
        if (config.data && Array.isArray(config.data.labels)) {
          config.data.labels = config.data.labels.map(function (label) {
            var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(label);
            return m ? m[3] + '/' + m[2] + '/' + m[1] : label;
          });
        }
        chart = new Chart(canvas, config);
        canvas.dataset.kind = kind;
        canvas.dataset.chartType = answer.body.type;
        canvas.dataset.ready = '1';
      })
      .catch(function () {
        if (ticket === asked) showError('Erreur lors du calcul des statistiques');
      });
  }

  if (kindSelect) {
    kindSelect.addEventListener('change', function () { draw(kindSelect.value); });
  }
  draw(canvas.dataset.type || 'evolution');
})();

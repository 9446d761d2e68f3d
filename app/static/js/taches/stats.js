// The statistics page: the week's two counters, read from the board's figures, and the chart of the tasks
// of each column, in the columns' colours.
(function () {
  'use strict';
  var counters = document.querySelector('.tache-stats[data-url]');
  if (counters && typeof fetch === 'function') {
    var shown = function (name, text) {
      var el = counters.querySelector('[data-stat="' + name + '"]');
      if (el) el.textContent = text;
    };
    fetch(counters.getAttribute('data-url'), {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (!data.success) throw new Error(data.error || 'Erreur');
        shown('taches_semaine', String(data.stats.taches_semaine));
        shown('echeances_semaine', String(data.stats.echeances_semaine));
      })
      .catch(function () {
        shown('taches_semaine', '—');
        shown('echeances_semaine', '—');
      });
  }
  var canvas = document.getElementById('repartition-chart');
  if (!canvas || typeof Chart === 'undefined') return;
  var data = [];
  try { data = JSON.parse(canvas.dataset.repartition || '[]'); } catch (e) { return; }
  new Chart(canvas, {
    type: 'doughnut',
    data: {
      labels: data.map(function (c) { return c.nom; }),
      datasets: [{data: data.map(function (c) { return c.count; }),
                  backgroundColor: data.map(function (c) { return c.couleur; })}]
    },
    options: {responsive: true, plugins: {legend: {position: 'bottom'}}}
  });
})();

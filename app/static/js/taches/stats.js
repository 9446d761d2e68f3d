// The statistics page's chart: the tasks of each column, in the columns' colours.
(function () {
  'use strict';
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

// The follow-up page's score chart: one line per type and axis over the session dates.
(function () {
  'use strict';
  var canvas = document.getElementById('progress-chart');
  if (!canvas || typeof Chart === 'undefined') return;
  var series;
  try { series = JSON.parse(canvas.dataset.progress || '{}'); } catch (e) { return; }
  var dates = [];
  Object.keys(series).forEach(function (key) {
    series[key].dates.forEach(function (d) { if (dates.indexOf(d) < 0) dates.push(d); });
  });
  // dd/mm/YYYY sorted as dates.
  function stamp(d) { return d.slice(6) + d.slice(3, 5) + d.slice(0, 2); }
  dates.sort(function (a, b) { return stamp(a) < stamp(b) ? -1 : stamp(a) > stamp(b) ? 1 : 0; });
  var datasets = Object.keys(series).map(function (key) {
    var s = series[key];
    var points = dates.map(function (d) {
      var i = s.dates.indexOf(d);
      return i < 0 ? null : s.data[i];
    });
    return {label: s.label, data: points, spanGaps: true, tension: 0.2};
  });
  canvas.dataset.ready = '1';
  new Chart(canvas, {type: 'line', data: {labels: dates, datasets: datasets},
                     options: {scales: {y: {min: 0, max: 10}}, animation: false}});
})();

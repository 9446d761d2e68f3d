// A week form: a day's times can be typed only while the day is ticked.
(function () {
  'use strict';
  document.querySelectorAll('tr[data-week-day]').forEach(function (row) {
    var toggle = row.querySelector('[data-week-toggle]');
    var times = row.querySelectorAll('[data-week-time]');
    function apply() {
      times.forEach(function (input) { input.disabled = !toggle.checked; });
    }
    toggle.addEventListener('change', apply);
    apply();
  });
})();

// The absence form: the all-day box hides the hours, and the half-day presets fill them.
(function () {
  'use strict';
  var form = document.getElementById('absence-form');
  if (!form) return;
  var allDay = form.querySelector('input[name="is_all_day"]');
  var duration = form.querySelector('select[name="type_duree"]');
  var start = form.querySelector('input[name="heure_debut"]');
  var end = form.querySelector('input[name="heure_fin"]');
  var hours = document.getElementById('absence-hours');
  var presets = { matin: ['08:00', '12:00'], apres_midi: ['14:00', '18:00'] };

  function showHours() {
    hours.hidden = allDay.checked;
  }
  duration.addEventListener('change', function () {
    if (duration.value === 'journee') {
      allDay.checked = true;
    } else {
      allDay.checked = false;
      var preset = presets[duration.value];
      if (preset) {
        start.value = preset[0];
        end.value = preset[1];
      }
    }
    showHours();
  });
  allDay.addEventListener('change', showHours);
  showHours();
})();

// The appointment form: the chosen service sets the end from the start and its duration, the patient is
// chosen through the lookup, the quick patient and recurrence sections open with their boxes, and extra
// slots are gathered into the hidden JSON list the server reads.
(function () {
  'use strict';

  var form = document.getElementById('rdv-form');
  if (!form) return;
  var services = {};
  try { services = JSON.parse(form.dataset.prestations || '{}'); } catch (e) { services = {}; }
  var start = document.getElementById('date_debut');
  var end = document.getElementById('date_fin');
  var service = document.getElementById('prestation_id');

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  // The wall-clock text "YYYY-MM-DDTHH:MM" `minutes` after another, computed in UTC so no zone applies.
  function plus(text, minutes) {
    var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(text || '');
    if (!m) return '';
    var d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5] + minutes));
    return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()) + 'T' +
      pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes());
  }
  function duration() {
    var s = services[service && service.value];
    return s ? s.duree : 30;
  }
  function updateEnd() { if (start.value) end.value = plus(start.value, duration()); }
  if (service) service.addEventListener('change', updateEnd);
  start.addEventListener('change', updateEnd);
  if (start.value && !end.value) updateEnd();

  function toggle(box, sectionId) {
    var b = document.getElementById(box), s = document.getElementById(sectionId);
    if (!b || !s) return;
    b.addEventListener('change', function () { s.hidden = !b.checked; });
  }
  toggle('create_patient', 'quick-patient');
  toggle('is_recurrent', 'recurrence-fields');

  // Extra slots.
  var hidden = document.getElementById('additional_slots');
  var list = document.getElementById('extra-slot-list');
  var slots = [];
  try { slots = JSON.parse(hidden.value || '[]'); } catch (e) { slots = []; }
  if (!Array.isArray(slots)) slots = [];
  function drawSlots() {
    hidden.value = slots.length ? JSON.stringify(slots) : '';
    list.textContent = '';
    slots.forEach(function (slot, i) {
      var li = document.createElement('li');
      li.textContent = slot.replace('T', ' ') + ' ';
      var remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'btn btn-sm btn-outline';
      remove.textContent = 'Retirer';
      remove.addEventListener('click', function () { slots.splice(i, 1); drawSlots(); });
      li.appendChild(remove);
      list.appendChild(li);
    });
  }
  document.getElementById('extra-slot-add').addEventListener('click', function () {
    var v = document.getElementById('extra-slot').value;
    if (v && slots.indexOf(v) < 0 && slots.length < 52) { slots.push(v); drawSlots(); }
  });
  drawSlots();

  // Patient lookup (the edit page offers a list instead).
  var lookup = document.getElementById('patient-lookup');
  var results = document.getElementById('patient-results');
  var patientId = document.getElementById('patient_id');
  var timer = null;
  if (lookup) lookup.addEventListener('input', function () {
    patientId.value = '';
    clearTimeout(timer);
    var q = lookup.value.trim();
    if (q.length < 2) { results.hidden = true; return; }
    timer = setTimeout(function () {
      fetch(form.dataset.searchUrl + '?q=' + encodeURIComponent(q), {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
        .then(function (res) { return res.json(); })
        .then(function (rows) {
          results.textContent = '';
          (Array.isArray(rows) ? rows : []).forEach(function (p) {
            var li = document.createElement('li');
            var b = document.createElement('button');
            b.type = 'button';
            b.className = 'lookup-choice';
            b.textContent = p.nom + (p.age !== undefined && p.age !== null ? ' (' + p.age + ' ans)' : '');
            b.addEventListener('click', function () {
              patientId.value = p.id;
              lookup.value = p.nom;
              results.hidden = true;
            });
            li.appendChild(b);
            results.appendChild(li);
          });
          results.hidden = results.children.length === 0;
        });
    }, 200);
  });
})();

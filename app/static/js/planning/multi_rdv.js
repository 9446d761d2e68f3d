// The patient page's multi-slot panel: gathers several starts and creates the appointments in one call;
// the server answers how many were created and why the others were refused.
(function () {
  'use strict';

  var form = document.getElementById('multi-rdv-form');
  if (!form) return;
  var meta = document.querySelector('meta[name="csrf-token"]');
  var csrf = meta ? meta.getAttribute('content') : '';
  var list = document.getElementById('multi-rdv-slots');
  var box = document.getElementById('multi-rdv-status');
  var slots = [];

  function status(message, category) {
    box.textContent = '';
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    box.appendChild(div);
  }

  function draw() {
    list.textContent = '';
    slots.forEach(function (slot, i) {
      var li = document.createElement('li');
      li.textContent = qnFr.wallDateTime(slot) + ' ';
      var remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'btn btn-sm btn-outline';
      remove.textContent = 'Retirer';
      remove.addEventListener('click', function () { slots.splice(i, 1); draw(); });
      li.appendChild(remove);
      list.appendChild(li);
    });
  }

  document.getElementById('multi-rdv-add').addEventListener('click', function () {
    var v = document.getElementById('multi-rdv-slot').value;
    if (v && slots.indexOf(v) < 0 && slots.length < 52) { slots.push(v); draw(); }
  });

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (!slots.length) { status('Ajoutez au moins un créneau.', 'warning'); return; }
    var body = {
      patient_id: Number(form.dataset.patient),
      orthoptiste_id: Number(document.getElementById('multi-rdv-orthoptiste').value),
      prestation_id: Number(document.getElementById('multi-rdv-prestation').value),
      duration: Number(document.getElementById('multi-rdv-duree').value || 30),
      motif: document.getElementById('multi-rdv-motif').value,
      slots: slots
    };
    fetch(form.dataset.url, {method: 'POST', credentials: 'same-origin',
                             headers: {'Accept': 'application/json', 'Content-Type': 'application/json', 'X-CSRFToken': csrf},
                             body: JSON.stringify(body)})
      .then(function (res) { return res.json().then(function (data) { return {ok: res.ok, data: data}; }); })
      .then(function (r) {
        if (!r.ok) { status(r.data.error || 'Erreur', 'error'); return; }
        var text = r.data.created + ' rendez-vous créé(s).';
        if (r.data.errors.length) text += ' ' + r.data.errors.join(' ; ');
        status(text, r.data.errors.length ? 'warning' : 'success');
        if (r.data.created) { slots = []; draw(); }
      })
      .catch(function () { status('Erreur réseau', 'error'); });
  });
})();

// The rehabilitation session form: the patient search, the axes of the chosen type, the act and duration
// the type proposes, and the fields of the type's default template posted as details_<name>.
(function () {
  'use strict';
  var form = document.getElementById('seance-form');
  if (!form) return;

  function parse(text, fallback) {
    try { return JSON.parse(text || ''); } catch (e) { return fallback; }
  }
  var types = parse(form.dataset.sessionTypes, []);
  var acts = parse(form.dataset.acteTypes, []);
  var details = parse(form.dataset.details, {});
  var templateFields = parse(form.dataset.templateFields, {});
  var typeSelect = document.getElementById('type_reeducation');
  var axisSelect = document.getElementById('axe_travaille');
  var actSelect = document.getElementById('acte_type_id');
  var duration = document.getElementById('duree');

  // Patient search.
  var display = document.getElementById('patient_display');
  var hidden = document.getElementById('patient_id');
  var results = document.getElementById('patient-results');
  var pending = null;
  display.addEventListener('input', function () {
    hidden.value = '';
    var q = display.value.trim();
    clearTimeout(pending);
    if (q.length < 2) { results.hidden = true; return; }
    pending = setTimeout(function () {
      fetch('/reeducation/api/patients/search?q=' + encodeURIComponent(q) + '&limit=10',
            {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
        .then(function (res) { return res.json(); })
        .then(function (data) {
          results.textContent = '';
          (data.patients || []).forEach(function (p) {
            var li = document.createElement('li');
            li.setAttribute('role', 'option');
            li.className = 'autocomplete-item';
            li.textContent = p.full_name + (p.date_naissance ? ' (' + p.date_naissance + ')' : '');
            li.addEventListener('click', function () {
              hidden.value = p.id;
              display.value = p.full_name;
              results.hidden = true;
            });
            results.appendChild(li);
          });
          results.hidden = !results.children.length;
        })
        .catch(function () { results.hidden = true; });
    }, 200);
  });

  // The legacy label whose axes a type value offers.
  var LABELS = {vision_bino: 'Vision binoculaire', vision_binoculaire: 'Vision binoculaire',
                fatigue_visuelle: 'Fatigue visuelle', neurovisuel: 'Neurovisuelle et cognitive',
                neurovisuelle: 'Neurovisuelle et cognitive', basse_vision: 'Basse vision',
                motrice_posturale: 'Motrice et posturale', IDC: 'Vision binoculaire', NV: 'Neurovisuelle et cognitive'};

  function option(value, label, selected) {
    var o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    if (selected) o.selected = true;
    return o;
  }

  function fillAxes(type, current) {
    var label = LABELS[type] || type;
    if (!label) { axisSelect.textContent = ''; return Promise.resolve(); }
    return fetch('/reeducation/api/axes/' + encodeURIComponent(label),
                 {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) { return res.json(); })
      .then(function (data) {
        var axes = (data.axes || []).map(function (a) { return a.value; });
        if (!axes.length) axes = ['Standard'];
        axisSelect.textContent = '';
        if (axes.indexOf(current) < 0) axisSelect.appendChild(option('', 'Sélectionnez un axe', true));
        axes.forEach(function (a) { axisSelect.appendChild(option(a, a, a === current)); });
      })
      .catch(function () {});
  }

  function fillTemplateFields(type) {
    var box = document.getElementById('template-fields');
    var body = document.getElementById('template-fields-body');
    var current = {};
    body.querySelectorAll('[name^="details_"]').forEach(function (el) { current[el.name.slice(8)] = el.value; });
    body.textContent = '';
    var fields = templateFields[type] || [];
    fields.forEach(function (f) {
      var group = document.createElement('div');
      group.className = 'form-group';
      var label = document.createElement('label');
      label.className = 'form-label';
      label.htmlFor = 'details_' + f.name;
      label.textContent = f.label;
      var input = document.createElement(f.kind === 'textarea' ? 'textarea' : 'input');
      if (f.kind !== 'textarea') input.type = f.kind === 'number' ? 'number' : (f.kind === 'date' ? 'date' : 'text');
      input.className = 'form-control';
      input.id = input.name = 'details_' + f.name;
      var value = current[f.name] !== undefined ? current[f.name] : details[f.name];
      if (value !== undefined && value !== null) input.value = value;
      group.appendChild(label);
      group.appendChild(input);
      body.appendChild(group);
    });
    box.hidden = !fields.length;
  }

  function typeOf(value) {
    for (var i = 0; i < types.length; i++) if (types[i].id === value) return types[i];
    return null;
  }

  typeSelect.addEventListener('change', function () {
    fillAxes(typeSelect.value, '');
    fillTemplateFields(typeSelect.value);
    var t = typeOf(typeSelect.value);
    if (t && t.acte_type_id) {
      actSelect.value = String(t.acte_type_id);
      if (t.duree) duration.value = t.duree;
    }
  });
  actSelect.addEventListener('change', function () {
    for (var i = 0; i < acts.length; i++)
      if (String(acts[i].id) === actSelect.value && acts[i].duree && !duration.value) duration.value = acts[i].duree;
  });

  // The empty creation page fills the axes of the preselected type; a page sent back keeps its list.
  if (typeSelect.value && axisSelect.options.length === 0) fillAxes(typeSelect.value, '');
  fillTemplateFields(typeSelect.value);
})();

// The prescription form: the lines live in the hidden field `lignes_json` as a JSON array and are edited
// as a list; choosing a template replaces the lines with the template's.
(function () {
  'use strict';
  var form = document.getElementById('ordonnance-form');
  var hidden = document.getElementById('lignes_json');
  var list = document.getElementById('ordonnance-lignes');
  if (!form || !hidden || !list) return;
  var lines = window.QnPrescriptionLines(list);

  try { lines.set(hidden.value ? JSON.parse(hidden.value) : []); } catch (e) { lines.set([]); }

  document.getElementById('ajouter-ligne').addEventListener('click', function () { lines.add({}); });

  var choice = document.getElementById('template-choice');
  if (choice) choice.addEventListener('change', function () {
    if (!choice.value) return;
    fetch('/documents/api/template/' + encodeURIComponent(choice.value), {credentials: 'same-origin'})
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (t) {
        if (!t) return;
        document.getElementById('template_id').value = t.id;
        lines.set(t.contenu);
      });
  });

  form.addEventListener('submit', function () { hidden.value = JSON.stringify(lines.get()); });
})();

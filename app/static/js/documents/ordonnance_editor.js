// The prescription line editor: the lines live in the hidden field `lignes_json` as a JSON array of
// {acte, posologie}; the list shows them as inputs and writes the array back before the form is sent.
// Lines are built with DOM calls so a typed value is never parsed as markup.
(function () {
  'use strict';
  var form = document.getElementById('ordonnance-form');
  var hidden = document.getElementById('lignes_json');
  var list = document.getElementById('ordonnance-lignes');
  if (!form || !hidden || !list) return;

  function addLine(line) {
    var item = document.createElement('li');
    var acte = document.createElement('input');
    acte.className = 'form-control ligne-acte';
    acte.placeholder = 'Acte';
    acte.value = line.acte || line.designation || line.treatment || '';
    var posologie = document.createElement('input');
    posologie.className = 'form-control ligne-posologie';
    posologie.placeholder = 'Posologie';
    posologie.value = line.posologie || line.dosage || '';
    var remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-sm btn-outline';
    remove.textContent = 'Retirer';
    remove.addEventListener('click', function () { item.remove(); });
    item.append(acte, posologie, remove);
    list.appendChild(item);
  }

  function setLines(lines) {
    list.textContent = '';
    (Array.isArray(lines) ? lines : []).forEach(function (l) { if (l && typeof l === 'object') addLine(l); });
  }

  try { setLines(hidden.value ? JSON.parse(hidden.value) : []); } catch (e) { setLines([]); }

  document.getElementById('ajouter-ligne').addEventListener('click', function () { addLine({}); });

  var choice = document.getElementById('template-choice');
  if (choice) choice.addEventListener('change', function () {
    if (!choice.value) return;
    fetch('/documents/api/template/' + encodeURIComponent(choice.value), {credentials: 'same-origin'})
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (t) {
        if (!t) return;
        document.getElementById('template_id').value = t.id;
        setLines(t.contenu);
      });
  });

  form.addEventListener('submit', function () {
    var lines = [];
    list.querySelectorAll('li').forEach(function (item) {
      var acte = item.querySelector('.ligne-acte').value.trim();
      var posologie = item.querySelector('.ligne-posologie').value.trim();
      if (acte || posologie) lines.push({acte: acte, posologie: posologie});
    });
    hidden.value = JSON.stringify(lines);
  });
})();

// A list of prescription lines ({acte, posologie}) edited as pairs of inputs, shared by the prescription
// form and the template settings. Lines are built with DOM calls so a typed value is never parsed as markup.
window.QnPrescriptionLines = function (list) {
  'use strict';
  function add(line) {
    line = line || {};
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
  function set(lines) {
    list.textContent = '';
    (Array.isArray(lines) ? lines : []).forEach(function (l) { if (l && typeof l === 'object') add(l); });
  }
  // The filled lines, in order; a line left empty on both sides is dropped.
  function get() {
    var lines = [];
    list.querySelectorAll('li').forEach(function (item) {
      var acte = item.querySelector('.ligne-acte').value.trim();
      var posologie = item.querySelector('.ligne-posologie').value.trim();
      if (acte || posologie) lines.push({acte: acte, posologie: posologie});
    });
    return lines;
  }
  return {add: add, set: set, get: get};
};

// The import dialog of the services list: the practice's act types, each with a tick box and a
// duration, sent as one JSON list with the CSRF token in the header.
(function () {
  'use strict';
  var dialog = document.getElementById('import-dialog');
  var open = document.getElementById('import-open');
  if (!dialog || !open) return;
  var meta = document.querySelector('meta[name="csrf-token"]');
  var call = window.QnJson.client('/planning', meta ? meta.content : '');
  var status = window.QnJson.statusBox('import-status');
  var rows = document.getElementById('import-rows');

  function cell(child) {
    var td = document.createElement('td');
    if (typeof child === 'string') td.textContent = child; else td.appendChild(child);
    return td;
  }

  open.addEventListener('click', function () {
    fetch('/planning/api/actes', {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (!data.actes) throw new Error(data.error || 'Erreur');
        rows.textContent = '';
        data.actes.forEach(function (acte) {
          var tr = document.createElement('tr');
          var box = document.createElement('input');
          box.type = 'checkbox';
          box.value = acte.id;
          box.setAttribute('aria-label', acte.nom);
          var minutes = document.createElement('input');
          minutes.type = 'number';
          minutes.min = '5';
          minutes.max = '480';
          minutes.value = '30';
          minutes.className = 'form-control';
          minutes.setAttribute('aria-label', 'Durée de ' + acte.nom);
          tr.appendChild(cell(box));
          tr.appendChild(cell(acte.nom));
          tr.appendChild(cell(acte.categorie));
          tr.appendChild(cell(minutes));
          rows.appendChild(tr);
        });
        dialog.showModal();
      })
      .catch(function (err) { status(err.message, 'error'); });
  });

  document.getElementById('import-cancel').addEventListener('click', function () { dialog.close(); });

  document.getElementById('import-send').addEventListener('click', function () {
    var chosen = [];
    rows.querySelectorAll('tr').forEach(function (tr) {
      var inputs = tr.querySelectorAll('input');
      if (inputs[0].checked) chosen.push({acte_id: Number(inputs[0].value), duree_minutes: Number(inputs[1].value)});
    });
    call('POST', '/prestations/import-from-actes', chosen).then(function (data) {
      dialog.close();
      var text = data.prestations_creees + ' prestation(s) importée(s)';
      if (data.prestations_ignorees) {
        text += ', ' + data.prestations_ignorees + ' ignorée(s) : ' +
          data.details_ignorees.map(function (d) { return d.nom + ' (' + d.raison + ')'; }).join(', ');
      }
      status(text, data.prestations_creees ? 'success' : 'warning');
      if (data.prestations_creees) window.setTimeout(function () { window.location.reload(); }, 800);
    }).catch(function (err) { status(err.message, 'error'); });
  });
})();

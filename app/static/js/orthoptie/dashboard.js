// The orthoptic follow-up page: each dossier with its initial assessment grid, objectives and session
// table. The page keeps each dossier's version and sends it back; after a conflict it reloads. Every
// text from the dossiers is inserted as text.
(function () {
  'use strict';

  function readJson(id) { return JSON.parse(document.getElementById(id).textContent); }

  var root = document.getElementById('ortho-dossiers');
  var csrf = root.getAttribute('data-csrf');
  var patientId = parseInt(root.getAttribute('data-patient-id'), 10);
  var dossiers = readJson('ortho-dossiers-data');
  var protocols = readJson('ortho-protocols-data');
  var bilanFields = readJson('ortho-bilan-fields-data');
  var headerFields = readJson('ortho-bilan-header-data');
  var actes = readJson('ortho-actes-data');
  var canUpdate = root.getAttribute('data-can-update') === 'true';
  var canDelete = root.getAttribute('data-can-delete') === 'true';

  function status(message, category) {
    var box = document.getElementById('ortho-status');
    box.textContent = '';
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    box.appendChild(div);
  }

  function call(method, path, body) {
    var options = {method: method, credentials: 'same-origin',
                   headers: {'Accept': 'application/json', 'X-CSRFToken': csrf}};
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch('/patients' + path, options).then(function (res) {
      return res.json().catch(function () { return {error: 'Réponse invalide du serveur'}; }).then(function (data) {
        if (res.status === 409 && data.error === 'conflict') {
          status('Le dossier a été modifié entre-temps : la page est rechargée.', 'warning');
          window.location.reload();
          throw new Error('conflict');
        }
        if (!res.ok || !data.success) throw new Error(data.error || 'Erreur');
        return data;
      });
    });
  }

  function failed(err) { if (err.message !== 'conflict') status(err.message, 'danger'); }

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function fieldInput(field, value, onChange) {
    var wrap = el('label', {'class': 'form-group', 'style': 'grid-column: span ' + (field.span || 1)});
    wrap.appendChild(el('span', {}, field.label));
    var input = field.textarea ? el('textarea', {'class': 'form-control'}) : el('input', {'class': 'form-control', 'type': field.type === 'date' ? 'date' : 'text'});
    input.setAttribute('name', field.key);
    if (field.placeholder) input.setAttribute('placeholder', field.placeholder);
    input.value = value || '';
    input.addEventListener('input', function () { onChange(input.value); });
    wrap.appendChild(input);
    return wrap;
  }

  function select(options, value, onChange) {
    var s = el('select', {'class': 'form-control'});
    s.appendChild(el('option', {'value': ''}, '—'));
    options.forEach(function (o) { s.appendChild(el('option', {'value': o}, o)); });
    s.value = value || '';
    s.addEventListener('change', function () { onChange(s.value); });
    return s;
  }

  function renderDossier(d) {
    var config = protocols[d.type_protocole] || protocols.IDC;
    var doc = d.data;
    doc.bilan = doc.bilan || {};
    doc.objectifs = doc.objectifs || [];
    doc.seances = doc.seances || [];
    var card = el('section', {'class': 'card', 'data-dossier-id': d.id});
    var head = el('div', {'class': 'card-header'});
    head.appendChild(el('h2', {}, config.name + ' (' + config.shortName + ')'));
    var save = el('button', {'class': 'btn btn-primary', 'type': 'button', 'data-action': 'save'}, 'Enregistrer');
    save.addEventListener('click', function () {
      call('POST', '/api/dossier/' + d.id + '/save', {expected_version: d.data_version, data: doc}).then(function (r) {
        d.data_version = r.new_version;
        status('Dossier enregistré.', 'success');
      }).catch(failed);
    });
    head.appendChild(save);
    var archive = el('button', {'class': 'btn btn-warning', 'type': 'button', 'data-action': 'archive'}, 'Archiver');
    archive.addEventListener('click', function () {
      if (!window.confirm('Archiver ce dossier ?')) return;
      call('POST', '/api/dossier/' + d.id + '/archive', {}).then(function () { window.location.reload(); }).catch(failed);
    });
    head.appendChild(archive);
    // A dossier without sessions may still change protocol or be deleted; once it holds one it can only be
    // archived, so both buttons go when the first session is added.
    var emptyOnly = [];
    if (!doc.seances.length && canUpdate) {
      var other = d.type_protocole === 'NV' ? 'IDC' : 'NV';
      var otherName = protocols[other] ? protocols[other].shortName : other;
      var change = el('button', {'class': 'btn btn-outline', 'type': 'button', 'data-action': 'update-type'},
                      'Passer en protocole ' + otherName);
      change.addEventListener('click', function () {
        if (!window.confirm('Passer ce dossier en protocole ' + otherName + ' ? Les saisies non enregistrées seront perdues.')) return;
        call('POST', '/api/dossier/' + d.id + '/update-type', {type_protocole: other})
          .then(function () { window.location.reload(); }).catch(failed);
      });
      head.appendChild(change);
      emptyOnly.push(change);
    }
    if (!doc.seances.length && canDelete) {
      var remove = el('button', {'class': 'btn btn-danger', 'type': 'button', 'data-action': 'delete'}, 'Supprimer');
      remove.addEventListener('click', function () {
        if (!window.confirm('Supprimer définitivement ce dossier ?')) return;
        call('DELETE', '/api/dossier/' + d.id + '/delete').then(function () {
          card.remove();
          status('Dossier supprimé.', 'success');
        }).catch(failed);
      });
      head.appendChild(remove);
      emptyOnly.push(remove);
    }
    card.appendChild(head);

    card.appendChild(el('h3', {}, 'Bilan initial'));
    var grid = el('div', {'class': 'ortho-grid', 'style': 'display:grid;grid-template-columns:repeat(3,1fr);gap:.5rem'});
    headerFields.concat(bilanFields[d.type_protocole] || []).forEach(function (f) {
      grid.appendChild(fieldInput(f, doc.bilan[f.key], function (v) { doc.bilan[f.key] = v; }));
    });
    card.appendChild(grid);

    card.appendChild(el('h3', {}, 'Objectifs'));
    var list = el('ul', {'class': 'ortho-objectifs'});
    doc.objectifs.forEach(function (o) { list.appendChild(el('li', {}, o.description)); });
    card.appendChild(list);
    var objInput = el('input', {'class': 'form-control', 'type': 'text', 'name': 'objectif', 'placeholder': 'Nouvel objectif'});
    var objButton = el('button', {'class': 'btn btn-outline', 'type': 'button', 'data-action': 'add-objectif'}, 'Ajouter l\u2019objectif');
    objButton.addEventListener('click', function () {
      call('POST', '/api/dossier/' + d.id + '/add-objectif', {description: objInput.value}).then(function (r) {
        doc.objectifs.push(r.objectif);
        d.data_version = r.version;
        list.appendChild(el('li', {}, r.objectif.description));
        objInput.value = '';
      }).catch(failed);
    });
    card.appendChild(objInput);
    card.appendChild(objButton);

    card.appendChild(el('h3', {}, 'Séances'));
    var table = el('table', {'class': 'table ortho-seances'});
    var hrow = el('tr');
    ['Date'].concat(config.columns.map(function (c) { return c.label; })).concat(['Acte']).forEach(function (t) {
      hrow.appendChild(el('th', {}, t));
    });
    var thead = el('thead');
    thead.appendChild(hrow);
    table.appendChild(thead);
    var tbody = el('tbody');
    function addRow(row) {
      var tr = el('tr', {'data-seance-id': row.id});
      var dateCell = el('td');
      var date = el('input', {'class': 'form-control', 'type': 'date', 'name': 'date'});
      date.value = row.date || '';
      date.addEventListener('change', function () { row.date = date.value; });
      dateCell.appendChild(date);
      tr.appendChild(dateCell);
      config.columns.forEach(function (c) {
        var td = el('td');
        if (c.type === 'select') {
          td.appendChild(select(c.options, row[c.key], function (v) { row[c.key] = v; }));
        } else {
          var input = el('input', {'class': 'form-control', 'type': 'text', 'name': c.key});
          input.value = row[c.key] || '';
          input.addEventListener('input', function () { row[c.key] = input.value; });
          td.appendChild(input);
        }
        tr.appendChild(td);
      });
      tr.appendChild(el('td', {}, row.acte_nom || ''));
      tbody.appendChild(tr);
    }
    doc.seances.forEach(addRow);
    table.appendChild(tbody);
    card.appendChild(table);

    var form = el('div', {'class': 'row ortho-add-seance'});
    var acte = el('select', {'class': 'form-control', 'name': 'acte_type_id'});
    acte.appendChild(el('option', {'value': ''}, 'Acte du protocole'));
    actes.forEach(function (a) { acte.appendChild(el('option', {'value': String(a.id)}, a.nom)); });
    var newDate = el('input', {'class': 'form-control', 'type': 'date', 'name': 'new_date'});
    var add = el('button', {'class': 'btn btn-success', 'type': 'button', 'data-action': 'add-seance'}, 'Ajouter une séance');
    add.addEventListener('click', function () {
      var body = {expected_version: d.data_version, seance: {date: newDate.value}};
      if (acte.value) body.acte_type_id = parseInt(acte.value, 10);
      call('POST', '/api/dossier/' + d.id + '/add-seance', body).then(function (r) {
        doc.seances.push(r.seance);
        d.data_version = r.new_version;
        addRow(r.seance);
        emptyOnly.forEach(function (b) { b.remove(); });
        emptyOnly = [];
        status('Séance ajoutée.', 'success');
      }).catch(failed);
    });
    form.appendChild(acte);
    form.appendChild(newDate);
    form.appendChild(add);
    card.appendChild(form);
    return card;
  }

  dossiers.forEach(function (d) { root.appendChild(renderDossier(d)); });

  Array.prototype.forEach.call(document.querySelectorAll('[data-create-dossier]'), function (button) {
    button.addEventListener('click', function () {
      call('POST', '/api/dossier/create', {patient_id: patientId, type_protocole: button.getAttribute('data-create-dossier')})
        .then(function () { window.location.reload(); }).catch(failed);
    });
  });
})();

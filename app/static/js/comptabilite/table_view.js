// The spreadsheet view: loads the period's billing sessions, edits status and payment type in place or a
// whole row at once, adds and deletes rows, sorts and searches through the list endpoint. A refused edit
// puts the cell back and shows the server's French text.
(function () {
  'use strict';
  var page = document.getElementById('table-view');
  if (!page) return;
  var base = page.getAttribute('data-api');
  var call = QnJson.client(base, page.getAttribute('data-csrf'));
  var status = QnJson.statusBox('tv-status');
  var state = {sort_by: 'date_seance', sort_order: 'desc', options: null};
  var tbody = document.querySelector('#tv-table tbody');
  var canUpdate = page.getAttribute('data-can-update') === 'true';
  var ownOnly = page.getAttribute('data-own-only') === 'true';
  var userId = Number(page.getAttribute('data-user-id'));

  function money(v) { return Number(v || 0).toFixed(2).replace('.', ',') + ' €'; }
  function frDate(iso) { return iso ? iso.slice(8, 10) + '/' + iso.slice(5, 7) + '/' + iso.slice(0, 4) : ''; }
  function el(tag, text) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }
  function select(values, current, withEmpty) {
    var s = document.createElement('select');
    s.className = 'form-control form-control-sm';
    if (withEmpty) s.appendChild(el('option', ''));
    values.forEach(function (v) {
      var o = el('option', v.nom !== undefined ? v.nom : v);
      o.value = v.id !== undefined ? v.id : v;
      s.appendChild(o);
    });
    s.value = current === null || current === undefined ? '' : String(current);
    return s;
  }

  function query() {
    var q = new URLSearchParams();
    q.set('period', document.getElementById('tv-period').value);
    q.set('start_date', document.getElementById('tv-start').value);
    q.set('end_date', document.getElementById('tv-end').value);
    q.set('search', document.getElementById('tv-search').value);
    q.set('sort_by', state.sort_by);
    q.set('sort_order', state.sort_order);
    return q.toString();
  }

  function load() {
    return fetch(base + '?' + query(), {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) { return res.json(); })
      .then(function (data) {
        if (data.error) throw new Error(data.error);
        state.options = data.options;
        render(data);
      })
      .catch(function (e) { status(e.message, 'danger'); });
  }

  // One cell edited in place: the server's refusal puts the previous value back.
  function cellEdit(item, field, values, current, apply) {
    var td = el('td');
    var s = select(values, current, field === 'payment_mode');
    s.setAttribute('data-field', field);
    var previous = s.value;
    s.addEventListener('change', function () {
      var sent = s.value;
      call('POST', '/update', {id: item.id, type: 'recette', field: field, value: sent})
        .then(function () { previous = sent; apply(sent); status('Modification enregistrée.', 'success'); })
        .catch(function (e) { s.value = previous; status(e.message, 'danger'); });
    });
    td.appendChild(s);
    return td;
  }

  function render(data) {
    tbody.textContent = '';
    if (!data.items.length) {
      var empty = el('td', 'Aucune séance sur cette période.');
      empty.colSpan = 11;
      empty.className = 'table-empty';
      var r = el('tr');
      r.appendChild(empty);
      tbody.appendChild(r);
    }
    data.items.forEach(function (item) {
      var tr = el('tr');
      tr.setAttribute('data-id', item.id);
      tr.appendChild(el('td', frDate(item.date_seance)));
      tr.appendChild(el('td', item.patient_full_name));
      tr.appendChild(el('td', item.acte_nom));
      tr.appendChild(el('td', money(item.montant_total)));
      tr.appendChild(el('td', money(item.part_ameli)));
      tr.appendChild(el('td', money(item.part_mutuelle)));
      var paid = el('td', frDate(item.date_paiement));
      tr.appendChild(cellEdit(item, 'status', data.options.statuts, item.statut, function () { load(); }));
      tr.appendChild(cellEdit(item, 'payment_mode', data.options.type_reglements, item.type_reglement, function () {}));
      tr.appendChild(paid);
      tr.appendChild(el('td', item.practitioner_full_name));
      var del = el('button', 'Supprimer');
      del.type = 'button';
      del.className = 'btn btn-danger btn-sm';
      del.addEventListener('click', function () {
        if (!window.confirm('Supprimer cette séance ?')) return;
        call('POST', '/delete', {id: item.id})
          .then(function () { status('Séance supprimée.', 'success'); load(); })
          .catch(function (e) { status(e.message, 'danger'); });
      });
      var tdDel = el('td');
      // A practitioner changes only his own sessions: the others' rows offer no edit.
      if (canUpdate && (!ownOnly || item.practitioner_id === userId)) {
        var edit = el('button', 'Modifier');
        edit.type = 'button';
        edit.className = 'btn btn-outline btn-sm';
        edit.setAttribute('data-action', 'edit');
        edit.addEventListener('click', function () { editRow(tr, item); });
        tdDel.appendChild(edit);
      }
      tdDel.appendChild(del);
      tr.appendChild(tdDel);
      tbody.appendChild(tr);
    });
    document.getElementById('tv-count').textContent = data.totals.count;
    document.getElementById('tv-total').textContent = money(data.totals.montant_total);
    document.getElementById('tv-ameli').textContent = money(data.totals.part_ameli);
    document.getElementById('tv-mutuelle').textContent = money(data.totals.part_mutuelle);
  }

  function input(type, value) {
    var i = document.createElement('input');
    i.type = type;
    i.className = 'form-control form-control-sm';
    i.value = value === null || value === undefined ? '' : String(value);
    return i;
  }

  // The whole row edited at once: date, patient, act, amount, status, payment date and type, saved together.
  // The amount is kept when the act changes; the server recomputes the shares.
  function editRow(tr, item) {
    var o = state.options;
    var fields = {
      date_seance: input('date', item.date_seance),
      patient_id: select(o.all_patients, item.patient_id, false),
      acte_type_id: select(o.all_actes, item.acte_id, false),
      montant_total: input('number', Number(item.montant_total || 0).toFixed(2)),
      statut: select(o.statuts, item.statut, false),
      date_paiement: input('date', item.date_paiement),
      type_reglement: select(o.type_reglements, item.type_reglement, true)
    };
    fields.montant_total.step = '0.01';
    fields.montant_total.min = '0';
    tr.textContent = '';
    tr.classList.add('tv-editing');
    ['date_seance', 'patient_id', 'acte_type_id', 'montant_total'].forEach(function (k) {
      var td = el('td');
      fields[k].setAttribute('data-edit', k);
      td.appendChild(fields[k]);
      tr.appendChild(td);
    });
    tr.appendChild(el('td', money(item.part_ameli)));
    tr.appendChild(el('td', money(item.part_mutuelle)));
    ['statut', 'type_reglement', 'date_paiement'].forEach(function (k) {
      var td = el('td');
      fields[k].setAttribute('data-edit', k);
      td.appendChild(fields[k]);
      tr.appendChild(td);
    });
    tr.appendChild(el('td', item.practitioner_full_name));
    var save = el('button', 'Enregistrer');
    save.type = 'button';
    save.className = 'btn btn-primary btn-sm';
    save.setAttribute('data-action', 'save-row');
    var cancel = el('button', 'Annuler');
    cancel.type = 'button';
    cancel.className = 'btn btn-secondary btn-sm';
    cancel.addEventListener('click', load);
    save.addEventListener('click', function () {
      var body = {id: item.id};
      Object.keys(fields).forEach(function (k) { body[k] = fields[k].value; });
      // An unchanged payment date is left to the server, which dates a session newly « Payé » today.
      if (body.date_paiement === (item.date_paiement || '')) delete body.date_paiement;
      save.disabled = true;
      call('POST', '/update-full', body)
        .then(function () { status('Séance modifiée.', 'success'); load(); })
        .catch(function (e) { save.disabled = false; status(e.message, 'danger'); });
    });
    var td = el('td');
    td.appendChild(save);
    td.appendChild(cancel);
    tr.appendChild(td);
  }

  // A new row: patient, act and date, then saved as a new session.
  function addRow() {
    if (!state.options || document.getElementById('tv-new')) return;
    var tr = el('tr');
    tr.id = 'tv-new';
    var date = document.createElement('input');
    date.type = 'date';
    date.className = 'form-control form-control-sm';
    date.value = new Date().toISOString().slice(0, 10);
    var patient = select(state.options.all_patients, '', true);
    patient.id = 'tv-new-patient';
    var acte = select(state.options.all_actes, '', true);
    acte.id = 'tv-new-acte';
    [date, patient, acte].forEach(function (input) {
      var td = el('td');
      td.appendChild(input);
      tr.appendChild(td);
    });
    var save = el('button', 'Enregistrer');
    save.type = 'button';
    save.id = 'tv-new-save';
    save.className = 'btn btn-primary btn-sm';
    save.addEventListener('click', function () {
      call('POST', '/create', {patient_id: patient.value, acte_type_id: acte.value, date_seance: date.value})
        .then(function () { status('Séance ajoutée.', 'success'); load(); })
        .catch(function (e) { status(e.message, 'danger'); });
    });
    var td = el('td');
    td.colSpan = 8;
    td.appendChild(save);
    tr.appendChild(td);
    tbody.insertBefore(tr, tbody.firstChild);
  }

  document.getElementById('tv-period').addEventListener('change', function (e) {
    var custom = e.target.value === 'custom';
    document.getElementById('tv-start').hidden = !custom;
    document.getElementById('tv-end').hidden = !custom;
    load();
  });
  ['tv-start', 'tv-end'].forEach(function (id) { document.getElementById(id).addEventListener('change', load); });
  var timer = null;
  document.getElementById('tv-search').addEventListener('input', function () {
    window.clearTimeout(timer);
    timer = window.setTimeout(load, 250);
  });
  document.querySelectorAll('.tv-sort').forEach(function (b) {
    b.addEventListener('click', function () {
      var key = b.getAttribute('data-key');
      state.sort_order = state.sort_by === key && state.sort_order === 'desc' ? 'asc' : 'desc';
      state.sort_by = key;
      load();
    });
  });
  document.getElementById('tv-add').addEventListener('click', addRow);
  load();
})();

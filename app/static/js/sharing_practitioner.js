// The sharing page: fills both tables from the JSON endpoints and sends each change at once.
(function () {
  'use strict';
  var page = document.getElementById('sharing-page');
  var cfg = {base: page.getAttribute('data-api'), csrf: page.getAttribute('data-csrf')};
  var KINDS = ['patients', 'planning', 'bilans', 'seances', 'comptabilite', 'actes'];
  var LABELS = {patients: 'Patients', planning: 'Planning', bilans: 'Bilans', seances: 'Séances',
                comptabilite: 'Comptabilité', actes: 'Actes'};

  var status = QnJson.statusBox('sharing-status');
  var call = QnJson.client(cfg.base, cfg.csrf);

  function afterChange(promise) {
    return promise.then(function (data) {
      status(data.message, 'success');
    }).catch(function (err) {
      status(err.message, 'error');
    }).then(load);
  }

  function cell(text) {
    var td = document.createElement('td');
    td.textContent = text;
    return td;
  }

  function checkbox(checked, label, onChange) {
    var td = document.createElement('td');
    var input = document.createElement('input');
    input.type = 'checkbox';
    input.checked = !!checked;
    input.setAttribute('aria-label', label);
    input.addEventListener('change', function () { onChange(input.checked); });
    td.appendChild(input);
    return td;
  }

  function button(text, cls, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-sm ' + cls;
    b.textContent = text;
    b.addEventListener('click', onClick);
    return b;
  }

  function empty(tbody, columns, text) {
    var tr = document.createElement('tr');
    var td = cell(text);
    td.colSpan = columns;
    td.className = 'table-empty';
    tr.appendChild(td);
    tbody.appendChild(tr);
  }

  function renderColleagues(list) {
    var tbody = document.querySelector('#sharing-colleagues tbody');
    tbody.textContent = '';
    if (!list.length) return empty(tbody, 8, 'Aucun collègue praticien dans le cabinet');
    list.forEach(function (c) {
      var tr = document.createElement('tr');
      tr.dataset.colleague = c.id;
      tr.appendChild(cell(c.avatar_initials + ' · ' + c.name + ' (' + c.email + ')'));
      KINDS.forEach(function (k) {
        tr.appendChild(checkbox(c.permissions[k], LABELS[k] + ' pour ' + c.name, function (on) {
          var body = {};
          body[k] = on;
          afterChange(call('PUT', '/grant/' + c.id, body));
        }));
      });
      var actions = document.createElement('td');
      actions.appendChild(button('Tout partager', 'btn-primary', function () {
        afterChange(call('POST', '/grant-all/' + c.id));
      }));
      actions.appendChild(button('Tout retirer', 'btn-secondary', function () {
        afterChange(call('POST', '/revoke-all/' + c.id));
      }));
      tr.appendChild(actions);
      tbody.appendChild(tr);
    });
  }

  function renderAccess(list) {
    var tbody = document.querySelector('#sharing-my-access tbody');
    tbody.textContent = '';
    if (!list.length) return empty(tbody, 7, 'Aucun collègue ne partage de données avec vous');
    list.forEach(function (a) {
      var tr = document.createElement('tr');
      tr.appendChild(cell(a.grantor_name));
      KINDS.forEach(function (k) {
        if (!a.permissions[k]) return tr.appendChild(cell('—'));
        tr.appendChild(checkbox(a.view[k], 'Afficher ' + LABELS[k] + ' de ' + a.grantor_name, function (on) {
          var body = {};
          body[k] = on;
          afterChange(call('PUT', '/my-access/' + a.grantor_id, body));
        }));
      });
      tbody.appendChild(tr);
    });
  }

  function load() {
    call('GET', '/colleagues').then(function (d) { renderColleagues(d.colleagues); })
      .catch(function (err) { status(err.message, 'error'); });
    call('GET', '/my-access').then(function (d) { renderAccess(d.access); })
      .catch(function (err) { status(err.message, 'error'); });
  }

  document.addEventListener('DOMContentLoaded', load);
})();

// The session types page: a dialog creates or changes a type, the rows reorder by drag and drop, and
// every change goes through the JSON interface, then the page reloads its list. Names and texts typed by
// users are only ever set as text.
(function () {
  'use strict';
  var page = document.getElementById('types-page');
  var cfg = {base: page.getAttribute('data-api'), csrf: page.getAttribute('data-csrf')};
  var dialog = document.getElementById('types-dialog');
  var form = document.getElementById('types-form');
  var tbody = document.querySelector('#types-list tbody');

  var status = QnJson.statusBox('types-status');
  var call = QnJson.client(cfg.base, cfg.csrf);

  function reloadAfter(promise) {
    return promise.then(function (data) {
      sessionStorage.setItem('types-seances-message', data.message || 'Enregistré');
      window.location.reload();
    }).catch(function (err) {
      if (dialog.open) dialog.close();
      status(err.message, 'error');
    });
  }

  function open(title) {
    document.getElementById('types-form-title').textContent = title;
    if (typeof dialog.showModal === 'function') dialog.showModal(); else dialog.setAttribute('open', '');
    form.elements.name.focus();
  }

  document.getElementById('types-new').addEventListener('click', function () {
    form.reset();
    form.elements.id.value = '';
    open('Nouveau type');
  });
  document.getElementById('types-form-cancel').addEventListener('click', function () { dialog.close(); });

  function edit(id) {
    call('GET', '/' + id).then(function (data) {
      var t = data.type;
      var row = tbody.querySelector('tr[data-type="' + String(Number(id)) + '"]');
      form.reset();
      form.elements.id.value = t.id;
      form.elements.name.value = t.name || '';
      form.elements.description.value = t.description || '';
      form.elements.icon.value = t.icon || '';
      form.elements.color.value = t.color || 'blue';
      // The one-type answer carries no act fields: the list's row has them.
      if (row) {
        form.elements.tarif.value = row.getAttribute('data-tarif');
        form.elements.duree_minutes.value = row.getAttribute('data-duree');
      }
      open('Modifier le type');
    }).catch(function (err) { status(err.message, 'error'); });
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var body = {
      name: form.elements.name.value,
      description: form.elements.description.value,
      icon: form.elements.icon.value,
      color: form.elements.color.value,
      tarif: Number(form.elements.tarif.value || 0),
      duree_minutes: parseInt(form.elements.duree_minutes.value || '30', 10)
    };
    var id = form.elements.id.value;
    reloadAfter(id ? call('PUT', '/' + id, body) : call('POST', '', body));
  });

  tbody.addEventListener('click', function (event) {
    var button = event.target.closest('button[data-action]');
    if (!button) return;
    var id = button.closest('tr').getAttribute('data-type');
    if (button.getAttribute('data-action') === 'edit') return edit(id);
    if (window.confirm('Supprimer ce type de séance ?')) reloadAfter(call('DELETE', '/' + id));
  });

  if (window.Sortable && tbody.querySelector('tr[data-type]')) {
    window.Sortable.create(tbody, {
      handle: '.drag-handle',
      animation: 150,
      onEnd: function () {
        var order = Array.prototype.map.call(tbody.querySelectorAll('tr[data-type]'), function (tr) {
          return Number(tr.getAttribute('data-type'));
        });
        call('POST', '/reorder', {order: order}).then(function (data) { status(data.message, 'success'); })
          .catch(function (err) { status(err.message, 'error'); });
      }
    });
  }

  var pending = sessionStorage.getItem('types-seances-message');
  if (pending) {
    sessionStorage.removeItem('types-seances-message');
    status(pending, 'success');
  }
}());

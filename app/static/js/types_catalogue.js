// The type catalogue's page, for both kinds of type (assessments, sessions): a form creates or changes a
// type, the rows reorder by drag and drop, and every change goes through the JSON interface, then the
// page reloads its list. The page says what is its kind's own: the form in a dialog (opened by
// #types-new) or on the page, the AI instructions field, the migration button, the deletion question
// (data-confirm) and where the next page finds the message (data-message-key). Names and texts typed by
// users are only ever set as text.
(function () {
  'use strict';
  var page = document.getElementById('types-page');
  var cfg = {
    base: page.getAttribute('data-api'),
    csrf: page.getAttribute('data-csrf'),
    messageKey: page.getAttribute('data-message-key'),
    confirm: page.getAttribute('data-confirm')
  };
  var form = document.getElementById('types-form');
  var tbody = document.querySelector('#types-list tbody');
  var dialog = document.getElementById('types-dialog');
  var title = document.getElementById('types-form-title');
  var prompt = form.elements.ai_prompt;

  var status = QnJson.statusBox('types-status');
  var call = QnJson.client(cfg.base, cfg.csrf);

  function reloadAfter(promise) {
    return promise.then(function (data) {
      sessionStorage.setItem(cfg.messageKey, data.message || 'Enregistré');
      window.location.reload();
    }).catch(function (err) {
      if (dialog && dialog.open) dialog.close();
      status(err.message, 'error');
    });
  }

  function show(text) {
    title.textContent = text;
    if (dialog) {
      if (typeof dialog.showModal === 'function') dialog.showModal(); else dialog.setAttribute('open', '');
    }
    form.elements.name.focus();
  }

  function blank() {
    form.reset();
    form.elements.id.value = '';
    title.textContent = 'Nouveau type';
  }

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
      if (prompt) prompt.value = t.ai_prompt || '';
      // The one-type answer carries no act fields: the list's row has them.
      if (row) {
        form.elements.tarif.value = row.getAttribute('data-tarif');
        form.elements.duree_minutes.value = row.getAttribute('data-duree');
      }
      show('Modifier le type');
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
    if (prompt) body.ai_prompt = prompt.value || null;
    var id = form.elements.id.value;
    reloadAfter(id ? call('PUT', '/' + id, body) : call('POST', '', body));
  });
  document.getElementById('types-form-cancel').addEventListener('click', function () {
    blank();
    if (dialog) dialog.close();
  });

  var create = document.getElementById('types-new');
  if (create) {
    create.addEventListener('click', function () {
      blank();
      show('Nouveau type');
    });
  }

  tbody.addEventListener('click', function (event) {
    var button = event.target.closest('button[data-action]');
    if (!button) return;
    var id = button.closest('tr').getAttribute('data-type');
    if (button.getAttribute('data-action') === 'edit') return edit(id);
    if (window.confirm(cfg.confirm)) reloadAfter(call('DELETE', '/' + id));
  });

  var migrate = document.getElementById('types-migrate');
  if (migrate) {
    migrate.addEventListener('click', function () {
      reloadAfter(call('POST', '/migrate-types'));
    });
  }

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

  var pending = sessionStorage.getItem(cfg.messageKey);
  if (pending) {
    sessionStorage.removeItem(cfg.messageKey);
    status(pending, 'success');
  }
}());

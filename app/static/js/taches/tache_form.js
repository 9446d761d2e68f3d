// The task form: the subtask editor, written into the hidden `subtasks_data` field as a JSON list before
// the form is sent, and the patient chooser backed by the server's search. On the edit page a subtask is
// added, ticked and deleted through its routes at once (the save keeps the subtasks it is not sent, so a
// removal must be made there); titles go with the save. Texts go in as text.
(function () {
  'use strict';
  var form = document.getElementById('tache-form');
  if (!form) return;

  // Subtasks: rows kept in the page, the list serialised on submit.
  var hidden = document.getElementById('subtasks_data');
  var list = document.getElementById('subtask-list');
  var rowTemplate = document.getElementById('subtask-row');
  var fresh = document.getElementById('subtask-new');
  var tacheId = form.dataset.tacheId;
  var csrf = (document.querySelector('meta[name="csrf-token"]') || {}).content || '';

  function status(message, category) {
    var box = document.getElementById('subtask-status');
    box.textContent = '';
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    box.appendChild(div);
  }

  // A subtask route of the task being edited: its answer, or a refusal in French.
  function subtaskCall(path, body) {
    return fetch('/taches/' + encodeURIComponent(tacheId) + '/sous_taches/' + path, {
      method: 'POST', credentials: 'same-origin',
      headers: {'Accept': 'application/json', 'Content-Type': 'application/json', 'X-CSRFToken': csrf},
      body: JSON.stringify(body || {})
    }).then(function (res) {
      return res.json().catch(function () {
        return {success: false, message: res.status === 403 ? 'Permission insuffisante' : 'Réponse invalide du serveur'};
      });
    }).catch(function () {
      return {success: false, message: 'Connexion impossible'};
    }).then(function (data) {
      status(data.message || 'Erreur: la sous-tâche n\'a pas été enregistrée.', data.success ? 'success' : 'error');
      return data;
    });
  }

  // A stored subtask: deleted on the server first; the row goes only once the deletion is done.
  function removeRow(row) {
    if (!row.dataset.id || !tacheId) {
      row.remove();
      return;
    }
    var titre = row.querySelector('[data-field="titre"]').value;
    if (!window.confirm('Supprimer la sous-tâche « ' + titre + ' » ?')) return;
    subtaskCall(encodeURIComponent(row.dataset.id) + '/delete').then(function (data) {
      if (data.success) row.remove();
    });
  }

  // A stored subtask ticked or unticked: toggled on the server at once, the box put back on a refusal.
  function toggleRow(row, box) {
    if (!row.dataset.id || !tacheId) return;
    subtaskCall(encodeURIComponent(row.dataset.id) + '/toggle').then(function (data) {
      box.checked = data.success ? !!data.sous_tache.is_completed : !box.checked;
    });
  }

  function addRow(item) {
    var row = rowTemplate.content.firstElementChild.cloneNode(true);
    if (item.id !== undefined && item.id !== null) row.dataset.id = item.id;
    row.dataset.description = item.description || '';
    row.querySelector('[data-field="titre"]').value = item.titre || '';
    row.querySelector('[data-field="is_completed"]').checked = !!item.is_completed;
    row.querySelector('[data-remove]').addEventListener('click', function () { removeRow(row); });
    var box = row.querySelector('[data-field="is_completed"]');
    box.addEventListener('change', function () { toggleRow(row, box); });
    list.appendChild(row);
  }

  var initial = [];
  try { initial = JSON.parse(hidden.value || '[]'); } catch (e) { initial = []; }
  if (Array.isArray(initial)) initial.forEach(function (item) { if (item && typeof item === 'object') addRow(item); });

  // On the edit page the subtask is made at once; on the creation page it goes with the task.
  function addFresh() {
    var titre = fresh.value.trim();
    if (!titre) return;
    if (!tacheId) {
      addRow({titre: titre});
      fresh.value = '';
      fresh.focus();
      return;
    }
    subtaskCall('create', {titre: titre, description: ''}).then(function (data) {
      if (!data.success) return;
      addRow(data.sous_tache);
      fresh.value = '';
      fresh.focus();
    });
  }
  document.getElementById('subtask-add').addEventListener('click', addFresh);
  fresh.addEventListener('keydown', function (event) {
    if (event.key === 'Enter') {
      event.preventDefault();
      addFresh();
    }
  });

  form.addEventListener('submit', function () {
    var items = [];
    list.querySelectorAll('.subtask-row').forEach(function (row) {
      var item = {titre: row.querySelector('[data-field="titre"]').value.trim(),
                  description: row.dataset.description || '',
                  is_completed: row.querySelector('[data-field="is_completed"]').checked};
      if (row.dataset.id) item.id = Number(row.dataset.id);
      items.push(item);
    });
    hidden.value = JSON.stringify(items);
  });

  // Patient chooser.
  var chooser = document.getElementById('patient-chooser');
  var patientId = document.getElementById('patient_id');
  var search = document.getElementById('patient-search');
  var results = document.getElementById('patient-results');
  var pending = null;

  function choose(id, label) {
    patientId.value = id;
    search.value = label;
    results.hidden = true;
    results.textContent = '';
  }
  document.getElementById('patient-clear').addEventListener('click', function () { choose('', ''); });

  search.addEventListener('input', function () {
    var q = search.value.trim();
    patientId.value = '';
    clearTimeout(pending);
    if (q.length < 2) {
      results.hidden = true;
      return;
    }
    pending = setTimeout(function () {
      fetch(chooser.dataset.searchUrl + '?q=' + encodeURIComponent(q), {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
        .then(function (res) { return res.json(); })
        .then(function (data) {
          results.textContent = '';
          (data.patients || []).forEach(function (p) {
            var li = document.createElement('li');
            var b = document.createElement('button');
            b.type = 'button';
            b.className = 'btn btn-link btn-sm';
            b.textContent = p.label;
            b.addEventListener('click', function () { choose(String(p.id), p.label); });
            li.appendChild(b);
            results.appendChild(li);
          });
          if (!results.children.length) {
            var none = document.createElement('li');
            none.className = 'text-muted';
            none.textContent = 'Aucun patient trouvé';
            results.appendChild(none);
          }
          results.hidden = false;
        })
        .catch(function () { results.hidden = true; });
    }, 250);
  });
})();

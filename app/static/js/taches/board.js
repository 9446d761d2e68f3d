// The task board: drag a card between columns (the move is posted, the card goes back on a refusal),
// quick add in a column, completion and deletion of a card, and the filters. Every text the server
// sends is put into the page as text.
(function () {
  'use strict';
  var board = document.getElementById('kanban');
  if (!board) return;
  var csrf = (document.querySelector('meta[name="csrf-token"]') || {}).content || '';
  var status = QnJson.statusBox('tache-status');

  function post(path, body) {
    return fetch(path, {
      method: 'POST', credentials: 'same-origin',
      headers: {'Accept': 'application/json', 'Content-Type': 'application/json', 'X-CSRFToken': csrf},
      body: JSON.stringify(body || {})
    }).then(function (res) {
      if (res.status === 404) return {success: false, message: 'Tâche introuvable'};
      return res.json().catch(function () { return {success: false, message: 'Réponse invalide du serveur'}; });
    }).catch(function () { return {success: false, message: 'Connexion impossible'}; });
  }

  function recount() {
    board.querySelectorAll('.kanban-colonne').forEach(function (col) {
      col.querySelector('[data-count]').textContent = col.querySelectorAll('.tache-card').length;
    });
  }

  function markDone(card) {
    card.classList.add('is-completed');
    card.classList.remove('is-overdue');
    card.dataset.completed = 'true';
    card.dataset.overdue = 'false';
    var done = card.querySelector('[data-action="complete"]');
    if (done) done.remove();
    if (!card.querySelector('.tache-done-badge')) {
      var badge = document.createElement('span');
      badge.className = 'badge badge-success tache-done-badge';
      badge.textContent = 'Terminée';
      card.querySelector('.tache-card-head').appendChild(badge);
    }
  }

  function el(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function icon(name) {
    var i = el('i', name);
    i.setAttribute('aria-hidden', 'true');
    return i;
  }

  function button(action, label, iconName) {
    var b = el('button', 'btn btn-link btn-sm');
    b.type = 'button';
    b.dataset.action = action;
    b.setAttribute('aria-label', label);
    b.appendChild(icon(iconName));
    return b;
  }

  // The card of a task's JSON, as the page draws it.
  function cardOf(t) {
    var card = el('article', 'tache-card');
    card.dataset.tacheId = t.id;
    card.dataset.priorite = t.priorite;
    card.dataset.patientId = t.patient_id === null ? '' : String(t.patient_id);
    card.dataset.assignes = (t.assignes || []).join('|');
    card.dataset.etiquettes = (t.etiquettes || []).map(function (e) { return e.id; }).join('|');
    card.dataset.completed = t.is_completed ? 'true' : 'false';
    card.dataset.overdue = t.is_en_retard ? 'true' : 'false';
    card.dataset.search = [t.titre, t.description || '', t.patient || ''].join(' ');
    var head = el('header', 'tache-card-head');
    head.appendChild(el('span', 'tache-priorite priorite-' + String(t.priorite).toLowerCase(), t.priorite));
    card.appendChild(head);
    card.appendChild(el('h3', 'tache-titre', t.titre));
    if (t.patient) {
      var p = el('p', 'tache-patient');
      p.appendChild(icon('fa-solid fa-user'));
      p.appendChild(document.createTextNode(' ' + t.patient));
      card.appendChild(p);
    }
    card.appendChild(el('footer', 'tache-card-foot'));
    var actions = el('div', 'tache-actions');
    var edit = el('a', 'btn btn-link btn-sm');
    edit.href = '/taches/' + encodeURIComponent(t.id) + '/edit';
    edit.setAttribute('aria-label', 'Modifier ' + t.titre);
    edit.appendChild(icon('fa-solid fa-pen'));
    actions.appendChild(edit);
    if (!t.is_completed) actions.appendChild(button('complete', 'Marquer comme terminée', 'fa-solid fa-check'));
    actions.appendChild(button('delete', 'Supprimer ' + t.titre, 'fa-solid fa-trash'));
    card.appendChild(actions);
    if (t.is_completed) markDone(card);
    return card;
  }

  // Drag and drop: the move is posted with the card's new place; a refusal puts the card back.
  board.querySelectorAll('[data-cards]').forEach(function (list) {
    new Sortable(list, {
      group: 'taches', animation: 150, forceFallback: true, draggable: '.tache-card', filter: 'button, a', preventOnFilter: false,
      onEnd: function (evt) {
        if (evt.from === evt.to && evt.oldIndex === evt.newIndex) return;
        var card = evt.item;
        var column = evt.to.closest('.kanban-colonne');
        post('/taches/' + encodeURIComponent(card.dataset.tacheId) + '/move',
             {colonne_id: Number(column.dataset.colonneId), ordre: evt.newIndex}).then(function (data) {
          if (data.success) {
            if (column.dataset.done === 'true') markDone(card);
            status(data.message, 'success');
          } else {
            evt.from.insertBefore(card, evt.from.children[evt.oldIndex] || null);
            status(data.message || 'Erreur', 'error');
          }
          recount();
        });
      }
    });
  });

  // Quick add: the task made in the column, its card put first.
  board.querySelectorAll('[data-quick-form]').forEach(function (form) {
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var titre = form.elements.titre.value.trim();
      if (!titre) return;
      post('/taches/create_quick', {titre: titre, colonne_id: form.elements.colonne_id.value,
                                    priorite: form.elements.priorite.value}).then(function (data) {
        if (!data.success) {
          status(data.message || 'Erreur', 'error');
          return;
        }
        var list = form.closest('.kanban-colonne').querySelector('[data-cards]');
        list.insertBefore(cardOf(data.tache), list.firstChild);
        form.elements.titre.value = '';
        status(data.message, 'success');
        recount();
      });
    });
  });

  board.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target) return;
    var card = target.closest('.tache-card');
    var id = encodeURIComponent(card.dataset.tacheId);
    if (target.dataset.action === 'complete') {
      post('/taches/' + id + '/complete').then(function (data) {
        status(data.message || 'Erreur', data.success ? 'success' : 'error');
        if (!data.success) return;
        markDone(card);
        var done = board.querySelector('.kanban-colonne[data-done="true"] [data-cards]');
        if (done) done.insertBefore(card, done.firstChild);
        recount();
      });
    } else if (target.dataset.action === 'delete') {
      var titre = card.querySelector('.tache-titre').textContent;
      if (!window.confirm('Supprimer la tâche « ' + titre + ' » ?')) return;
      post('/taches/' + id + '/delete').then(function (data) {
        status(data.message || 'Erreur', data.success ? 'success' : 'error');
        if (data.success) {
          card.remove();
          recount();
        }
      });
    }
  });

  // Filters, on the cards already drawn.
  var filters = document.getElementById('tache-filtres');
  function applyFilters() {
    var v = function (name) { return filters.elements[name].value; };
    var q = v('q').toLowerCase();
    var assigneSelect = filters.elements.assigne;
    var assigne = assigneSelect.value ? assigneSelect.options[assigneSelect.selectedIndex].text : '';
    board.querySelectorAll('.kanban-colonne').forEach(function (col) {
      col.hidden = v('colonne') !== '' && col.dataset.colonneId !== v('colonne');
    });
    board.querySelectorAll('.tache-card').forEach(function (card) {
      var d = card.dataset;
      var statut = v('statut');
      var show = (!q || d.search.toLowerCase().indexOf(q) !== -1) &&
        (!v('priorite') || d.priorite === v('priorite')) &&
        (!assigne || d.assignes.split('|').indexOf(assigne) !== -1) &&
        (!v('etiquette') || d.etiquettes.split('|').indexOf(v('etiquette')) !== -1) &&
        (!v('patient') || d.patientId === v('patient')) &&
        (!statut || (statut === 'active' && d.completed === 'false') || (statut === 'completed' && d.completed === 'true') ||
         (statut === 'overdue' && d.overdue === 'true') || (statut === 'urgent' && d.priorite === 'Urgent' && d.completed === 'false'));
      card.hidden = !show;
    });
  }
  filters.addEventListener('input', applyFilters);
  filters.addEventListener('change', applyFilters);
})();

// The task board: drag a card between columns (the move is posted, the card goes back on a refusal),
// quick add in a column, completion and deletion of a card, the filters, a selection of cards with one
// action on all of them, a card's details (priority, assignees, labels, subtasks, history) and the task
// notifications. Every text the server sends is put into the page as text.
(function () {
  'use strict';
  var board = document.getElementById('kanban');
  if (!board) return;
  var csrf = (document.querySelector('meta[name="csrf-token"]') || {}).content || '';
  var status = QnJson.statusBox('tache-status');
  var mayUpdate = board.dataset.mayUpdate === 'true';

  // The answer's JSON; a refusal without one (the access page) still gets a French text.
  function call(method, path, body) {
    var options = {method: method, credentials: 'same-origin',
                   headers: {'Accept': 'application/json', 'X-CSRFToken': csrf}};
    if (method !== 'GET') {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body || {});
    }
    return fetch(path, options).then(function (res) {
      return res.json().catch(function () {
        if (res.status === 403) return {success: false, message: 'Permission insuffisante'};
        if (res.status === 404) return {success: false, message: 'Tâche introuvable'};
        return {success: false, message: 'Réponse invalide du serveur'};
      });
    }).catch(function () { return {success: false, message: 'Connexion impossible'}; });
  }
  function post(path, body) { return call('POST', path, body); }
  function get(path) { return call('GET', path); }

  // "YYYY-MM-DD…" as dd/mm/YYYY, with the local time when asked; anything else as it is.
  function frDate(iso, withTime) {
    if (typeof iso !== 'string' || !/^\d{4}-\d{2}-\d{2}/.test(iso)) return iso || '';
    if (!withTime) return iso.slice(8, 10) + '/' + iso.slice(5, 7) + '/' + iso.slice(0, 4);
    // Stored times are UTC without zone.
    var d = new Date(iso.slice(0, 19).replace(' ', 'T') + 'Z');
    if (isNaN(d.getTime())) return iso;
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' +
      two(d.getHours()) + ':' + two(d.getMinutes());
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

  // The card of a task's JSON, as the page draws it (board.cpp writes the same card).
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
    if (t.is_en_retard) card.classList.add('is-overdue');
    var head = el('header', 'tache-card-head');
    var select = el('input', 'tache-select');
    select.type = 'checkbox';
    select.dataset.select = '';
    select.setAttribute('aria-label', 'Sélectionner ' + t.titre);
    head.appendChild(select);
    head.appendChild(el('span', 'tache-priorite priorite-' + String(t.priorite).toLowerCase(), t.priorite));
    card.appendChild(head);
    card.appendChild(el('h3', 'tache-titre', t.titre));
    if (t.patient) {
      var p = el('p', 'tache-patient');
      p.appendChild(icon('fa-solid fa-user'));
      p.appendChild(document.createTextNode(' ' + t.patient));
      card.appendChild(p);
    }
    if ((t.etiquettes || []).length) {
      var labels = el('p', 'tache-etiquettes');
      t.etiquettes.forEach(function (e) {
        var span = el('span', 'tache-etiquette', e.nom);
        if (/^#[0-9A-Fa-f]{6}$/.test(e.couleur || '')) span.style.backgroundColor = e.couleur;
        labels.appendChild(span);
      });
      card.appendChild(labels);
    }
    var foot = el('footer', 'tache-card-foot');
    if (t.date_echeance) {
      var due = el('span', 'tache-echeance');
      due.appendChild(icon('fa-regular fa-calendar'));
      due.appendChild(document.createTextNode(' ' + frDate(t.date_echeance, false)));
      foot.appendChild(due);
    }
    if (t.nb_sous_taches) {
      var subs = el('span', 'tache-sous-taches');
      subs.appendChild(icon('fa-solid fa-list-check'));
      subs.appendChild(document.createTextNode(' ' + t.nb_sous_taches_completed + '/' + t.nb_sous_taches));
      foot.appendChild(subs);
    }
    if ((t.assignes || []).length) {
      var who = el('span', 'tache-assignes');
      who.appendChild(icon('fa-solid fa-users'));
      who.appendChild(document.createTextNode(' ' + t.assignes.join(', ')));
      foot.appendChild(who);
    }
    card.appendChild(foot);
    var actions = el('div', 'tache-actions');
    var edit = el('a', 'btn btn-link btn-sm');
    edit.href = '/taches/' + encodeURIComponent(t.id) + '/edit';
    edit.setAttribute('aria-label', 'Modifier ' + t.titre);
    edit.appendChild(icon('fa-solid fa-pen'));
    actions.appendChild(edit);
    actions.appendChild(button('details', 'Détails de ' + t.titre, 'fa-solid fa-sliders'));
    if (!t.is_completed) actions.appendChild(button('complete', 'Marquer comme terminée', 'fa-solid fa-check'));
    actions.appendChild(button('delete', 'Supprimer ' + t.titre, 'fa-solid fa-trash'));
    card.appendChild(actions);
    if (t.is_completed) markDone(card);
    return card;
  }

  function cardById(id) { return board.querySelector('.tache-card[data-tache-id="' + String(Number(id)) + '"]'); }

  function columnList(colonneId) {
    var col = board.querySelector('.kanban-colonne[data-colonne-id="' + String(Number(colonneId)) + '"]');
    return col ? col.querySelector('[data-cards]') : null;
  }

  // Selection: the ids of the ticked cards, kept when a card is drawn again.
  var selected = {};
  var bulk = document.getElementById('tache-bulk');

  function selectedIds() {
    return Object.keys(selected).map(Number).filter(function (id) { return cardById(id); });
  }

  function showSelection() {
    board.querySelectorAll('.tache-card').forEach(function (card) {
      var box = card.querySelector('[data-select]');
      if (box) box.checked = !!selected[card.dataset.tacheId];
    });
    board.querySelectorAll('.kanban-colonne').forEach(function (col) {
      var all = col.querySelector('[data-select-all]');
      if (!all) return;
      var cards = col.querySelectorAll('.tache-card:not([hidden])');
      var ticked = col.querySelectorAll('.tache-card:not([hidden]) [data-select]:checked');
      all.checked = cards.length > 0 && ticked.length === cards.length;
      all.indeterminate = ticked.length > 0 && ticked.length < cards.length;
    });
    if (!bulk) return;
    var n = selectedIds().length;
    document.getElementById('tache-selection-count').textContent = n + ' tâche(s) sélectionnée(s)';
    document.getElementById('bulk-clear').disabled = n === 0;
    document.getElementById('bulk-apply').disabled = n === 0 || !bulk.elements.action.value;
  }

  board.addEventListener('change', function (event) {
    var box = event.target;
    if (box.matches('[data-select]')) {
      var id = box.closest('.tache-card').dataset.tacheId;
      if (box.checked) selected[id] = true;
      else delete selected[id];
      showSelection();
    } else if (box.matches('[data-select-all]')) {
      box.closest('.kanban-colonne').querySelectorAll('.tache-card:not([hidden])').forEach(function (card) {
        if (box.checked) selected[card.dataset.tacheId] = true;
        else delete selected[card.dataset.tacheId];
      });
      showSelection();
    }
  });

  // Redraws the listed tasks from the server's list narrowed by `query` (one that keeps them all), each
  // in its column (a task no longer on the board loses its card).
  function redraw(ids, query) {
    return get('/taches/api/taches?' + query).then(function (data) {
      if (!data.success) return;
      var byId = {};
      (data.taches || []).forEach(function (t) { byId[t.id] = t; });
      ids.forEach(function (id) {
        var old = cardById(id);
        var t = byId[id];
        var list = t ? columnList(t.colonne_id) : null;
        if (!list) {
          if (old) old.remove();
          delete selected[id];
          return;
        }
        var card = cardOf(t);
        if (old && old.parentNode === list) list.replaceChild(card, old);
        else {
          if (old) old.remove();
          list.insertBefore(card, list.firstChild);
        }
      });
      recount();
      applyFilters();
      showSelection();
    });
  }

  if (bulk) {
    var targets = {move: 'bulk-colonne', assign: 'bulk-user', set_priority: 'bulk-priorite'};
    bulk.elements.action.addEventListener('change', function () {
      Object.keys(targets).forEach(function (action) {
        document.getElementById(targets[action]).hidden = bulk.elements.action.value !== action;
      });
      showSelection();
    });
    document.getElementById('bulk-clear').addEventListener('click', function () {
      selected = {};
      showSelection();
    });
    document.getElementById('bulk-apply').addEventListener('click', function () {
      var ids = selectedIds();
      var action = bulk.elements.action.value;
      if (!ids.length || !action) return;
      var body = {tache_ids: ids, action: action};
      var n = ids.length + ' tâche(s) sélectionnée(s)';
      var optionText = function (id) {
        var s = document.getElementById(id);
        return s.options[s.selectedIndex] ? s.options[s.selectedIndex].text : '';
      };
      var question;
      if (action === 'move') {
        body.target_colonne = Number(bulk.elements.target_colonne.value);
        question = 'Déplacer ' + n + ' vers « ' + optionText('bulk-colonne') + ' » ?';
      } else if (action === 'assign') {
        body.target_user = Number(bulk.elements.target_user.value);
        question = 'Assigner ' + n + ' à ' + optionText('bulk-user') + ' ?';
      } else if (action === 'set_priority') {
        body.target_priorite = bulk.elements.target_priorite.value;
        question = 'Passer ' + n + ' en priorité ' + body.target_priorite + ' ?';
      } else if (action === 'archive') {
        question = 'Archiver ' + n + ' ? Elles ne seront plus affichées sur le tableau.';
      } else {
        question = 'Supprimer définitivement ' + n + ' ? Cette action est irréversible.';
      }
      if (!window.confirm(question)) return;
      document.getElementById('bulk-apply').disabled = true;
      post('/taches/api/taches/bulk_action', body).then(function (data) {
        status(data.message || 'Erreur', data.success ? 'success' : 'error');
        if (!data.success) {
          showSelection();
          return;
        }
        if (action === 'archive' || action === 'delete') {
          ids.forEach(function (id) {
            var card = cardById(id);
            if (card) card.remove();
            delete selected[id];
          });
          recount();
          showSelection();
          return;
        }
        var query = action === 'move' ? 'colonne_id=' + encodeURIComponent(body.target_colonne)
          : action === 'assign' ? 'assigne_id=' + encodeURIComponent(body.target_user)
          : 'priorite=' + encodeURIComponent(body.target_priorite);
        redraw(ids, query);
      });
    });
  } else {
    board.querySelectorAll('[data-select]').forEach(function (box) { box.hidden = true; });
  }

  // Drag and drop: the move is posted with the card's new place; a refusal puts the card back.
  board.querySelectorAll('[data-cards]').forEach(function (list) {
    new Sortable(list, {
      group: 'taches', animation: 150, forceFallback: true, draggable: '.tache-card', filter: 'button, a, input',
      preventOnFilter: false,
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
          showSelection();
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
        showSelection();
      });
    });
  });

  // Details of one card: its priority, assignees and labels changed through the task's edit endpoints,
  // its subtasks ticked, added and deleted, and its history.
  var details = document.getElementById('tache-details');
  var detailsStatus = QnJson.statusBox('tache-details-status');
  var current = null;  // the id of the task shown

  function drawSubtasks(list) {
    var ul = document.getElementById('details-sous-taches');
    ul.textContent = '';
    if (!list.length) ul.appendChild(el('li', 'text-muted', 'Aucune sous-tâche.'));
    list.forEach(function (st) {
      var li = el('li', 'subtask-row');
      li.dataset.sousTacheId = st.id;
      var box = el('input');
      box.type = 'checkbox';
      box.checked = !!st.is_completed;
      box.disabled = details.dataset.mayUpdate !== 'true';
      box.dataset.subtaskToggle = '';
      box.setAttribute('aria-label', 'Sous-tâche terminée : ' + st.titre);
      li.appendChild(box);
      li.appendChild(el('span', st.is_completed ? 'subtask-done' : '', st.titre));
      if (details.dataset.mayDelete === 'true') {
        var remove = el('button', 'btn btn-link btn-sm');
        remove.type = 'button';
        remove.dataset.subtaskDelete = '';
        remove.setAttribute('aria-label', 'Supprimer la sous-tâche ' + st.titre);
        remove.appendChild(icon('fa-solid fa-trash'));
        li.appendChild(remove);
      }
      ul.appendChild(li);
    });
  }

  function drawHistory(rows) {
    var ul = document.getElementById('details-historique');
    ul.textContent = '';
    if (!rows.length) ul.appendChild(el('li', 'text-muted', 'Aucun historique.'));
    rows.forEach(function (h) {
      var li = el('li');
      li.appendChild(el('span', 'text-muted', frDate(h.created_at, true)));
      li.appendChild(document.createTextNode(' · ' + (h.user || '') + ' · ' + (h.details || h.action)));
      ul.appendChild(li);
    });
  }

  // Reads the task again: the panel and its card.
  function loadDetails(id) {
    return Promise.all([get('/taches/api/taches/' + encodeURIComponent(id)),
                        get('/taches/api/taches/' + encodeURIComponent(id) + '/historique')]).then(function (both) {
      var data = both[0];
      if (!data.success) {
        detailsStatus(data.message || 'Erreur', 'error');
        return;
      }
      var t = data.tache;
      document.getElementById('tache-details-titre').textContent = t.titre;
      var priorite = document.getElementById('details-priorite');
      if (priorite) priorite.value = t.priorite;
      details.querySelectorAll('input[name="user_ids"]').forEach(function (box) {
        box.checked = (t.assigne_ids || []).indexOf(Number(box.value)) !== -1;
      });
      details.querySelectorAll('input[name="etiquette_ids"]').forEach(function (box) {
        box.checked = (t.etiquette_ids || []).indexOf(Number(box.value)) !== -1;
      });
      drawSubtasks(t.sous_taches || []);
      drawHistory(both[1].success ? both[1].historique || [] : []);
      var old = cardById(t.id);
      if (old) {
        var card = cardOf(t);
        old.parentNode.replaceChild(card, old);
        applyFilters();
        showSelection();
      }
    });
  }

  function openDetails(id) {
    current = id;
    details.hidden = false;
    document.getElementById('tache-details-status').textContent = '';
    loadDetails(id).then(function () { document.getElementById('tache-details-close').focus(); });
  }

  // Posts a change of the task shown, reports the server's text and reads the task again.
  function change(path, body) {
    var id = current;
    return post(path, body).then(function (data) {
      detailsStatus(data.message || 'Erreur', data.success ? 'success' : 'error');
      return loadDetails(id);
    });
  }

  document.getElementById('tache-details-close').addEventListener('click', function () {
    details.hidden = true;
    current = null;
  });
  var prioriteSelect = document.getElementById('details-priorite');
  if (prioriteSelect) {
    prioriteSelect.addEventListener('change', function () {
      change('/taches/api/taches/' + encodeURIComponent(current) + '/priorite', {priorite: prioriteSelect.value});
    });
  }
  details.addEventListener('click', function (event) {
    var save = event.target.closest('[data-save]');
    var remove = event.target.closest('[data-subtask-delete]');
    var base = '/taches/api/taches/' + encodeURIComponent(current);
    if (save && save.dataset.save === 'assignes') {
      var users = [];
      details.querySelectorAll('input[name="user_ids"]:checked').forEach(function (b) { users.push(Number(b.value)); });
      change(base + '/assignations', {user_ids: users});
    } else if (save && save.dataset.save === 'etiquettes') {
      var labels = [];
      details.querySelectorAll('input[name="etiquette_ids"]:checked').forEach(function (b) { labels.push(Number(b.value)); });
      change(base + '/etiquettes', {etiquette_ids: labels});
    } else if (remove) {
      var li = remove.closest('li');
      var titre = li.querySelector('span').textContent;
      if (!window.confirm('Supprimer la sous-tâche « ' + titre + ' » ?')) return;
      change('/taches/' + encodeURIComponent(current) + '/sous_taches/' +
             encodeURIComponent(li.dataset.sousTacheId) + '/delete');
    }
  });
  details.addEventListener('change', function (event) {
    if (!event.target.matches('[data-subtask-toggle]')) return;
    var li = event.target.closest('li');
    change('/taches/api/taches/' + encodeURIComponent(current) + '/sous_taches/' +
           encodeURIComponent(li.dataset.sousTacheId) + '/toggle');
  });
  var subtaskForm = document.getElementById('details-sous-tache-form');
  if (subtaskForm) {
    subtaskForm.addEventListener('submit', function (event) {
      event.preventDefault();
      var input = document.getElementById('details-sous-tache-titre');
      var titre = input.value.trim();
      if (!titre) return;
      change('/taches/' + encodeURIComponent(current) + '/sous_taches/create', {titre: titre, description: ''})
        .then(function () { input.value = ''; });
    });
  }

  board.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target) return;
    var card = target.closest('.tache-card');
    var id = encodeURIComponent(card.dataset.tacheId);
    if (target.dataset.action === 'details') {
      openDetails(card.dataset.tacheId);
    } else if (target.dataset.action === 'complete') {
      post('/taches/' + id + '/complete').then(function (data) {
        status(data.message || 'Erreur', data.success ? 'success' : 'error');
        if (!data.success) return;
        markDone(card);
        var done = board.querySelector('.kanban-colonne[data-done="true"] [data-cards]');
        if (done) done.insertBefore(card, done.firstChild);
        recount();
        showSelection();
      });
    } else if (target.dataset.action === 'delete') {
      var titre = card.querySelector('.tache-titre').textContent;
      if (!window.confirm('Supprimer la tâche « ' + titre + ' » ?')) return;
      post('/taches/' + id + '/delete').then(function (data) {
        status(data.message || 'Erreur', data.success ? 'success' : 'error');
        if (data.success) {
          card.remove();
          delete selected[card.dataset.tacheId];
          recount();
          showSelection();
          if (String(current) === card.dataset.tacheId) details.hidden = true;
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
  function filtered() {
    applyFilters();
    showSelection();
  }
  filters.addEventListener('input', filtered);
  filters.addEventListener('change', filtered);

  // Notifications: the counter at once, the list when asked; each line leads to its task.
  var toggle = document.getElementById('tache-notifications-toggle');
  var panel = document.getElementById('tache-notifications');
  var notifications = [];
  function drawNotifications() {
    var ul = document.getElementById('tache-notifications-list');
    ul.textContent = '';
    if (!notifications.length) ul.appendChild(el('li', 'text-muted', 'Aucune notification.'));
    notifications.forEach(function (n) {
      var li = el('li', 'tache-notification notification-' + n.type);
      li.dataset.type = n.type;
      li.appendChild(icon(n.priority === 'high' ? 'fa-solid fa-circle-exclamation' : 'fa-regular fa-clock'));
      li.appendChild(document.createTextNode(' '));
      if (panel.dataset.mayEdit === 'true') {
        var a = el('a', '', n.titre);
        a.href = '/taches/' + encodeURIComponent(n.tache_id) + '/edit';
        li.appendChild(a);
      } else {
        var b = el('button', 'btn btn-link btn-sm', n.titre);
        b.type = 'button';
        b.addEventListener('click', function () { openDetails(n.tache_id); });
        li.appendChild(b);
      }
      li.appendChild(document.createTextNode(' — ' + n.message + (n.date ? ' (' + frDate(n.date, n.type === 'urgent') + ')' : '')));
      ul.appendChild(li);
    });
  }
  get('/taches/api/notifications/taches').then(function (data) {
    var count = document.getElementById('tache-notifications-count');
    if (!data.success) {
      count.textContent = '?';
      return;
    }
    notifications = data.notifications || [];
    count.textContent = String(data.count);
    count.dataset.loaded = 'true';
    if (!panel.hidden) drawNotifications();
  });
  toggle.addEventListener('click', function () {
    panel.hidden = !panel.hidden;
    toggle.setAttribute('aria-expanded', panel.hidden ? 'false' : 'true');
    if (!panel.hidden) drawNotifications();
  });

  showSelection();
})();

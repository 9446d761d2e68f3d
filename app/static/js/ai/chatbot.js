// The assistant page: consent and activation, the conversation with its streamed answers, the proposals to
// approve or refuse, a question asked again from an earlier point, and a new conversation.
//
// A message is posted with `stream` true and the answer read as NDJSON, one event a line: "status" shows what
// the assistant is doing, "delta" adds the answer's newest characters as plain text, "done" ends the turn
// (the answer is then drawn from its Markdown) and "error" ends it with the server's French text. After a
// turn, a decision or a refusal the page reads the session's state again, which is the one source of the
// conversation and of the pending proposals shown.
(function () {
  'use strict';

  var root = document.getElementById('chatbot');
  if (!root || !window.QnChatbot) return;
  var Q = window.QnChatbot;

  var meta = document.querySelector('meta[name="csrf-token"]');
  var csrf = meta ? meta.getAttribute('content') : '';
  var urls = {
    configuration: root.dataset.configurationUrl,
    state: root.dataset.stateUrl,
    activation: root.dataset.activationUrl,
    reset: root.dataset.resetUrl,
    message: root.dataset.messageUrl,
    decision: root.dataset.decisionUrl,
  };

  var el = {
    provider: document.getElementById('chatbot-provider'),
    notice: document.getElementById('chatbot-notice'),
    consent: document.getElementById('chatbot-consent'),
    configError: document.getElementById('chatbot-config-error'),
    catalog: document.getElementById('chatbot-catalog'),
    consentBox: document.getElementById('chatbot-consent-box'),
    activate: document.getElementById('chatbot-activate'),
    conversation: document.getElementById('chatbot-conversation'),
    actions: document.getElementById('chatbot-actions'),
    reset: document.getElementById('chatbot-reset'),
    deactivate: document.getElementById('chatbot-deactivate'),
    messages: document.getElementById('chatbot-messages'),
    proposals: document.getElementById('chatbot-proposals'),
    status: document.getElementById('chatbot-status'),
    statusText: document.getElementById('chatbot-status-text'),
    form: document.getElementById('chatbot-form'),
    input: document.getElementById('chatbot-input'),
    counter: document.getElementById('chatbot-counter'),
    send: document.getElementById('chatbot-send'),
    editing: document.getElementById('chatbot-editing'),
    editCancel: document.getElementById('chatbot-edit-cancel'),
  };

  var RESOURCES = {
    absences: 'Absences', jours_feries: 'Jours fériés', types_seance: 'Types de séance',
    modeles_document: 'Modèles de document', contacts: 'Contacts professionnels',
    parametres_email: 'Paramètres e-mail', fichiers_patient: 'Fichiers patient',
    dossiers_orthoptie: 'Dossiers d’orthoptie', patients: 'Patients', bilans: 'Bilans',
    seances: 'Séances de rééducation', recettes: 'Recettes', depenses: 'Dépenses', rendezvous: 'Rendez-vous',
    taches: 'Tâches', documents: 'Documents', parametres: 'Paramètres du praticien',
    parametres_comptabilite: 'Paramètres de comptabilité', types_bilan: 'Types de bilan', actes: 'Actes',
    prestations: 'Prestations', horaires: 'Horaires', colonnes_taches: 'Colonnes de tâches',
  };
  function resourceLabel(name) { return RESOURCES[name] || String(name); }

  var configurationId = root.dataset.configurationId || '';
  var active = false;
  var turnRunning = false; // this page's own turn
  var editId = null;
  var pollTimer = null;
  // The records each answer of this page was drawn from (the `sources` of its "done" event), by answer id.
  var sourcesOf = {};

  // ---- Answers from the server -------------------------------------------------------------------------

  function failure(res, data) {
    if (data && typeof data.error === 'string' && data.error) return new Error(data.error);
    if (res.redirected && /\/auth\/login/.test(res.url)) return new Error('Votre session a expiré : reconnectez-vous.');
    return new Error('Erreur du serveur (' + res.status + '). Réessayez.');
  }

  // A promise of the JSON answer of a 2xx status, else an Error with the server's French text.
  function call(method, url, body) {
    var options = {method: method, credentials: 'same-origin', cache: 'no-store',
                   headers: {'Accept': 'application/json', 'X-CSRFToken': csrf}};
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(url, options).catch(function () {
      throw new Error('Impossible de joindre Quillarion. Vérifiez que l’application est ouverte, puis réessayez.');
    }).then(function (res) {
      var json = (res.headers.get('Content-Type') || '').indexOf('application/json') >= 0;
      return (json ? res.json() : Promise.resolve(null)).catch(function () { return null; }).then(function (data) {
        if (!res.ok || data === null || (res.redirected && /\/auth\/login/.test(res.url))) throw failure(res, data);
        return data;
      });
    });
  }

  function notice(message, category) {
    el.notice.textContent = '';
    if (!message) return;
    var div = document.createElement('div');
    div.className = 'alert alert-' + (category || 'info');
    div.textContent = message;
    el.notice.appendChild(div);
  }

  function setStatus(message) {
    el.status.hidden = !message;
    el.statusText.textContent = message || '';
  }

  function setBusy(busy) {
    el.send.disabled = busy;
    el.reset.disabled = busy;
    el.form.setAttribute('aria-busy', busy ? 'true' : 'false');
    el.messages.querySelectorAll('.chatbot-edit').forEach(function (b) { b.disabled = busy; });
  }

  // ---- Consent ------------------------------------------------------------------------------------------

  function renderCatalog(catalog) {
    el.catalog.textContent = '';
    var entries = [];
    if (Array.isArray(catalog)) {
      catalog.forEach(function (c) { if (c && c.resource) entries.push([c.resource, c]); });
    } else if (catalog && typeof catalog === 'object') {
      Object.keys(catalog).forEach(function (name) { entries.push([name, catalog[name] || {}]); });
    }
    entries.forEach(function (entry) {
      var spec = entry[1];
      var rights = ['lecture'];
      if (spec.creation) rights.push('création');
      if (Array.isArray(spec.champs_modifiables) && spec.champs_modifiables.length) rights.push('modification');
      var li = document.createElement('li');
      var name = document.createElement('strong');
      name.textContent = resourceLabel(entry[0]);
      li.appendChild(name);
      li.appendChild(document.createTextNode(' : ' + rights.join(', ')));
      el.catalog.appendChild(li);
    });
    if (!entries.length) {
      var none = document.createElement('li');
      none.textContent = 'Aucune donnée consultable avec votre rôle.';
      el.catalog.appendChild(none);
    }
  }

  function renderConfiguration(ready, provider, error, catalog) {
    el.provider.textContent = provider || 'Non configuré';
    el.configError.hidden = ready;
    el.configError.textContent = ready ? '' : (error || '');
    el.activate.disabled = !ready;
    renderCatalog(catalog);
  }

  // What the user consents to is what the page shows: the provider, the data and the identity are read
  // together, each time the consent is offered.
  function loadConfiguration() {
    return call('GET', urls.configuration).then(function (c) {
      configurationId = c.ready ? (c.configuration_id || '') : '';
      renderConfiguration(!!c.ready, c.provider, c.error, c.catalog);
    }).catch(function (e) { notice(e.message, 'error'); });
  }

  function showActive(on) {
    var changed = active !== on;
    active = on;
    el.consent.hidden = on;
    el.conversation.hidden = !on;
    el.actions.hidden = !on;
    if (!on) {
      el.consentBox.checked = false;
      cancelEdit();
      if (changed) loadConfiguration();
    }
  }

  el.activate.addEventListener('click', function () {
    el.activate.disabled = true;
    notice('');
    call('POST', urls.activation, {enabled: true, consent: el.consentBox.checked, configuration_id: configurationId})
      .then(function () { return loadState(); })
      .catch(function (e) { notice(e.message, 'error'); })
      .then(function () { el.activate.disabled = !configurationId; });
  });

  el.deactivate.addEventListener('click', function () {
    notice('');
    call('POST', urls.activation, {enabled: false})
      .then(function () {
        showActive(false);
        notice('Le binôme est désactivé : la conversation est effacée.', 'info');
      })
      .catch(function (e) { notice(e.message, 'error'); });
  });

  // ---- Conversation -------------------------------------------------------------------------------------

  function bubble(role, id) {
    var row = document.createElement('div');
    row.className = 'chatbot-message chatbot-' + role;
    if (id) row.dataset.messageId = id;
    var body = document.createElement('div');
    body.className = 'chatbot-text';
    row.appendChild(body);
    el.messages.appendChild(row);
    return row;
  }

  function userRow(message) {
    var row = bubble('user', message.id);
    row.querySelector('.chatbot-text').textContent = message.text;
    if (message.id) {
      var edit = document.createElement('button');
      edit.type = 'button';
      edit.className = 'btn btn-link btn-sm chatbot-edit';
      edit.title = 'Modifier cette question et reprendre la conversation à partir d’elle';
      edit.innerHTML = '<i class="fa-solid fa-pen" aria-hidden="true"></i> Modifier';
      edit.addEventListener('click', function () { startEdit(message); });
      row.appendChild(edit);
    }
    return row;
  }

  function assistantRow(message) {
    var row = bubble('assistant', message.id);
    row.querySelector('.chatbot-text').appendChild(Q.renderMarkdown(message.text || ''));
    var sources = message.id ? sourcesOf[message.id] : null;
    if (sources && sources.length) {
      var line = document.createElement('small');
      line.className = 'chatbot-sources text-muted';
      line.textContent = 'Sources consultées : ' + sources.map(function (s) {
        var ids = Array.isArray(s.ids) && s.ids.length ? ' #' + s.ids.join(', #') : '';
        return resourceLabel(s.resource) + ids;
      }).join(' · ');
      row.appendChild(line);
    }
    return row;
  }

  function renderMessages(messages) {
    el.messages.textContent = '';
    (messages || []).forEach(function (m) {
      if (m.role === 'user') userRow(m); else assistantRow(m);
    });
    if (!el.messages.childElementCount) {
      var empty = document.createElement('p');
      empty.className = 'chatbot-empty text-muted';
      empty.textContent = 'Posez une question sur vos patients, vos bilans, votre agenda ou votre comptabilité.';
      el.messages.appendChild(empty);
    }
    el.messages.scrollTop = el.messages.scrollHeight;
  }

  function proposalCard(p) {
    var card = document.createElement('article');
    card.className = 'card chatbot-proposal';
    card.dataset.token = p.token;
    var head = document.createElement('div');
    head.className = 'card-header';
    var title = document.createElement('h3');
    title.textContent = (p.operation === 'create' ? 'Création proposée : ' : 'Modification proposée : ') +
                        resourceLabel(p.resource) + (p.id !== null && p.id !== undefined ? ' #' + p.id : '');
    head.appendChild(title);
    card.appendChild(head);
    var body = document.createElement('div');
    body.className = 'card-body';
    if (p.patient_label) {
      var patient = document.createElement('p');
      patient.className = 'chatbot-proposal-patient';
      patient.textContent = 'Patient : ' + p.patient_label;
      body.appendChild(patient);
    }
    var update = p.operation !== 'create';
    var table = document.createElement('table');
    table.className = 'table';
    var thead = table.createTHead().insertRow();
    ['Champ'].concat(update ? ['Avant', 'Proposé'] : ['Valeur']).forEach(function (h) {
      var th = document.createElement('th');
      th.textContent = h;
      thead.appendChild(th);
    });
    var tbody = table.createTBody();
    var values = p.values || {};
    var before = p.before || {};
    Object.keys(values).forEach(function (field) {
      var tr = tbody.insertRow();
      tr.insertCell().textContent = field;
      if (update) tr.insertCell().textContent = Q.formatValue(before[field]);
      tr.insertCell().textContent = Q.formatValue(values[field]);
    });
    body.appendChild(table);
    card.appendChild(body);
    var foot = document.createElement('div');
    foot.className = 'card-footer';
    var approve = document.createElement('button');
    approve.type = 'button';
    approve.className = 'btn btn-success chatbot-approve';
    approve.innerHTML = '<i class="fa-solid fa-check" aria-hidden="true"></i> Valider';
    var reject = document.createElement('button');
    reject.type = 'button';
    reject.className = 'btn btn-secondary chatbot-reject';
    reject.innerHTML = '<i class="fa-solid fa-xmark" aria-hidden="true"></i> Refuser';
    approve.addEventListener('click', function () { decide(p.token, 'approve', [approve, reject]); });
    reject.addEventListener('click', function () { decide(p.token, 'reject', [approve, reject]); });
    foot.appendChild(approve);
    foot.appendChild(reject);
    card.appendChild(foot);
    return card;
  }

  function renderProposals(proposals) {
    el.proposals.textContent = '';
    (proposals || []).forEach(function (p) { el.proposals.appendChild(proposalCard(p)); });
  }

  function decide(token, decision, buttons) {
    buttons.forEach(function (b) { b.disabled = true; });
    call('POST', urls.decision + encodeURIComponent(token), {decision: decision})
      .then(function (answer) { notice(answer.message, decision === 'approve' ? 'success' : 'info'); })
      .catch(function (e) { notice(e.message, 'error'); })
      .then(function () { return loadState(); });
  }

  // Reads the session's state and draws it (the conversation too unless `keepMessages`); while another
  // page's turn runs, reads it again a little later.
  function loadState(keepMessages) {
    return call('GET', urls.state).then(function (s) {
      showActive(!!s.active);
      if (!s.active) return;
      if (!keepMessages) renderMessages(s.messages);
      renderProposals(s.proposals);
      if (turnRunning) return;
      setBusy(!!s.busy);
      setStatus(s.busy ? 'Une réponse est en cours…' : '');
      clearTimeout(pollTimer);
      if (s.busy) pollTimer = setTimeout(function () { loadState(); }, 1500);
    }).catch(function (e) { notice(e.message, 'error'); });
  }

  // ---- Asking -------------------------------------------------------------------------------------------

  function startEdit(message) {
    if (turnRunning) return;
    editId = message.id;
    el.input.value = message.text;
    el.editing.hidden = false;
    updateCounter();
    el.input.focus();
  }

  function cancelEdit() {
    editId = null;
    el.editing.hidden = true;
  }

  function updateCounter() {
    el.counter.textContent = el.input.value.length.toLocaleString('fr-FR') + ' / 6 000';
  }

  // The rows from the edited question on leave the view: the turn replaces them, and its pending
  // proposals are dropped by the server.
  function dropFrom(id) {
    var rows = Array.prototype.slice.call(el.messages.children);
    var at = rows.findIndex(function (r) { return r.dataset.messageId === id; });
    if (at < 0) return;
    rows.slice(at).forEach(function (r) { r.remove(); });
    el.proposals.textContent = '';
  }

  function readEvents(res, handle) {
    var reader = res.body.getReader();
    var decoder = new TextDecoder('utf-8');
    var lines = new Q.LineSplitter();
    function each(list) {
      for (var i = 0; i < list.length; i++) {
        var event = Q.parseEvent(list[i]);
        if (!event) throw new Error('Réponse illisible du serveur. Aucune modification appliquée.');
        if (handle(event)) return true;
      }
      return false;
    }
    function pump() {
      return reader.read().then(function (chunk) {
        if (chunk.done) return each(lines.push(decoder.decode()).concat(lines.end()));
        if (each(lines.push(decoder.decode(chunk.value, {stream: true})))) {
          reader.cancel().catch(function () {});
          return true;
        }
        return pump();
      });
    }
    return pump();
  }

  function ask(text) {
    var edited = editId;
    turnRunning = true;
    setBusy(true);
    clearTimeout(pollTimer);
    notice('');
    if (edited) dropFrom(edited);
    var empty = el.messages.querySelector('.chatbot-empty');
    if (empty) empty.remove();
    userRow({id: null, text: text});
    var answerRow = bubble('assistant', null);
    answerRow.classList.add('is-streaming');
    var answer = answerRow.querySelector('.chatbot-text');
    el.messages.scrollTop = el.messages.scrollHeight;
    el.input.value = '';
    updateCounter();
    setStatus('Envoi de la question…');
    var ended = false;
    var failed = null;
    var streamed = false;

    var body = {message: text, stream: true};
    if (edited) body.edit_message_id = edited;
    fetch(urls.message, {method: 'POST', credentials: 'same-origin', cache: 'no-store',
                         headers: {'Accept': 'application/x-ndjson, application/json', 'Content-Type': 'application/json',
                                   'X-CSRFToken': csrf},
                         body: JSON.stringify(body)})
      .catch(function () {
        throw new Error('Impossible de joindre Quillarion. Vérifiez que l’application est ouverte, puis réessayez.');
      })
      .then(function (res) {
        var type = res.headers.get('Content-Type') || '';
        if (!res.ok || type.indexOf('application/x-ndjson') < 0) {
          return res.json().catch(function () { return null; }).then(function (data) { throw failure(res, data); });
        }
        streamed = true;
        return readEvents(res, function (event) {
          if (event.type === 'status') {
            setStatus(event.message);
          } else if (event.type === 'delta') {
            if (typeof event.text === 'string') answer.textContent += event.text;
            el.messages.scrollTop = el.messages.scrollHeight;
          } else if (event.type === 'done') {
            ended = true;
            if (typeof event.answer_message_id === 'string' && Array.isArray(event.sources)) {
              sourcesOf[event.answer_message_id] = event.sources;
            }
            answerRow.classList.remove('is-streaming');
            answer.textContent = '';
            answer.appendChild(Q.renderMarkdown(typeof event.answer === 'string' ? event.answer : ''));
            return true;
          } else if (event.type === 'error') {
            ended = true;
            failed = new Error(event.error || 'Impossible de terminer la réponse. Aucune modification appliquée.');
            return true;
          }
          return false;
        });
      })
      .then(function () {
        if (!ended) throw new Error('La réponse a été interrompue avant sa fin. Aucune modification appliquée.');
        if (failed) throw failed;
        cancelEdit();
      })
      .catch(function (e) {
        // The server keeps nothing of a failed turn: its question comes back to the field to be sent again.
        // A refused question leaves the view as the state draws it; a turn that failed while answering stays
        // in view, marked, with what it had written (unless it asked an earlier question again: the state
        // then brings back the rows it had taken out).
        answerRow.classList.remove('is-streaming');
        answerRow.classList.add('is-failed');
        notice(e.message, 'error');
        if (!el.input.value) {
          el.input.value = text;
          updateCounter();
        }
        return streamed && !edited;
      })
      .then(function (keepMessages) {
        turnRunning = false;
        setStatus('');
        setBusy(false);
        return loadState(keepMessages === true);
      });
  }

  el.form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (turnRunning) return;
    ask(el.input.value);
  });
  el.input.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      if (!turnRunning) ask(el.input.value);
    }
  });
  el.input.addEventListener('input', updateCounter);
  el.editCancel.addEventListener('click', function () {
    cancelEdit();
    el.input.value = '';
    updateCounter();
  });

  el.reset.addEventListener('click', function () {
    el.reset.disabled = true;
    notice('');
    call('POST', urls.reset)
      .then(function () { cancelEdit(); notice('Nouvelle conversation : l’historique et les propositions en attente sont effacés.', 'info'); })
      .catch(function (e) { notice(e.message, 'error'); })
      .then(function () { el.reset.disabled = false; return loadState(); });
  });

  // ---- Start --------------------------------------------------------------------------------------------

  var initial = document.getElementById('chatbot-catalog-data');
  var catalog = null;
  try {
    catalog = initial ? JSON.parse(initial.textContent) : null;
  } catch (e) {
    catalog = null;
  }
  renderConfiguration(!!configurationId, el.provider.textContent, el.configError.textContent, catalog);
  active = null;
  updateCounter();
  loadState();
})();

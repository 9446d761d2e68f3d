// A ticket's thread: files chosen or images pasted into the message are uploaded at once and their
// entries posted with the answer (hidden field `attachments`); new messages are polled every 15 seconds
// with `after` set to the newest shown, and appended as text. In the back office each file can be removed.
(function () {
  'use strict';
  var meta = document.querySelector('meta[name="csrf-token"]');
  var csrf = meta ? meta.getAttribute('content') : '';
  var form = document.getElementById('reply-form');
  var thread = document.getElementById('support-thread');
  var kPollMs = 15000;

  function status(text, category) {
    var box = document.getElementById('attachment-status');
    if (!box) return;
    box.textContent = '';
    if (!text) return;
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = text;
    box.appendChild(div);
  }

  if (form) {
    var field = form.querySelector('input[name="attachments"]');
    var list = document.getElementById('attachment-list');
    var entries = [];
    var pending = 0;

    var show = function (entry) {
      var li = document.createElement('li');
      li.setAttribute('data-attachment', entry.path);
      li.textContent = entry.filename + ' (' + Math.max(1, Math.round(entry.size / 1024)) + ' Ko)';
      list.appendChild(li);
    };

    var upload = function (body, headers) {
      pending += 1;
      status('Envoi du fichier…', 'info');
      headers['X-CSRFToken'] = csrf;
      headers['Accept'] = 'application/json';
      return fetch(form.getAttribute('data-upload'), {method: 'POST', credentials: 'same-origin', headers: headers, body: body})
        .then(function (res) { return res.json().catch(function () { return {error: 'Réponse invalide du serveur'}; }); })
        .then(function (data) {
          if (!data.success) throw new Error(data.error || 'Erreur');
          entries.push(data.file);
          field.value = JSON.stringify(entries);
          show(data.file);
          status('', '');
        })
        .catch(function (err) { status(err.message, 'error'); })
        .then(function () { pending -= 1; });
    };

    var picker = document.getElementById('attachment-file');
    picker.addEventListener('change', function () {
      if (!picker.files.length) return;
      var data = new FormData();
      data.append('file', picker.files[0]);
      data.append('ticket_id', form.getAttribute('data-ticket'));
      upload(data, {}).then(function () { picker.value = ''; });
    });

    form.querySelector('textarea[name="content"]').addEventListener('paste', function (event) {
      var items = (event.clipboardData && event.clipboardData.items) || [];
      for (var i = 0; i < items.length; i += 1) {
        if (items[i].kind !== 'file' || items[i].type.indexOf('image/') !== 0) continue;
        var file = items[i].getAsFile();
        var reader = new FileReader();
        reader.onload = function () {
          upload(JSON.stringify({ticket_id: Number(form.getAttribute('data-ticket')), filename: 'capture.png',
                                 data: reader.result}), {'Content-Type': 'application/json'});
        };
        reader.readAsDataURL(file);
        event.preventDefault();
        break;
      }
    });

    form.addEventListener('submit', function (event) {
      if (pending > 0) {
        event.preventDefault();
        status('Attendez la fin de l\u2019envoi du fichier.', 'warning');
      }
    });
  }

  if (!thread || typeof fetch !== 'function') return;
  // The back office removes one stored file; the message keeps its entry, shown as removed.
  var removable = thread.getAttribute('data-files-removable') === 'true';
  if (removable) {
    thread.addEventListener('click', function (event) {
      var button = event.target.closest ? event.target.closest('[data-delete-attachment]') : null;
      if (!button) return;
      var name = button.getAttribute('data-filename') || '';
      if (!window.confirm('Supprimer le fichier « ' + name + ' » ?')) return;
      button.disabled = true;
      fetch('/api/support/file/' + button.getAttribute('data-delete-attachment'),
            {method: 'DELETE', credentials: 'same-origin', headers: {'Accept': 'application/json', 'X-CSRFToken': csrf}})
        .then(function (res) { return res.json().catch(function () { return {error: 'Réponse invalide du serveur'}; }); })
        .then(function (data) {
          if (!data.success) throw new Error(data.error || 'Erreur');
          var holder = button.closest('[data-attachment]');
          holder.textContent = name + ' (fichier supprimé)';
          holder.classList.add('text-muted');
          holder.setAttribute('data-removed', 'true');
        })
        .catch(function (err) {
          button.disabled = false;
          status('Le fichier n\u2019a pas été supprimé : ' + err.message, 'error');
        });
    });
  }
  function newest() {
    var last = 0;
    thread.querySelectorAll('[data-message]').forEach(function (el) {
      last = Math.max(last, Number(el.getAttribute('data-message')) || 0);
    });
    return last;
  }
  // A stored instant (UTC, "YYYY-MM-DDTHH:MM:SS") as "dd/mm/yyyy HH:MM" on this computer's clock, as the page writes it.
  function frenchTime(iso) {
    var text = String(iso || '');
    var d = new Date(/(Z|[+-]\d\d:\d\d)$/.test(text) ? text : text + 'Z');
    if (!/^\d{4}-\d\d-\d\dT/.test(text) || isNaN(d.getTime())) return text;
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }
  function append(m) {
    var article = document.createElement('article');
    article.className = 'card support-message' + (m.is_from_agent ? ' support-agent' : '') + (m.is_internal ? ' support-internal' : '');
    article.setAttribute('data-message', String(m.id));
    article.style.marginBottom = '.75rem';
    var head = document.createElement('div');
    head.className = 'card-header';
    var who = document.createElement('strong');
    who.textContent = (m.user_name || 'Utilisateur supprimé') + (m.is_from_agent ? ' · Support' : '') + (m.is_internal ? ' · Note interne' : '');
    head.appendChild(who);
    var when = document.createElement('span');
    when.className = 'text-muted';
    when.textContent = frenchTime(m.created_at);
    head.appendChild(when);
    var body = document.createElement('div');
    body.className = 'card-body';
    var p = document.createElement('p');
    p.style.whiteSpace = 'pre-wrap';
    p.textContent = m.content;
    body.appendChild(p);
    (m.attachments || []).forEach(function (a) {
      var holder = document.createElement('span');
      holder.className = 'support-attachment';
      holder.setAttribute('data-attachment', a.path);
      var link = document.createElement('a');
      link.className = 'btn btn-sm btn-outline';
      link.href = '/api/support/file/' + a.path;
      link.target = '_blank';
      link.rel = 'noopener';
      link.textContent = a.filename;
      holder.appendChild(link);
      if (removable) {
        var remove = document.createElement('button');
        remove.type = 'button';
        remove.className = 'btn btn-sm btn-danger';
        remove.setAttribute('data-delete-attachment', a.path);
        remove.setAttribute('data-filename', a.filename);
        remove.setAttribute('aria-label', 'Supprimer le fichier ' + a.filename);
        remove.textContent = '×';
        holder.appendChild(document.createTextNode(' '));
        holder.appendChild(remove);
      }
      body.appendChild(holder);
    });
    article.appendChild(head);
    article.appendChild(body);
    thread.appendChild(article);
  }
  function poll() {
    fetch(thread.getAttribute('data-messages') + '?after=' + newest(),
          {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) { return res.ok ? res.json() : null; })
      .then(function (data) {
        if (!data) return;
        (data.messages || []).forEach(append);
        thread.setAttribute('data-status', data.ticket_status || '');
        // A new answer is unread until the ticket is opened again: the header badge counts it at once.
        if ((data.messages || []).length && window.QnBadges) window.QnBadges.refresh();
      })
      .catch(function () {});
  }
  window.setInterval(poll, kPollMs);
})();

// The connections monitor: the users online and the daily figures, refreshed every 30 seconds, and the
// clean-up of expired sessions. Every value is written as text.
(function () {
  'use strict';
  var root = document.getElementById('connexions');
  if (!root) return;
  var csrf = (document.querySelector('meta[name="csrf-token"]') || {}).content || '';

  function get(url) {
    return fetch(url, {credentials: 'same-origin', headers: {'Accept': 'application/json'}}).then(function (res) { return res.json(); });
  }
  function cell(row, text, cls) {
    var td = document.createElement('td');
    td.textContent = text == null ? '' : String(text);
    if (cls) td.className = cls;
    row.appendChild(td);
  }
  function say(message, category) {
    var box = document.getElementById('connexions-status');
    box.textContent = '';
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    box.appendChild(div);
  }

  function online() {
    get(root.dataset.online).then(function (data) {
      if (!data.success) throw new Error(data.error);
      document.getElementById('online-count').textContent = String(data.count);
      var body = document.querySelector('#online-users tbody');
      body.textContent = '';
      data.online_users.forEach(function (u) {
        var tr = document.createElement('tr');
        cell(tr, u.full_name || u.username);
        cell(tr, u.cabinet_name || '—');
        cell(tr, u.role);
        cell(tr, u.ip_address);
        cell(tr, qnFr.instant(u.last_activity));
        cell(tr, Math.round(u.duration_minutes || 0), 'num');
        body.appendChild(tr);
      });
      if (!data.online_users.length) {
        var tr = document.createElement('tr');
        var td = document.createElement('td');
        td.colSpan = 6;
        td.className = 'table-empty';
        td.textContent = 'Aucun utilisateur en ligne';
        tr.appendChild(td);
        body.appendChild(tr);
      }
    }).catch(function (e) { say(e.message || 'Liste indisponible', 'error'); });
  }

  function figures() {
    get(root.dataset.stats).then(function (data) {
      if (!data.success) throw new Error(data.error);
      var s = data.stats;
      document.getElementById('logins-24h').textContent = String(s.logins_last_24h);
      document.getElementById('logins-7d').textContent = String(s.logins_last_7d);
      document.getElementById('failed-24h').textContent = String(s.failed_logins_last_24h);
      var days = {};
      function day(d) { return days[d] || (days[d] = {connections: 0, unique_users: 0, failed_connections: 0}); }
      s.connections_7d.forEach(function (r) { day(r.date).connections = r.connections; });
      s.unique_users_7d.forEach(function (r) { day(r.date).unique_users = r.unique_users; });
      s.failed_7d.forEach(function (r) { day(r.date).failed_connections = r.failed_connections; });
      var body = document.querySelector('#daily-stats tbody');
      body.textContent = '';
      Object.keys(days).sort().forEach(function (d) {
        var tr = document.createElement('tr');
        cell(tr, qnFr.date(d));
        cell(tr, days[d].connections, 'num');
        cell(tr, days[d].unique_users, 'num');
        cell(tr, days[d].failed_connections, 'num');
        body.appendChild(tr);
      });
    }).catch(function (e) { say(e.message || 'Statistiques indisponibles', 'error'); });
  }

  document.getElementById('cleanup-sessions').addEventListener('click', function (event) {
    var button = event.currentTarget;
    button.disabled = true;
    fetch(root.dataset.cleanup, {method: 'POST', credentials: 'same-origin',
                                 headers: {'Accept': 'application/json', 'X-CSRFToken': csrf}})
      .then(function (res) { return res.json(); })
      .then(function (data) { say(data.success ? data.message : data.error, data.success ? 'success' : 'error'); online(); })
      .catch(function () { say('Le serveur ne répond pas.', 'error'); })
      .then(function () { button.disabled = false; });
  });

  online();
  figures();
  window.setInterval(function () { online(); figures(); }, 30000);
})();

// The storage page: the connection test with the typed values, the migration with its progress bar
// (the status is polled while the copy runs), and the figures of both backends.
(function () {
  'use strict';
  var box = document.getElementById('storage-migration');
  var form = document.getElementById('storage-form');
  if (!box || !form) return;
  var csrf = (document.querySelector('meta[name="csrf-token"]') || {}).content || '';

  function say(message, category) {
    var target = document.getElementById('storage-status');
    target.textContent = '';
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    target.appendChild(div);
  }

  function post(url, body) {
    return fetch(url, {method: 'POST', credentials: 'same-origin',
                       headers: {'Accept': 'application/json', 'Content-Type': 'application/json', 'X-CSRFToken': csrf},
                       body: JSON.stringify(body)})
      .then(function (res) { return res.json().catch(function () { return {success: false, message: 'Réponse invalide du serveur'}; }); });
  }
  function get(url) {
    return fetch(url, {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) { return res.json(); });
  }
  function value(name) { return (form.elements[name] && form.elements[name].value || '').trim(); }

  document.getElementById('storage-test').addEventListener('click', function (event) {
    var button = event.currentTarget;
    button.disabled = true;
    say('Test de la connexion en cours…', 'info');
    post(box.dataset.test, {endpoint: value('s3_endpoint'), bucket: value('s3_bucket'), access_key: value('s3_access_key'),
                            secret_key: form.elements.s3_secret_key.value, region: value('s3_region'),
                            use_ssl: form.elements.s3_use_ssl.checked, path_prefix: value('s3_path_prefix')})
      .then(function (data) { say(data.message || 'Erreur', data.success ? 'success' : 'error'); })
      .catch(function () { say('Le serveur ne répond pas.', 'error'); })
      .then(function () { button.disabled = false; });
  });

  var bar = document.getElementById('migration-bar');
  var state = document.getElementById('migration-state');
  var errorBox = document.getElementById('migration-error');
  var timer = null;

  function show(s) {
    var p = Math.max(0, Math.min(100, s.progress || 0));
    bar.style.width = p + '%';
    bar.setAttribute('aria-valuenow', String(p));
    bar.textContent = p + ' %';
    state.textContent = s.status ? 'État : ' + s.status + ' (' + s.processed_files + ' / ' + s.total_files + ')' : '';
    errorBox.textContent = s.error || '';
    document.getElementById('storage-current').textContent = s.storage_type;
  }
  function poll() {
    return get(box.dataset.status).then(show).catch(function () {});
  }
  function stats() {
    get(box.dataset.stats).then(function (s) {
      document.getElementById('stats-local').textContent = String(s.local_files);
      document.getElementById('stats-s3').textContent = s.is_s3_configured ? String(s.s3_files) : 'S3 non configuré';
      document.getElementById('stats-s3-error').textContent = s.s3_error ? 'Erreur S3 : ' + s.s3_error : '';
    }).catch(function () {});
  }

  Array.prototype.forEach.call(box.querySelectorAll('button[data-target]'), function (button) {
    button.addEventListener('click', function () {
      var target = button.dataset.target;
      if (!window.confirm('Copier tous les fichiers vers ' + (target === 's3' ? 'S3' : 'le stockage local') + ' ?')) return;
      Array.prototype.forEach.call(box.querySelectorAll('button[data-target]'), function (b) { b.disabled = true; });
      say('Migration en cours…', 'info');
      timer = window.setInterval(poll, 1000);
      post(box.dataset.migrate, {target_type: target})
        .then(function (data) { say(data.message || 'Erreur', data.success ? 'success' : 'error'); })
        .catch(function () { say('Le serveur ne répond pas ; la migration continue peut-être : suivez son état.', 'warning'); })
        .then(function () {
          window.clearInterval(timer);
          return poll();
        })
        .then(function () {
          var current = document.getElementById('storage-current').textContent;
          document.getElementById('migrate-s3').disabled = current === 's3';
          document.getElementById('migrate-local').disabled = current === 'local';
          stats();
        });
    });
  });

  stats();
  poll();
})();

// Offline mode of the browser client: keeps snapshots of the practice's syncable tables, records what the
// user does while the network is away and hands it to the server for replay once it is back.
// Talks only to /api/sync; every POST carries the page's CSRF token (meta csrf-token).
// A form that names a record of a syncable table (data-offline-table, data-offline-record) is kept as an
// "update" of the fields the user changed when it is sent while offline; the page's banner
// (#offline-banner) says so.
(function () {
  'use strict';

  // Loaded once per page: the page shell loads it, and a second copy would replay the queue twice.
  if (window.QuillarionOffline) return;

  var API = '/api/sync';
  var QUEUE_KEY = 'quillarion.offline.queue';
  var SNAPSHOT_PREFIX = 'quillarion.offline.snapshot.';
  var state = { online: navigator.onLine, config: null, timer: null, syncing: false };

  function csrfToken() {
    var meta = document.querySelector('meta[name="csrf-token"]');
    if (meta && meta.content) return meta.content;
    return window.QN_CSRF_TOKEN || '';
  }

  function request(method, path, body) {
    var headers = { 'Accept': 'application/json' };
    var init = { method: method, credentials: 'same-origin', headers: headers };
    if (method !== 'GET') {
      headers['Content-Type'] = 'application/json';
      headers['X-CSRFToken'] = csrfToken();
      init.body = JSON.stringify(body || {});
    }
    return fetch(API + path, init).then(function (response) {
      return response.json().catch(function () { return {}; }).then(function (payload) {
        if (!response.ok || payload.success === false) {
          var error = new Error(payload.message || ('Erreur ' + response.status));
          error.status = response.status;
          throw error;
        }
        return payload;
      });
    });
  }

  function readJson(key, fallback) {
    try {
      var text = window.localStorage.getItem(key);
      return text ? JSON.parse(text) : fallback;
    } catch (e) {
      return fallback;
    }
  }

  function writeJson(key, value) {
    try {
      window.localStorage.setItem(key, JSON.stringify(value));
      return true;
    } catch (e) {
      return false;
    }
  }

  function queue() { return readJson(QUEUE_KEY, []); }

  function emit(name, detail) {
    document.dispatchEvent(new CustomEvent('quillarion:sync:' + name, { detail: detail }));
  }

  // An action made offline: kept locally until the server has stored it.
  function queueAction(actionType, tableName, data, recordId) {
    var items = queue();
    var item = { action_type: actionType, table_name: tableName, data: data };
    if (recordId !== undefined && recordId !== null) item.record_id = recordId;
    items.push(item);
    writeJson(QUEUE_KEY, items);
    emit('queued', { pending: items.length });
    if (state.online) flushQueue();
    return items.length;
  }

  // Hands the queued actions to the server one by one, in their order; one refused stays queued.
  function flushQueue() {
    var items = queue();
    if (!items.length) return Promise.resolve({ stored: 0 });
    var kept = [];
    var stored = 0;
    var chain = Promise.resolve();
    items.forEach(function (item) {
      chain = chain.then(function () {
        return request('POST', '/store-offline-action', item).then(function () {
          stored += 1;
        }, function (error) {
          // Only an action the server judged malformed (400) is given up, and the page is told; anything
          // else (network gone, session expired, server busy) keeps it for the next attempt.
          if (error.status === 400) emit('refused', { action: item, message: error.message });
          else kept.push(item);
        });
      });
    });
    return chain.then(function () {
      writeJson(QUEUE_KEY, kept);
      return { stored: stored };
    });
  }

  function saveSnapshot(table, payload) {
    writeJson(SNAPSHOT_PREFIX + table, payload);
  }

  // The rows of a table: from the server when reachable, else from the last copy kept.
  function getOfflineData(table) {
    if (!state.online) return Promise.resolve(readJson(SNAPSHOT_PREFIX + table, null));
    return request('GET', '/offline-data/' + encodeURIComponent(table)).then(function (payload) {
      saveSnapshot(table, payload.data);
      return payload.data;
    }, function () {
      return readJson(SNAPSHOT_PREFIX + table, null);
    });
  }

  // Refreshes the local copy of each table whose data changed since the copy was made.
  function refreshSnapshots() {
    return request('GET', '/tables').then(function (payload) {
      var tables = (payload.data && payload.data.tables) || [];
      return Promise.all(tables.map(function (table) {
        var local = readJson(SNAPSHOT_PREFIX + table, null);
        if (!local) return getOfflineData(table).catch(function () { return null; });
        return request('GET', '/check-integrity/' + encodeURIComponent(table)).then(function (check) {
          var status = check.data && check.data.status;
          if (status === 'ok' && local.checksum === check.data.checksum) return local;
          return getOfflineData(table);
        }).catch(function () { return local; });
      }));
    });
  }

  function syncNow() {
    if (state.syncing || !state.online) return Promise.resolve(null);
    state.syncing = true;
    emit('start', {});
    return flushQueue()
      .then(function () { return request('POST', '/sync-offline-actions'); })
      .then(function (replay) {
        return request('POST', '/sync-all').then(function (journal) {
          var result = { actions: replay.data, operations: journal.data };
          emit('done', result);
          return result;
        });
      })
      .catch(function (error) {
        emit('error', { message: error.message });
        return null;
      })
      .then(function (result) {
        state.syncing = false;
        return result;
      });
  }

  function schedule() {
    if (state.timer) window.clearInterval(state.timer);
    state.timer = null;
    var config = state.config;
    if (!config || !config.auto_sync_enabled) return;
    var minutes = Math.min(60, Math.max(1, config.sync_interval_minutes || 5));
    state.timer = window.setInterval(syncNow, minutes * 60000);
  }

  // The fields of a form whose value differs from the one the page was served with; an emptied field
  // is sent as null (no value), as the form itself would store it.
  function changedFields(form) {
    var data = {};
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name || el.disabled) return;
      var type = (el.type || '').toLowerCase();
      if (['hidden', 'submit', 'button', 'reset', 'file', 'image'].indexOf(type) !== -1) return;
      var changed;
      if (type === 'checkbox') {
        if (el.checked !== el.defaultChecked) data[el.name] = el.checked;
        return;
      }
      if (type === 'radio') {
        if (el.checked && !el.defaultChecked) data[el.name] = el.value;
        return;
      }
      if (el.tagName === 'SELECT') {
        changed = Array.prototype.some.call(el.options, function (o) { return o.selected !== o.defaultSelected; });
      } else {
        changed = el.value !== el.defaultValue;
      }
      if (changed) data[el.name] = el.value === '' ? null : el.value;
    });
    return data;
  }

  function banner(text) {
    var el = document.getElementById('offline-banner');
    if (!el) return;
    var span = el.querySelector('[data-offline-text]');
    if (!el.dataset.defaultText && span) el.dataset.defaultText = span.textContent;
    if (text === null) {
      el.hidden = true;
      return;
    }
    if (span) span.textContent = text || el.dataset.defaultText || '';
    el.hidden = false;
  }

  // While offline, a record's form is not sent: its changes are queued, and the form now holds them as
  // its starting values (so that a second change sends only what changed since).
  function onSubmit(event) {
    var form = event.target;
    if (!form || !form.dataset || !form.dataset.offlineTable || state.online) return;
    event.preventDefault();
    var data = changedFields(form);
    if (!Object.keys(data).length) {
      banner('Vous êtes hors ligne : aucune modification à garder.');
      return;
    }
    var record = form.dataset.offlineRecord ? parseInt(form.dataset.offlineRecord, 10) : null;
    queueAction(record ? 'update' : 'create', form.dataset.offlineTable, data, record);
    Array.prototype.forEach.call(form.elements, function (el) {
      if (el.tagName === 'SELECT') Array.prototype.forEach.call(el.options, function (o) { o.defaultSelected = o.selected; });
      else if (el.type === 'checkbox' || el.type === 'radio') el.defaultChecked = el.checked;
      else if ('defaultValue' in el) el.defaultValue = el.value;
    });
    banner('Vous êtes hors ligne : modification gardée, elle sera envoyée au retour de la connexion.');
  }

  function setOnline(online) {
    state.online = online;
    emit('status', { online: online });
    if (!online) banner();
    if (!online) return;
    var pending = queue().length;
    request('POST', '/toggle-online', { is_online: true })
      .then(syncNow)
      .then(function (result) {
        if (!pending) banner(null);
        else if (result && result.actions && !result.actions.errors) banner('Connexion rétablie : modifications hors ligne synchronisées.');
        else banner('Connexion rétablie : certaines modifications hors ligne n\'ont pas pu être synchronisées.');
        return refreshSnapshots();
      })
      .catch(function () {});
  }

  function start() {
    window.addEventListener('online', function () { setOnline(true); });
    window.addEventListener('offline', function () { setOnline(false); });
    document.addEventListener('submit', onSubmit, true);
    if (!state.online) {
      banner();
      return;
    }
    request('GET', '/config').then(function (payload) {
      state.config = payload.data;
      schedule();
      if (queue().length) syncNow();
    }).catch(function () {});
  }

  window.QuillarionOffline = {
    queueAction: queueAction,
    getOfflineData: getOfflineData,
    refreshSnapshots: refreshSnapshots,
    syncNow: syncNow,
    pendingCount: function () { return queue().length; },
    isOnline: function () { return state.online; }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

// The header badges: late payments, the next patient and unread support replies, read from
// /api/notifications when the page opens, when it is seen again, and every two minutes after (the server
// keeps the practice's payment counts that long). A badge whose answer fails or holds nothing stays hidden.
(function () {
  'use strict';

  var box = document.getElementById('nav-notifications');
  if (!box || typeof fetch !== 'function') return;
  var base = box.getAttribute('data-base');
  var kRefreshMs = 120000;

  function get(path) {
    return fetch(base + path, {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.json();
      });
  }

  function badge(id, path, fill) {
    var el = document.getElementById(id);
    if (!el) return;
    get(path).then(function (data) {
      el.hidden = !fill(el, data);
    }).catch(function () {
      el.hidden = true;
    });
  }

  function refresh() {
    badge('notif-retards', '/retards-paiement/count', function (el, data) {
      var n = Number(data.total_retards) || 0;
      el.querySelector('[data-count]').textContent = String(n);
      el.setAttribute('data-statut', data.statut || '');
      el.title = n + (n > 1 ? ' paiements en retard' : ' paiement en retard');
      return n > 0;
    });
    badge('notif-prochain', '/prochain-patient', function (el, data) {
      if (!data.has_prochain_rdv) return false;
      el.querySelector('[data-text]').textContent = data.date_complete;
      el.title = 'Prochain patient : ' + data.patient_nom + ' (' + data.date_complete + ')';
      return true;
    });
    badge('notif-support', '/support/unread-count', function (el, data) {
      var n = Number(data.count) || 0;
      el.querySelector('[data-count]').textContent = String(n);
      return Boolean(data.has_unread);
    });
  }

  refresh();
  window.setInterval(refresh, kRefreshMs);
  // For a page that learns of a change first (the support thread's poll bringing an answer).
  window.QnBadges = {refresh: refresh};
  // A tab left in the background, or a page the browser shows again from its history, reads the badges
  // again as soon as it is seen: an answer of the support may have come meanwhile.
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') refresh();
  });
  window.addEventListener('pageshow', function (event) {
    if (event.persisted) refresh();
  });
})();

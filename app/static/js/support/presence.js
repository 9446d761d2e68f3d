// The support page's presence line: whether an agent is available, read when the page opens and every
// minute after.
(function () {
  'use strict';
  var el = document.getElementById('support-presence');
  if (!el || typeof fetch !== 'function') return;
  function refresh() {
    fetch(el.getAttribute('data-source'), {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) { return res.json(); })
      .then(function (data) {
        el.querySelector('[data-text]').textContent = data.message || '';
        el.setAttribute('data-online', data.online ? 'true' : 'false');
        el.className = data.online ? 'text-success' : 'text-muted';
      })
      .catch(function () {});
  }
  refresh();
  window.setInterval(refresh, 60000);
})();

// The back office's AI pages: a provider's model list (stored settings, or the key or address typed on the
// page) filling its chooser, the application of the installation's settings to every practice, and a
// practice's live test. Every answer of the server is shown as text.
(function () {
  'use strict';

  const root = document.getElementById('ia-admin');
  if (!root) return;
  const csrf = root.dataset.csrf;

  function show(box, message, category) {
    box.textContent = '';
    const div = document.createElement('div');
    div.className = `alert alert-${category}`;
    div.textContent = message;
    box.appendChild(div);
  }

  // A promise of the answer when it says `success`, else an Error with its text.
  function call(method, url, body) {
    const options = { method, credentials: 'same-origin', headers: { Accept: 'application/json', 'X-CSRFToken': csrf } };
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(url, options)
      .then((res) => res.json().catch(() => ({ success: false, message: 'Réponse invalide du serveur' })))
      .then((data) => {
        if (!data.success) throw new Error(data.message || data.error || 'Erreur');
        return data;
      });
  }

  function fillChooser(card, models) {
    const provider = card.dataset.provider;
    const chooser = card.querySelector('.ia-model-chooser');
    const input = document.getElementById(`${provider}_model`);
    chooser.textContent = '';
    const first = document.createElement('option');
    first.value = '';
    first.textContent = `Choisir un modèle (${models.length})`;
    chooser.appendChild(first);
    models.forEach((m) => {
      const option = document.createElement('option');
      option.value = m.id;
      option.textContent = m.name || m.id;
      if (m.id === input.value) option.selected = true;
      chooser.appendChild(option);
    });
    chooser.hidden = false;
  }

  document.querySelectorAll('.ia-provider').forEach((card) => {
    const provider = card.dataset.provider;
    const box = card.querySelector('.ia-status');
    const chooser = card.querySelector('.ia-model-chooser');
    chooser.addEventListener('change', () => {
      if (chooser.value) document.getElementById(`${provider}_model`).value = chooser.value;
    });
    const list = (button, request) => {
      button.disabled = true;
      show(box, 'Récupération des modèles…', 'info');
      request()
        .then((data) => {
          fillChooser(card, data.models);
          show(box, `${data.models.length} modèle(s) disponible(s).`, data.models.length ? 'success' : 'warning');
        })
        .catch((e) => show(box, e.message, 'danger'))
        .finally(() => { button.disabled = false; });
    };
    const base = root.dataset.modelsUrl + encodeURIComponent(provider);
    card.querySelector('.ia-models-stored').addEventListener('click', (e) => {
      list(e.currentTarget, () => call('GET', base));
    });
    card.querySelector('.ia-models-typed').addEventListener('click', (e) => {
      const key = document.getElementById(`${provider}_api_key`);
      const url = document.getElementById(`${provider}_base_url`);
      const body = key ? { api_key: key.value } : { base_url: url ? url.value : '' };
      list(e.currentTarget, () => call('POST', `${base}/fetch`, body));
    });
  });

  // The default provider's chooser follows the boxes ticked on the page: a provider ticked now can be
  // chosen before the save; one unticked is no longer offered and, once chosen, falls back to « Aucun ».
  const byDefault = document.getElementById('default_provider');
  if (byDefault) {
    const offered = (reset) => {
      Array.from(byDefault.options).forEach((option) => {
        const box = option.value ? document.getElementById(`${option.value}_enabled`) : null;
        option.disabled = !!box && !box.checked && !(option.selected && !reset);
        if (option.disabled && option.selected) byDefault.value = '';
      });
    };
    Array.from(byDefault.options).forEach((option) => {
      const box = option.value ? document.getElementById(`${option.value}_enabled`) : null;
      if (box) box.addEventListener('change', () => offered(true));
    });
    offered(false);
  }

  const apply = document.getElementById('ia-apply-all');
  if (apply) {
    apply.addEventListener('click', () => {
      const box = document.getElementById('ia-apply-status');
      apply.disabled = true;
      call('POST', root.dataset.applyUrl)
        .then((data) => show(box, `${data.message} (${data.total_cabinets} cabinet(s) actif(s))`, 'success'))
        .catch((e) => show(box, e.message, 'danger'))
        .finally(() => { apply.disabled = false; });
    });
  }

  const test = document.getElementById('ia-test');
  if (test) {
    test.addEventListener('click', () => {
      const box = document.getElementById('ia-test-status');
      test.disabled = true;
      show(box, 'Test en cours…', 'info');
      call('POST', root.dataset.testUrl)
        .then((data) => show(box, `${data.message} : ${data.response}`, 'success'))
        .catch((e) => show(box, e.message, 'danger'))
        .finally(() => { test.disabled = false; });
    });
  }
})();

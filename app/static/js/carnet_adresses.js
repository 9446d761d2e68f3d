// The address book page: search through the server's look-up, category tabs, and the contact form
// that writes through the JSON interface (CSRF token in the X-CSRFToken header).
(function () {
  'use strict';

  var carnet = document.getElementById('carnet');
  if (!carnet) return;
  var api = carnet.getAttribute('data-api');
  var csrfMeta = document.querySelector('meta[name="csrf-token"]');
  var csrfToken = csrfMeta ? csrfMeta.getAttribute('content') : '';
  var table = document.getElementById('contacts-table');
  var rows = Array.prototype.slice.call(table.querySelectorAll('tbody tr[data-id]'));
  var empty = document.getElementById('contacts-vide');
  var searchInput = document.getElementById('contact-recherche');
  var specialiteFilter = document.getElementById('contact-specialite-filtre');
  var searchInfo = document.getElementById('contact-recherche-info');
  var LOOKUP_LIMIT = 50;

  var state = { categorie: '', matches: null };

  function request(method, url, body) {
    var options = { method: method, headers: { 'Accept': 'application/json', 'X-CSRFToken': csrfToken }, credentials: 'same-origin' };
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(url, options).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (data) {
        if (!res.ok) throw new Error(data.error || 'Erreur inattendue (' + res.status + ')');
        return data;
      });
    });
  }

  function render() {
    var shown = 0;
    rows.forEach(function (row) {
      var visible = (!state.categorie || row.getAttribute('data-categorie') === state.categorie) &&
        (state.matches === null || state.matches[row.getAttribute('data-id')] === true);
      row.classList.toggle('hidden', !visible);
      if (visible) shown += 1;
    });
    empty.classList.toggle('hidden', shown > 0);
  }

  // Tabs: the categories of the rows already on the page.
  Array.prototype.forEach.call(carnet.querySelectorAll('.tabs a'), function (tab) {
    tab.addEventListener('click', function (event) {
      event.preventDefault();
      Array.prototype.forEach.call(carnet.querySelectorAll('.tabs a'), function (t) { t.classList.remove('active'); });
      tab.classList.add('active');
      state.categorie = tab.getAttribute('data-categorie');
      render();
    });
  });

  // Search: the server's look-up answers the matching contacts; the page shows only those rows.
  var searchTimer = null;
  var searchSeq = 0;
  function runSearch() {
    var q = searchInput.value.trim();
    var specialite = specialiteFilter.value;
    searchInfo.classList.add('hidden');
    if (q.length < 2 && !specialite) {
      state.matches = null;
      render();
      return;
    }
    var seq = ++searchSeq;
    var url = api + '/search?limit=' + LOOKUP_LIMIT + '&q=' + encodeURIComponent(q) +
      '&specialite=' + encodeURIComponent(specialite);
    request('GET', url).then(function (data) {
      if (seq !== searchSeq) return;
      state.matches = {};
      data.contacts.forEach(function (c) { state.matches[String(c.id)] = true; });
      if (data.contacts.length >= LOOKUP_LIMIT) {
        searchInfo.textContent = 'Seuls les ' + LOOKUP_LIMIT + ' premiers résultats sont affichés : précisez la recherche.';
        searchInfo.classList.remove('hidden');
      }
      render();
    }).catch(function (err) {
      searchInfo.textContent = err.message;
      searchInfo.classList.remove('hidden');
    });
  }
  searchInput.addEventListener('input', function () {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(runSearch, 200);
  });
  specialiteFilter.addEventListener('change', runSearch);

  function loadSpecialites() {
    request('GET', api + '/specialites').then(function (data) {
      var datalist = document.getElementById('contact-specialites');
      data.specialites.forEach(function (s) {
        var option = document.createElement('option');
        option.value = s;
        option.textContent = s;
        specialiteFilter.appendChild(option);
        if (datalist) {
          var item = document.createElement('option');
          item.value = s;
          datalist.appendChild(item);
        }
      });
    }).catch(function () { /* the filter stays with its first choice */ });
  }
  loadSpecialites();

  if (carnet.getAttribute('data-peut-modifier') !== 'oui') return;

  var modal = document.getElementById('contact-modal');
  var form = document.getElementById('contact-form');
  var title = document.getElementById('contact-modal-titre');
  var errorBox = document.getElementById('contact-erreur');
  var saveButton = document.getElementById('contact-enregistrer');
  var TEXT_FIELDS = ['civilite', 'nom', 'prenom', 'email', 'telephone', 'telephone_mobile', 'fax', 'specialite',
    'etablissement', 'adresse', 'code_postal', 'ville', 'categorie', 'notes'];
  var editingId = null;

  function showError(message) {
    errorBox.textContent = message;
    errorBox.classList.toggle('hidden', !message);
  }

  function openForm(contact) {
    editingId = contact ? contact.id : null;
    title.textContent = contact ? 'Modifier le contact' : 'Nouveau contact';
    form.reset();
    showError('');
    if (contact) {
      TEXT_FIELDS.forEach(function (name) {
        var value = contact[name];
        if (name === 'categorie' && value && !form.elements.categorie.querySelector('option[value="' + CSS.escape(value) + '"]')) {
          var option = document.createElement('option');
          option.value = value;
          option.textContent = value;
          form.elements.categorie.appendChild(option);
        }
        form.elements[name].value = value === null || value === undefined ? '' : value;
      });
      form.elements.favori.checked = !!contact.favori;
    }
    modal.classList.add('is-open');
    form.elements.nom.focus();
  }

  function closeForm() {
    modal.classList.remove('is-open');
    editingId = null;
  }

  function collect() {
    var data = {};
    TEXT_FIELDS.forEach(function (name) { data[name] = form.elements[name].value; });
    data.favori = form.elements.favori.checked;
    return data;
  }

  document.getElementById('contact-nouveau').addEventListener('click', function () { openForm(null); });
  Array.prototype.forEach.call(modal.querySelectorAll('[data-action="fermer"]'), function (b) {
    b.addEventListener('click', closeForm);
  });
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape' && modal.classList.contains('is-open')) closeForm();
  });

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var data = collect();
    if (!data.nom.trim()) {
      showError('Nom requis');
      form.elements.nom.focus();
      return;
    }
    saveButton.disabled = true;
    var call = editingId === null ? request('POST', api, data) : request('PUT', api + '/' + editingId, data);
    call.then(function () {
      window.location.reload();
    }).catch(function (err) {
      showError(err.message);
      saveButton.disabled = false;
    });
  });

  table.addEventListener('click', function (event) {
    var button = event.target.closest('button[data-action]');
    if (!button) return;
    var row = button.closest('tr[data-id]');
    var id = row.getAttribute('data-id');
    var action = button.getAttribute('data-action');
    if (action === 'modifier') {
      request('GET', api + '/' + id).then(function (data) { openForm(data.contact); }).catch(function (err) { alert(err.message); });
    } else if (action === 'favori') {
      var favori = button.getAttribute('data-favori') !== 'oui';
      request('PUT', api + '/' + id, { favori: favori }).then(function () { window.location.reload(); })
        .catch(function (err) { alert(err.message); });
    } else if (action === 'supprimer') {
      if (!window.confirm('Supprimer le contact « ' + button.getAttribute('data-nom') + ' » ?')) return;
      request('DELETE', api + '/' + id).then(function () { window.location.reload(); })
        .catch(function (err) { alert(err.message); });
    }
  });
})();

// The dashboard's global search: asks /search, shows each category's items, and once a patient is
// picked asks again for that patient's records. Every text is written as text, never as markup.
(function () {
  'use strict';
  var form = document.getElementById('global-search');
  if (!form) return;
  var input = document.getElementById('global-search-q');
  var results = document.getElementById('global-search-results');
  var totalLine = document.getElementById('global-search-total');
  var patientBox = document.getElementById('global-search-patient');
  var patientName = document.getElementById('global-search-patient-name');
  var selected = null;

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  // The category's icon comes as `<i class="...">`; only its class is taken.
  function icon(markup) {
    var match = /class="([a-z0-9 -]+)"/.exec(markup || '');
    var node = el('i', match ? match[1] : '');
    node.setAttribute('aria-hidden', 'true');
    return node;
  }

  function safeUrl(url) {
    return typeof url === 'string' && url.charAt(0) === '/' && url.charAt(1) !== '/' ? url : '#';
  }

  function show(data) {
    results.textContent = '';
    if (data.error) {
      totalLine.textContent = data.error;
      return;
    }
    totalLine.textContent = data.total + ' résultat(s)';
    Object.keys(data.results || {}).forEach(function (key) {
      var cat = data.results[key];
      var card = el('section', 'card search-category');
      card.dataset.category = key;
      var header = el('div', 'card-header');
      var title = el('h3');
      title.appendChild(icon(cat.icon));
      title.appendChild(document.createTextNode(' ' + cat.label));
      header.appendChild(title);
      if (cat.can_add) {
        var add = el('a', 'btn btn-sm btn-outline', 'Ajouter');
        add.href = safeUrl(cat.add_url);
        header.appendChild(add);
      }
      card.appendChild(header);
      var list = el('ul', 'list-plain card-body');
      if (!cat.items.length) list.appendChild(el('li', 'text-muted', 'Aucun résultat'));
      cat.items.forEach(function (item) {
        var li = el('li', 'search-item');
        var link = el('a', null, item.title);
        link.href = safeUrl(item.url);
        li.appendChild(link);
        if (item.subtitle) li.appendChild(el('div', 'text-muted', item.subtitle));
        if (item.extra) li.appendChild(el('div', 'form-help', item.extra));
        if (item.can_select) {
          var pick = el('button', 'btn btn-sm btn-secondary search-select', 'Sélectionner');
          pick.type = 'button';
          pick.addEventListener('click', function () { choose(item.id); });
          li.appendChild(pick);
        }
        list.appendChild(li);
      });
      card.appendChild(list);
      results.appendChild(card);
    });
    if (data.selected_patient) {
      selected = data.selected_patient.id;
      patientName.textContent = data.selected_patient.name;
      patientBox.classList.remove('hidden');
    } else {
      selected = null;
      patientBox.classList.add('hidden');
    }
  }

  function ask(patientId) {
    var params = new URLSearchParams();
    params.set('q', input.value.trim());
    if (patientId) params.set('selected_patient_id', String(patientId));
    return fetch('/search?' + params.toString(), {
      credentials: 'same-origin',
      headers: { 'Accept': 'application/json' }
    }).then(function (r) { return r.json(); }).then(show).catch(function () {
      totalLine.textContent = 'Erreur lors de la recherche';
    });
  }

  function choose(id) { return ask(id); }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    ask(null);
  });
  document.getElementById('global-search-clear').addEventListener('click', function () {
    selected = null;
    ask(null);
  });
})();

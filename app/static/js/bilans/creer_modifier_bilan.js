// The assessment form: one tab shown at a time (all of them without scripts), the tab holding the first
// error opened after a refused submission, the type's template reloaded when a new assessment changes type,
// a column that stands twice in the template kept equal in both places, and the multi-checkbox widgets.
(function () {
  'use strict';
  var form = document.getElementById('bilan-form');
  if (!form) return;

  // Tabs.
  var links = Array.prototype.slice.call(form.querySelectorAll('.tabs a[data-tab]'));
  function panelOf(link) { return document.getElementById(link.getAttribute('data-tab')); }
  function open(link) {
    links.forEach(function (l) {
      var active = l === link;
      l.classList.toggle('active', active);
      l.setAttribute('aria-selected', active ? 'true' : 'false');
      var panel = panelOf(l);
      if (panel) panel.hidden = !active;
    });
  }
  links.forEach(function (link) {
    link.addEventListener('click', function (e) {
      e.preventDefault();
      open(link);
      if (window.history && window.history.replaceState) window.history.replaceState(null, '', link.getAttribute('href'));
    });
  });
  if (links.length) {
    var first = null;
    links.forEach(function (l) {
      var panel = panelOf(l);
      if (!first && panel && panel.querySelector('.form-error, .has-error')) first = l;
    });
    if (!first && window.location.hash) {
      links.forEach(function (l) { if (!first && l.getAttribute('href') === window.location.hash) first = l; });
    }
    open(first || links[0]);
  }

  // A new assessment takes the template of its type: changing the type reloads the page for it.
  var changed = false;
  form.addEventListener('input', function () { changed = true; });
  var typeSelect = form.elements.namedItem('type_bilan');
  if (typeSelect && typeSelect.tagName === 'SELECT' && form.getAttribute('data-reload-on-type') === 'true') {
    var chosen = typeSelect.value;
    typeSelect.addEventListener('change', function () {
      if (changed && !window.confirm('Changer de type recharge le formulaire : les saisies non enregistrées seront perdues. Continuer ?')) {
        typeSelect.value = chosen;
        return;
      }
      var url = new URL(window.location.href);
      url.searchParams.set('type_id', typeSelect.value);
      url.hash = '';
      window.location.assign(url.toString());
    });
  }

  // One column may stand in two places of a template: both inputs hold the same value, whichever is typed in.
  function twins(el) {
    if (!el.name) return [];
    var all = form.querySelectorAll('.tab-panel [name="' + CSS.escape(el.name) + '"]');
    var group = el.closest('.form-group');
    return Array.prototype.filter.call(all, function (o) {
      if (o === el || o.type !== el.type) return false;
      // A code of a multi-checkbox has its siblings under the same name: only the same code elsewhere is a twin.
      return el.type !== 'checkbox' || (o.value === el.value && o.closest('.form-group') !== group);
    });
  }
  function mirror(e) {
    var el = e.target;
    if (!el.closest || !el.closest('.tab-panel') || el.type === 'file' || el.type === 'radio') return;
    twins(el).forEach(function (o) {
      if (el.type === 'checkbox') o.checked = el.checked;
      else o.value = el.value;
    });
  }
  form.addEventListener('input', mirror);
  form.addEventListener('change', mirror);

  // Multi-checkbox widgets: how many codes are ticked, and a button that unticks them all.
  function multiGroups() {
    var groups = [];
    Array.prototype.forEach.call(form.querySelectorAll('.tab-panel .form-group'), function (group) {
      var boxes = group.querySelectorAll('input[type=checkbox]');
      if (boxes.length < 2) return;
      var name = boxes[0].name;
      for (var i = 1; i < boxes.length; i++) if (boxes[i].name !== name) return;
      groups.push({group: group, boxes: boxes});
    });
    return groups;
  }
  multiGroups().forEach(function (g) {
    g.group.classList.add('multi-checkbox-widget');
    var bar = document.createElement('div');
    bar.className = 'multi-checkbox-bar';
    var count = document.createElement('span');
    count.className = 'form-help multi-checkbox-count';
    var none = document.createElement('button');
    none.type = 'button';
    none.className = 'btn btn-sm btn-link';
    none.textContent = 'Tout décocher';
    bar.appendChild(count);
    bar.appendChild(none);
    g.group.appendChild(bar);
    function update() {
      var n = Array.prototype.filter.call(g.boxes, function (b) { return b.checked; }).length;
      count.textContent = n === 0 ? 'Aucune sélection' : n === 1 ? '1 sélectionné' : n + ' sélectionnés';
      none.hidden = n === 0;
    }
    none.addEventListener('click', function () {
      Array.prototype.forEach.call(g.boxes, function (b) { b.checked = false; });
      update();
      changed = true;
    });
    g.group.addEventListener('change', update);
    update();
  });
})();

// The form template editor of both kinds (assessment and session templates): tab and field lists drawn
// from the template's JSON, drag and drop, the property dialog, enable toggles and the preview. Every
// name, label and property goes into the page as text (textContent, value), never as markup.
//
// The page configures it on #template-editor: data-api and data-type name the endpoints; data-objects
// says what the endpoints' template objects hold ("all": every field, so an answer replaces the state;
// "enabled": the enabled fields only, so the page is read again after a save or a reset, and the
// template to start from is the page's #template-data); data-preview says where the preview is made
// ("server": escaped HTML from the preview endpoint; "page": built here from elements).
(function () {
  'use strict';
  var root = document.getElementById('template-editor');
  if (!root) return;
  var cfg = {base: root.getAttribute('data-api'), type: root.getAttribute('data-type'),
             csrf: root.getAttribute('data-csrf'), allFields: root.getAttribute('data-objects') === 'all',
             serverPreview: root.getAttribute('data-preview') === 'server'};
  var kMessageKey = 'form-template-editor-message';
  var state = {template: null, tabId: null, field: null};

  var status = QnJson.statusBox('editor-status');
  var call = QnJson.client(cfg.base, cfg.csrf);

  function failed(err) { status(err.message, 'error'); }
  function typePath(suffix) { return '/' + encodeURIComponent(cfg.type) + (suffix || ''); }

  function currentTab() {
    var tabs = state.template ? state.template.tabs : [];
    for (var i = 0; i < tabs.length; i++) if (tabs[i].id === state.tabId) return tabs[i];
    return tabs.length ? tabs[0] : null;
  }

  function button(text, className, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-sm ' + className;
    b.textContent = text;
    b.addEventListener('click', onClick);
    return b;
  }

  function drawTabs() {
    var list = document.getElementById('editor-tabs');
    list.textContent = '';
    state.template.tabs.forEach(function (tab) {
      var li = document.createElement('li');
      li.className = 'list-group-item' + (tab.id === state.tabId ? ' active' : '') + (tab.enabled ? '' : ' is-disabled');
      li.setAttribute('data-id', String(tab.id));
      var name = document.createElement('span');
      name.className = 'editor-tab-name';
      name.textContent = tab.name;
      name.addEventListener('click', function () { state.tabId = tab.id; draw(); });
      li.appendChild(name);
      li.appendChild(button(tab.enabled ? 'Masquer' : 'Afficher', 'btn-secondary', function () {
        call('PUT', '/tabs/' + tab.id, {enabled: !tab.enabled}).then(function (data) {
          tab.enabled = data.tab.enabled;
          status(data.message, 'success');
          draw();
        }).catch(failed);
      }));
      li.appendChild(button('Supprimer', 'btn-danger', function () {
        if (!window.confirm('Supprimer l\'onglet « ' + tab.name + ' » et ses champs ?')) return;
        call('DELETE', '/tabs/' + tab.id).then(function (data) {
          state.template.tabs = state.template.tabs.filter(function (t) { return t.id !== tab.id; });
          status(data.message, 'success');
          draw();
        }).catch(failed);
      }));
      list.appendChild(li);
    });
  }

  function drawFields() {
    var tab = currentTab();
    var list = document.getElementById('editor-fields');
    list.textContent = '';
    document.getElementById('editor-tab-title').textContent = tab ? 'Champs : ' + tab.name : 'Champs';
    if (!tab) return;
    tab.fields.forEach(function (field) {
      var li = document.createElement('li');
      li.className = 'list-group-item' + (field.enabled ? '' : ' is-disabled');
      li.setAttribute('data-id', String(field.id));
      var handle = document.createElement('span');
      handle.className = 'drag-handle';
      handle.setAttribute('aria-hidden', 'true');
      handle.textContent = '⠿';
      li.appendChild(handle);
      var label = document.createElement('span');
      label.className = 'editor-field-label';
      label.textContent = field.label + ' (' + field.field_type + ')';
      li.appendChild(label);
      li.appendChild(button('Propriétés', 'btn-secondary', function () { openDialog(field); }));
      li.appendChild(button(field.enabled ? 'Désactiver' : 'Activer', 'btn-secondary', function () {
        call('POST', '/fields/' + field.id + '/toggle').then(function (data) {
          field.enabled = data.field.enabled;
          status(data.message, 'success');
          drawFields();
        }).catch(failed);
      }));
      li.appendChild(button('Supprimer', 'btn-danger', function () {
        if (!window.confirm('Supprimer le champ « ' + field.label + ' » et ses valeurs ?')) return;
        call('DELETE', '/fields/' + field.id).then(function (data) {
          tab.fields = tab.fields.filter(function (f) { return f.id !== field.id; });
          status(data.message, 'success');
          drawFields();
        }).catch(failed);
      }));
      list.appendChild(li);
    });
  }

  function draw() {
    var tab = currentTab();
    state.tabId = tab ? tab.id : null;
    drawTabs();
    drawFields();
  }

  // The template as the endpoints answer it, or the page's when their objects leave fields out.
  function load() {
    if (!cfg.allFields) {
      window.location.reload();
      return Promise.resolve();
    }
    return call('GET', typePath()).then(function (data) {
      state.template = data.template;
      draw();
    }).catch(failed);
  }

  // After a save or a reset: the answer's template when it holds every field, else the page read again
  // (with the message kept for it), so that fields switched off come back.
  function replaceWith(data) {
    if (!cfg.allFields) {
      sessionStorage.setItem(kMessageKey, data.message);
      window.location.reload();
      return;
    }
    state.template = data.template;
    status(data.message, 'success');
    draw();
  }

  // The whole structure as the save reads it: the lists' order becomes the orders.
  function structure() {
    return state.template.tabs.map(function (tab, i) {
      return {id: tab.id, name: tab.name, technical_name: tab.technical_name, order: i, enabled: tab.enabled,
              is_system: tab.is_system,
              fields: tab.fields.map(function (f, j) {
                return {id: f.id, field_type: f.field_type, label: f.label, technical_name: f.technical_name,
                        properties: f.properties || {}, order: j, width: f.width, enabled: f.enabled,
                        is_system: f.is_system};
              })};
    });
  }

  function optionsText(props) {
    var options = (props && props.options) || [];
    return options.map(function (o) { return typeof o === 'string' ? o : JSON.stringify(o); }).join('\n');
  }

  function parseOptions(text) {
    return text.split('\n').map(function (line) { return line.trim(); }).filter(Boolean);
  }

  function openDialog(field) {
    state.field = field;
    var props = field.properties || {};
    document.getElementById('field-dialog-label').value = field.label;
    document.getElementById('field-dialog-width').value = !field.width || field.width === 'full' ? 'full' : 'half';
    document.getElementById('field-dialog-placeholder').value = props.placeholder ? String(props.placeholder) : '';
    document.getElementById('field-dialog-options').value = optionsText(props);
    document.getElementById('field-dialog').showModal();
  }

  document.getElementById('field-dialog').addEventListener('close', function () {
    var dialog = document.getElementById('field-dialog');
    var field = state.field;
    if (dialog.returnValue !== 'ok' || !field) return;
    var props = JSON.parse(JSON.stringify(field.properties || {}));
    var placeholder = document.getElementById('field-dialog-placeholder').value;
    if (placeholder) props.placeholder = placeholder; else delete props.placeholder;
    var options = parseOptions(document.getElementById('field-dialog-options').value);
    if (options.length) props.options = options; else delete props.options;
    // A half-width field keeps its side ("left", "right") unless the width changes.
    var width = document.getElementById('field-dialog-width').value;
    if (width === 'half' && field.width && field.width !== 'full') width = field.width;
    call('PUT', '/fields/' + field.id, {label: document.getElementById('field-dialog-label').value,
                                       width: width, properties: props}).then(function (data) {
      Object.assign(field, data.field);
      status(data.message, 'success');
      drawFields();
    }).catch(failed);
  });

  document.getElementById('editor-add-tab').addEventListener('submit', function (e) {
    e.preventDefault();
    var input = document.getElementById('new-tab-name');
    call('POST', '/tabs', {template_id: state.template.id, name: input.value}).then(function (data) {
      input.value = '';
      data.tab.fields = data.tab.fields || [];
      state.template.tabs.push(data.tab);
      state.tabId = data.tab.id;
      status(data.message, 'success');
      draw();
    }).catch(failed);
  });

  document.getElementById('editor-add-field').addEventListener('submit', function (e) {
    e.preventDefault();
    var tab = currentTab();
    if (!tab) return;
    var input = document.getElementById('new-field-label');
    call('POST', '/fields', {tab_id: tab.id, label: input.value,
                             field_type: document.getElementById('new-field-type').value}).then(function (data) {
      input.value = '';
      tab.fields.push(data.field);
      status(data.message, 'success');
      drawFields();
    }).catch(failed);
  });

  document.getElementById('editor-save').addEventListener('click', function () {
    call('POST', typePath(), {tabs: structure()}).then(replaceWith).catch(failed);
  });

  document.getElementById('editor-reset').addEventListener('click', function () {
    if (!window.confirm('Réinitialiser le template ? Les champs ajoutés et leurs valeurs seront supprimés.')) return;
    call('POST', typePath('/reset')).then(function (data) {
      state.tabId = null;
      replaceWith(data);
    }).catch(failed);
  });

  // A form such as the record's page shows it, built from elements: labels and options as text only.
  function previewField(field) {
    var props = field.properties || {};
    var wrap = document.createElement('div');
    wrap.className = 'form-group preview-' + (field.width || 'full');
    if (field.field_type === 'section') {
      var h = document.createElement('h4');
      h.textContent = field.label;
      wrap.appendChild(h);
      return wrap;
    }
    var label = document.createElement('label');
    label.textContent = field.label;
    wrap.appendChild(label);
    var options = Array.isArray(props.options) ? props.options.map(function (o) {
      return typeof o === 'string' ? o : String(o && (o.label || o.value) || '');
    }) : [];
    var input;
    if (field.field_type === 'textarea') {
      input = document.createElement('textarea');
    } else if (field.field_type === 'select' || field.field_type === 'multiselect') {
      input = document.createElement('select');
      input.multiple = field.field_type === 'multiselect';
      options.forEach(function (o) { var opt = document.createElement('option'); opt.textContent = o; input.appendChild(opt); });
    } else if (field.field_type === 'checkboxgroup' || field.field_type === 'radio') {
      input = document.createElement('div');
      options.forEach(function (o) {
        var l = document.createElement('label');
        var box = document.createElement('input');
        box.type = field.field_type === 'radio' ? 'radio' : 'checkbox';
        box.disabled = true;
        l.appendChild(box);
        l.appendChild(document.createTextNode(' ' + o));
        input.appendChild(l);
      });
    } else {
      input = document.createElement('input');
      input.type = {number: 'number', checkbox: 'checkbox', toggle: 'checkbox', slider: 'range'}[field.field_type] || 'text';
    }
    if (props.placeholder && 'placeholder' in input) input.placeholder = String(props.placeholder);
    if (input.tagName !== 'DIV') input.className = 'form-control';
    wrap.appendChild(input);
    return wrap;
  }

  document.getElementById('editor-preview').addEventListener('click', function () {
    var pane = document.getElementById('editor-preview-pane');
    if (cfg.serverPreview) {
      call('GET', typePath('/preview')).then(function (data) {
        // Built by the server from escaped texts; sanitised again in case a stored property slipped through.
        if (window.DOMPurify) pane.innerHTML = window.DOMPurify.sanitize(data.html);
        else pane.textContent = data.html;
      }).catch(failed);
      return;
    }
    pane.textContent = '';
    state.template.tabs.forEach(function (tab) {
      if (!tab.enabled) return;
      var section = document.createElement('fieldset');
      var legend = document.createElement('legend');
      legend.textContent = tab.name;
      section.appendChild(legend);
      tab.fields.forEach(function (f) { if (f.enabled) section.appendChild(previewField(f)); });
      pane.appendChild(section);
    });
  });

  if (window.Sortable) {
    // Tabs: reordered in memory, stored by the save.
    window.Sortable.create(document.getElementById('editor-tabs'), {animation: 150, onEnd: function (evt) {
      var tabs = state.template.tabs;
      tabs.splice(evt.newIndex, 0, tabs.splice(evt.oldIndex, 1)[0]);
    }});
    // Fields: stored at once.
    window.Sortable.create(document.getElementById('editor-fields'), {animation: 150, handle: '.drag-handle',
      onEnd: function (evt) {
        var tab = currentTab();
        if (!tab || evt.oldIndex === evt.newIndex) return;
        tab.fields.splice(evt.newIndex, 0, tab.fields.splice(evt.oldIndex, 1)[0]);
        var ids = tab.fields.map(function (f) { return f.id; });
        call('POST', '/fields/reorder', {field_ids: ids}).then(function (data) {
          tab.fields.forEach(function (f, i) { f.order = i; });
          status(data.message, 'success');
        }).catch(function (err) { failed(err); load(); });
      }});
  }

  if (cfg.allFields) {
    load();
  } else {
    state.template = JSON.parse(document.getElementById('template-data').textContent);
    draw();
  }
  var pending = sessionStorage.getItem(kMessageKey);
  if (pending) {
    sessionStorage.removeItem(kMessageKey);
    status(pending, 'success');
  }
})();

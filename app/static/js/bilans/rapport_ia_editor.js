// The rich-text editor of an assessment's AI report: loads the saved form, has the chosen provider write
// the report into the editor or reformulate a selected passage (the proposal replaces the passage only once
// accepted), and saves the editor's delta and HTML back.
(function () {
  'use strict';
  var root = document.getElementById('rapport-ia-editor');
  if (!root || typeof Quill === 'undefined') return;
  var csrfMeta = document.querySelector('meta[name="csrf-token"]');
  var csrf = csrfMeta ? csrfMeta.content : '';
  var select = document.getElementById('rapport-ia-provider');
  var status = document.getElementById('rapport-ia-status');
  var quill = new Quill('#rapport-ia-quill', {
    theme: 'snow',
    modules: {toolbar: [[{header: [1, 2, 3, false]}], ['bold', 'italic', 'underline', 'strike'],
                        [{list: 'ordered'}, {list: 'bullet'}], ['blockquote', 'link'], ['clean']]}
  });

  function show(message, kind) {
    status.innerHTML = '';
    var box = document.createElement('div');
    box.className = 'alert alert-' + kind;
    box.textContent = message;
    status.appendChild(box);
  }

  function call(url, options) {
    options = options || {};
    options.credentials = 'same-origin';
    options.headers = {'Accept': 'application/json', 'X-CSRFToken': csrf};
    if (options.body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(options.body);
    }
    return fetch(url, options).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (body) {
        if (!res.ok) throw new Error(body.error || ('Erreur ' + res.status));
        return body;
      });
    });
  }

  function fill(delta, html) {
    if (delta) {
      var ops = typeof delta === 'string' ? JSON.parse(delta) : delta;
      quill.setContents(Array.isArray(ops) ? ops : ops.ops || []);
    } else if (html) {
      quill.clipboard.dangerouslyPasteHTML(html);
    }
  }

  call(root.dataset.providersUrl).then(function (body) {
    Object.keys(body.providers || {}).forEach(function (key) {
      var option = document.createElement('option');
      option.value = key;
      option.textContent = body.providers[key].name + ' (' + (body.providers[key].model || '') + ')';
      option.selected = key === body.default_provider;
      select.appendChild(option);
    });
  }).catch(function (err) { show(err.message, 'error'); });

  call(root.dataset.loadUrl).then(function (body) {
    if (body.has_content) fill(body.delta, body.html);
  }).catch(function (err) { show(err.message, 'error'); });

  document.getElementById('rapport-ia-generer').addEventListener('click', function (event) {
    var button = event.currentTarget;
    button.disabled = true;
    show('Génération du rapport en cours…', 'info');
    call(root.dataset.generateUrl, {method: 'POST', body: {ia_provider_choice: select.value}}).then(function (body) {
      fill(body.delta, body.html);
      show(body.message, 'success');
    }).catch(function (err) { show(err.message, 'error'); }).then(function () { button.disabled = false; });
  });

  // Reformulation of the selected passage. The last selection is kept while the buttons take the focus;
  // the proposal replaces the passage only if the passage still stands where it was.
  var reformulate = document.getElementById('rapport-ia-reformuler');
  var panel = document.getElementById('rapport-ia-reformulation');
  var passage = document.getElementById('rapport-ia-passage');
  var instruction = document.getElementById('rapport-ia-instruction');
  var launch = document.getElementById('rapport-ia-reformuler-lancer');
  var proposal = document.getElementById('rapport-ia-proposition');
  var proposed = document.getElementById('rapport-ia-proposition-texte');
  var selected = null;
  var chosen = null;

  quill.on('selection-change', function (range) {
    if (range) selected = range.length > 0 ? {index: range.index, length: range.length} : null;
    reformulate.disabled = !selected;
  });

  function closePanel() {
    panel.hidden = true;
    proposal.hidden = true;
    chosen = null;
  }

  reformulate.addEventListener('click', function () {
    if (!selected) return;
    var text = quill.getText(selected.index, selected.length);
    if (!text.trim()) {
      show('Sélectionnez un passage du rapport à reformuler.', 'warning');
      return;
    }
    chosen = {index: selected.index, length: selected.length, text: text, proposal: null};
    passage.textContent = text;
    proposed.textContent = '';
    proposal.hidden = true;
    panel.hidden = false;
    instruction.focus();
  });

  launch.addEventListener('click', function () {
    if (!chosen) return;
    var asked = chosen;
    var body = {texte: asked.text, provider: select.value};
    if (instruction.value.trim()) body.instruction = instruction.value.trim();
    launch.disabled = true;
    show('Reformulation en cours…', 'info');
    call(root.dataset.reformulateUrl, {method: 'POST', body: body}).then(function (answer) {
      if (chosen !== asked) return;
      asked.proposal = answer.texte_reformule;
      proposed.textContent = answer.texte_reformule;
      proposal.hidden = false;
      show(answer.message, 'success');
    }).catch(function (err) { show(err.message, 'error'); }).then(function () { launch.disabled = false; });
  });

  document.getElementById('rapport-ia-accepter').addEventListener('click', function () {
    if (!chosen || chosen.proposal === null) return;
    if (quill.getText(chosen.index, chosen.length) !== chosen.text) {
      show('Le passage a changé depuis la demande : sélectionnez-le de nouveau.', 'warning');
      return;
    }
    var formats = quill.getFormat(chosen.index, chosen.length);
    var inline = {};
    ['bold', 'italic', 'underline', 'strike'].forEach(function (name) {
      if (formats[name]) inline[name] = formats[name];
    });
    quill.deleteText(chosen.index, chosen.length, 'user');
    quill.insertText(chosen.index, chosen.proposal, inline, 'user');
    quill.setSelection(chosen.index, chosen.proposal.length, 'user');
    closePanel();
    show('Passage remplacé. Pensez à enregistrer le rapport.', 'info');
  });

  document.getElementById('rapport-ia-rejeter').addEventListener('click', function () {
    closePanel();
    show('Passage d\u2019origine conservé.', 'info');
  });
  document.getElementById('rapport-ia-reformuler-fermer').addEventListener('click', closePanel);

  document.getElementById('rapport-ia-enregistrer').addEventListener('click', function () {
    // The semantic HTML writes every blank as a non-breaking space, which would keep printed lines from
    // wrapping.
    var html = quill.getSemanticHTML ? quill.getSemanticHTML().replace(/&nbsp;/g, ' ') : quill.root.innerHTML;
    var body = {delta: quill.getContents(), html: html};
    call(root.dataset.saveUrl, {method: 'POST', body: body}).then(function (answer) {
      show(answer.message, 'success');
    }).catch(function (err) { show(err.message, 'error'); });
  });
})();

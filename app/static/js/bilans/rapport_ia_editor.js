// The rich-text editor of an assessment's AI report: loads the saved form, has the chosen provider write
// the report into the editor, and saves the editor's delta and HTML back.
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

// The assessment form saves itself a moment after the practitioner stops typing. On a new assessment the
// first save makes a draft, then the page takes the draft's edit address (without reloading, so the typing
// goes on): a reload or a later submission lands on that assessment instead of making another one.
(function () {
  'use strict';
  var form = document.getElementById('bilan-form');
  if (!form || !window.fetch || !window.JSON) return;

  // A new assessment waits longer before its first save, so that a passing keystroke makes no draft.
  var DELAY = 1500;
  var FIRST_DELAY = 4000;
  var csrfInput = form.querySelector('input[name="csrf_token"]');
  var csrf = csrfInput ? csrfInput.value : '';
  var bilanId = form.getAttribute('data-bilan-id') || '';
  var patientId = form.getAttribute('data-patient-id') || '';

  var status = document.createElement('p');
  status.className = 'form-help autosave-status';
  status.setAttribute('aria-live', 'polite');
  form.insertBefore(status, form.firstChild);

  function post(url, body) {
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json', 'Accept': 'application/json', 'X-CSRFToken': csrf},
      body: JSON.stringify(body)
    }).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (data) {
        if (!res.ok || !data.success) throw new Error(data.error || ('Erreur ' + res.status));
        return data;
      });
    });
  }

  // The form's values by name: the ticked codes of a list of check boxes (each code once, though the
  // same list may stand in two tabs), true/false for a lone box of the form, the box's value or null for
  // a lone box of the template, every selected option of a multiple select. Files and buttons stay out.
  function values() {
    var out = {};
    var boxes = {};
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name || el.disabled || el.name === 'csrf_token') return;
      if (el.type === 'checkbox') {
        (boxes[el.name] = boxes[el.name] || []).push(el);
      }
    });
    Array.prototype.forEach.call(form.elements, function (el) {
      var name = el.name;
      if (!name || el.disabled || name === 'csrf_token') return;
      var type = el.type;
      if (type === 'file' || type === 'submit' || type === 'button' || type === 'reset' || type === 'image') return;
      if (type === 'radio') {
        if (el.checked) out[name] = el.value;
        else if (!(name in out)) out[name] = null;
      } else if (type === 'checkbox') {
        var group = boxes[name];
        var codes = {};
        group.forEach(function (b) { codes[b.value] = true; });
        if (Object.keys(codes).length > 1) {
          var ticked = [];
          group.forEach(function (b) { if (b.checked && ticked.indexOf(b.value) < 0) ticked.push(b.value); });
          out[name] = ticked;
        } else if (name.indexOf('custom_') === 0) {
          out[name] = group.some(function (b) { return b.checked; }) ? el.value : null;
        } else {
          out[name] = group.some(function (b) { return b.checked; });
        }
      } else if (el.tagName === 'SELECT' && el.multiple) {
        out[name] = Array.prototype.filter.call(el.options, function (o) { return o.selected; })
          .map(function (o) { return o.value; });
      } else {
        out[name] = el.value;
      }
    });
    return out;
  }

  var draft = null;  // the pending creation of the draft
  function ensureBilan() {
    if (bilanId) return Promise.resolve(bilanId);
    if (!draft) {
      var type = form.elements.namedItem('type_bilan');
      draft = post('/bilans/api/bilan/create-draft', {patient_id: patientId, type_bilan: type ? type.value : ''})
        .then(function (data) {
          bilanId = String(data.bilan_id);
          form.setAttribute('data-bilan-id', bilanId);
          if (data.redirect_url) {
            form.setAttribute('action', data.redirect_url);
            if (window.history && window.history.replaceState) {
              window.history.replaceState(null, '', data.redirect_url + window.location.hash);
            }
          }
          return bilanId;
        }, function (err) {
          draft = null;
          throw err;
        });
    }
    return draft;
  }

  var timer = null;
  var saving = false;
  var again = false;
  var submitting = false;

  function show(text, failed) {
    status.textContent = text;
    status.classList.toggle('text-danger', !!failed);
  }

  function save() {
    timer = null;
    if (submitting) return;
    if (saving) { again = true; return; }
    saving = true;
    show('Enregistrement du brouillon…');
    ensureBilan().then(function (id) {
      return post('/bilans/api/bilan/' + encodeURIComponent(id) + '/autosave', values());
    }).then(function (data) {
      var when = data.timestamp ? new Date(data.timestamp) : new Date();
      var unsaved = Array.isArray(data.unsaved) ? data.unsaved : [];
      show((data.message || 'Brouillon sauvegardé') + ' à ' + when.toLocaleTimeString('fr-FR'), unsaved.length > 0);
      // A field the draft did not keep is marked with the reason, until the next save keeps it.
      Array.prototype.forEach.call(form.querySelectorAll('[data-autosave-refused]'), function (el) {
        el.classList.remove('is-invalid');
        el.removeAttribute('data-autosave-refused');
        el.removeAttribute('title');
      });
      unsaved.forEach(function (u) {
        var el = form.elements.namedItem(u.field);
        if (!el || !el.classList) return;
        el.classList.add('is-invalid');
        el.setAttribute('data-autosave-refused', '');
        el.setAttribute('title', u.error || '');
      });
      form.setAttribute('data-autosaved', data.timestamp || '');
    }, function (err) {
      show('Brouillon non sauvegardé : ' + err.message, true);
    }).then(function () {
      saving = false;
      if (again) { again = false; schedule(); }
    });
  }

  function schedule(e) {
    if (e && e.target && e.target.type === 'file') return;
    if (submitting) return;
    if (timer) clearTimeout(timer);
    timer = setTimeout(save, bilanId ? DELAY : FIRST_DELAY);
  }

  form.addEventListener('input', schedule);
  form.addEventListener('change', schedule);
  // A submission while the draft is being made waits for it, then goes to the draft's edit address, so
  // the assessment is not made twice.
  form.addEventListener('submit', function (e) {
    submitting = true;
    if (timer) { clearTimeout(timer); timer = null; }
    if (draft && !bilanId) {
      e.preventDefault();
      var submitter = e.submitter;
      var resume = function () {
        if (form.requestSubmit) form.requestSubmit(submitter || undefined);
        else form.submit();
      };
      draft.then(resume, resume);
    }
  });
})();

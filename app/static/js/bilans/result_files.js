// Result files and image fields of the assessment form: previews of stored files through serve-file,
// local previews of a chosen file, an image pasted from the clipboard, and removal.
// On an existing assessment a pasted image is sent to the clipboard endpoint, which stores it and links it
// to the assessment at once; on a new one it becomes the file of the field's own input and travels with
// the form. File names and paths go into the page as text or attribute values, never as markup.
(function () {
  'use strict';
  var form = document.getElementById('bilan-form');
  if (!form) return;
  var bilanId = form.getAttribute('data-bilan-id') || '';
  var patientId = form.getAttribute('data-patient-id') || '';
  var uploadUrl = form.getAttribute('data-clipboard-url');
  var removeUrl = form.getAttribute('data-remove-url');
  var serveUrl = form.getAttribute('data-serve-url');
  var csrfMeta = document.querySelector('meta[name="csrf-token"]');
  var csrf = csrfMeta ? csrfMeta.getAttribute('content') : '';
  var FORMATS = {'image/png': 'png', 'image/jpeg': 'jpg', 'image/jpg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp'};
  var FORM_FORMATS = ['png', 'jpg'];  // what a form upload accepts besides PDF

  function post(url, body) {
    return fetch(url, {method: 'POST', credentials: 'same-origin',
                       headers: {'Accept': 'application/json', 'Content-Type': 'application/json', 'X-CSRFToken': csrf},
                       body: JSON.stringify(body)}).then(function (res) {
      return res.json().catch(function () { return {error: 'Réponse invalide du serveur'}; }).then(function (data) {
        if (!res.ok || !data.success) throw new Error(data.error || 'Erreur');
        return data;
      });
    });
  }

  function message(block, text, category) {
    var box = block.querySelector('.file-message');
    box.textContent = '';
    if (!text) return;
    var div = document.createElement('div');
    div.className = 'form-' + (category === 'error' ? 'error' : 'help');
    div.textContent = text;
    box.appendChild(div);
  }

  function extension(name) {
    var i = name.lastIndexOf('.');
    return i < 0 ? '' : name.slice(i + 1).toLowerCase();
  }

  function lastSegment(path) { return path.split('/').pop(); }

  // Stored paths begin with the practice; the DEM chart picture lives elsewhere and is not served here.
  function servable(path) { return /^\d+\//.test(path); }

  function preview(block, src, name) {
    var box = block.querySelector('.file-preview');
    box.textContent = '';
    if (!src) return;
    if (extension(name) === 'pdf') {
      var link = document.createElement('a');
      link.href = src;
      link.target = '_blank';
      link.rel = 'noopener';
      link.className = 'btn btn-sm btn-secondary';
      link.textContent = 'Ouvrir ' + name;
      box.appendChild(link);
      return;
    }
    var img = document.createElement('img');
    img.src = src;
    img.alt = name;
    img.className = 'file-thumb';
    box.appendChild(img);
    var caption = document.createElement('span');
    caption.className = 'form-help';
    caption.textContent = name;
    box.appendChild(caption);
  }

  function showStored(block) {
    var path = block.getAttribute('data-path') || '';
    var remove = block.querySelector('[data-remove-file]');
    if (remove) remove.hidden = !path;
    if (!path) { preview(block, '', ''); return; }
    if (servable(path)) {
      preview(block, serveUrl + '?path=' + encodeURIComponent(path), lastSegment(path));
    } else {
      var box = block.querySelector('.file-preview');
      box.textContent = '';
      var note = document.createElement('span');
      note.className = 'form-help';
      note.textContent = 'Fichier enregistré : ' + lastSegment(path);
      box.appendChild(note);
    }
  }

  function blobToDataUrl(blob) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(reader.result); };
      reader.onerror = function () { reject(new Error('Lecture de l\'image impossible')); };
      reader.readAsDataURL(blob);
    });
  }

  function stamp() {
    var d = new Date();
    var p = function (n) { return (n < 10 ? '0' : '') + n; };
    return d.getFullYear() + p(d.getMonth() + 1) + p(d.getDate()) + '_' + p(d.getHours()) + p(d.getMinutes()) + p(d.getSeconds());
  }

  // A new assessment: the image becomes the file of the field's input, sent with the form.
  function attachToInput(block, blob, format) {
    var fileInput = block.querySelector('input[type=file]');
    if (!fileInput || typeof DataTransfer === 'undefined') {
      message(block, 'Enregistrez d\'abord le bilan pour coller une image dans ce champ.', 'error');
      return;
    }
    if (FORM_FORMATS.indexOf(format) < 0) {
      message(block, 'Format d\'image non accepté pour ce champ : utilisez PNG ou JPEG.', 'error');
      return;
    }
    var file = new File([blob], 'presse_papiers_' + stamp() + '.' + format, {type: blob.type});
    var transfer = new DataTransfer();
    transfer.items.add(file);
    fileInput.files = transfer.files;
    preview(block, URL.createObjectURL(file), file.name);
    message(block, 'Image collée : elle sera enregistrée avec le bilan.', 'info');
  }

  // An existing assessment: stored and linked by the clipboard endpoint.
  function upload(block, blob) {
    message(block, 'Envoi de l\'image…', 'info');
    return blobToDataUrl(blob).then(function (dataUrl) {
      var body = {image: dataUrl, field_name: block.getAttribute('data-field'), bilan_id: Number(bilanId)};
      if (patientId) body.patient_id = Number(patientId);
      return post(uploadUrl, body);
    }).then(function (data) {
      block.setAttribute('data-path', data.path);
      showStored(block);
      message(block, data.message, 'info');
    }).catch(function (err) { message(block, err.message, 'error'); });
  }

  function pasted(block, event) {
    var items = (event.clipboardData && event.clipboardData.items) || [];
    for (var i = 0; i < items.length; i++) {
      if (items[i].kind !== 'file') continue;
      var format = FORMATS[items[i].type];
      if (!format) {
        message(block, 'Format d\'image non supporté', 'error');
        event.preventDefault();
        return;
      }
      var blob = items[i].getAsFile();
      event.preventDefault();
      if (bilanId) upload(block, blob);
      else if (block.getAttribute('data-kind') === 'fixed') attachToInput(block, blob, format);
      else message(block, 'Enregistrez d\'abord le bilan pour coller une image dans ce champ.', 'error');
      return;
    }
    message(block, 'Le presse-papiers ne contient pas d\'image.', 'error');
  }

  function remove(block) {
    if (!window.confirm('Retirer ce fichier du bilan ?')) return;
    post(removeUrl, {field_name: block.getAttribute('data-field'), bilan_id: Number(bilanId)}).then(function (data) {
      block.setAttribute('data-path', '');
      var fileInput = block.querySelector('input[type=file]');
      if (fileInput) fileInput.value = '';
      showStored(block);
      message(block, data.message, 'info');
    }).catch(function (err) { message(block, err.message, 'error'); });
  }

  Array.prototype.forEach.call(form.querySelectorAll('.result-file'), function (block) {
    showStored(block);
    var zone = block.querySelector('.paste-zone');
    if (zone) {
      zone.addEventListener('paste', function (e) { pasted(block, e); });
      zone.addEventListener('click', function () { zone.focus(); });
    }
    var fileInput = block.querySelector('input[type=file]');
    if (fileInput) {
      fileInput.addEventListener('change', function () {
        var file = fileInput.files && fileInput.files[0];
        if (!file) { showStored(block); return; }
        preview(block, URL.createObjectURL(file), file.name);
        message(block, '', '');
      });
    }
    var button = block.querySelector('[data-remove-file]');
    if (button) button.addEventListener('click', function () { remove(block); });
  });
})();

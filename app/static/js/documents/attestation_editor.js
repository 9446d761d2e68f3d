// The certificate form: choosing a template puts its text in the content field (asking first when the
// field already holds text), and the preview shows the text with the patient's data in place.
(function () {
  'use strict';
  var form = document.getElementById('attestation-form');
  var content = document.getElementById('contenu');
  if (!form || !content) return;

  var choice = document.getElementById('template-choice');
  if (choice) choice.addEventListener('change', function () {
    if (!choice.value) return;
    fetch('/documents/api/template/' + encodeURIComponent(choice.value), {credentials: 'same-origin'})
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (t) {
        if (!t) return;
        var text = typeof t.contenu === 'string' ? t.contenu : '';
        if (content.value.trim() && content.value !== text &&
            !window.confirm('Remplacer le contenu actuel par celui du modèle ?')) return;
        content.value = text;
        document.getElementById('template_id').value = t.id;
      });
  });

  var box = document.getElementById('apercu');
  var shown = document.getElementById('apercu-texte');
  document.getElementById('apercu-bouton').addEventListener('click', function () {
    fetch('/documents/api/preview-placeholders', {
      method: 'POST',
      credentials: 'same-origin',
      headers: {'Content-Type': 'application/json', 'X-CSRFToken': form.getAttribute('data-csrf')},
      body: JSON.stringify({content: content.value, patient_id: Number(form.getAttribute('data-patient'))})
    }).then(function (r) { return r.json(); }).then(function (answer) {
      shown.textContent = answer.result !== undefined ? answer.result : (answer.error || 'Erreur');
      box.hidden = false;
    }).catch(function () {
      shown.textContent = 'Aperçu indisponible.';
      box.hidden = false;
    });
  });
})();

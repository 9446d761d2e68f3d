// The data export button: asks for the archive, then follows its download address. Every text the server
// sends is inserted as text.
(function () {
  'use strict';
  var button = document.getElementById('export-rgpd-button');
  if (!button) return;
  var status = window.QnJson.statusBox('export-status');
  var call = window.QnJson.client('', button.getAttribute('data-csrf'));

  button.addEventListener('click', function () {
    button.disabled = true;
    status('Export en cours de préparation… Cela peut prendre quelques minutes.', 'info');
    call('POST', button.getAttribute('data-url'), {}).then(function (data) {
      status('Export prêt : ' + data.stats.patients + ' patients, ' + data.stats.bilans + ' bilans, ' +
             data.stats.documents + ' documents. Le téléchargement commence ; le fichier reste disponible ' +
             data.expires_in_minutes + ' minutes.', 'success');
      var link = document.createElement('a');
      link.href = data.download_url;
      link.id = 'export-download-link';
      link.textContent = 'Télécharger l\'archive';
      document.getElementById('export-status').appendChild(link);
      window.location.assign(data.download_url);
    }).catch(function (error) {
      status(error.message, 'error');
    }).then(function () {
      button.disabled = false;
    });
  });
})();

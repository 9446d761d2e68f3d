// What the settings pages' scripts share: calls to a JSON endpoint with the CSRF token in the header,
// answered by the data or refused with the server's French text, and the status box they report in.
(function () {
  'use strict';

  // call(method, path, body): a promise of the answer when it says `success`, else an Error with its text.
  function client(base, csrf) {
    return function call(method, path, body) {
      var options = {method: method, credentials: 'same-origin',
                     headers: {'Accept': 'application/json', 'X-CSRFToken': csrf}};
      if (body !== undefined) {
        options.headers['Content-Type'] = 'application/json';
        options.body = JSON.stringify(body);
      }
      return fetch(base + path, options).then(function (res) {
        return res.json().catch(function () { return {success: false, error: 'Réponse invalide du serveur'}; });
      }).then(function (data) {
        if (!data.success) throw new Error(data.error || 'Erreur');
        return data;
      });
    };
  }

  // status(message, category): replaces the box's content by one alert, written as text.
  function statusBox(id) {
    return function status(message, category) {
      var box = document.getElementById(id);
      box.textContent = '';
      var div = document.createElement('div');
      div.className = 'alert alert-' + category;
      div.textContent = message;
      box.appendChild(div);
    };
  }

  window.QnJson = {client: client, statusBox: statusBox};
})();

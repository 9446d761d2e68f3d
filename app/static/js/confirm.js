// Asks before sending a form that carries data-confirm. The question is read from the attribute, so the
// names a page puts into it stay text: nothing of the page's data is ever parsed as script.
(function () {
  'use strict';
  document.addEventListener('submit', function (event) {
    var form = event.target;
    if (!(form instanceof HTMLFormElement) || !form.hasAttribute('data-confirm')) return;
    if (!window.confirm(form.getAttribute('data-confirm'))) event.preventDefault();
  });
})();

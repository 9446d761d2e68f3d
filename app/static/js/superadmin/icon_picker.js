// The custom link form's icon picker: a click on an icon sets the hidden `icone` field.
(function () {
  'use strict';
  var picker = document.getElementById('icon-picker');
  var field = document.getElementById('icone');
  if (!picker || !field) return;
  picker.addEventListener('click', function (event) {
    var button = event.target.closest('button[data-icon]');
    if (!button) return;
    field.value = button.dataset.icon;
    Array.prototype.forEach.call(picker.querySelectorAll('button[data-icon]'), function (b) {
      var on = b === button;
      b.classList.toggle('btn-primary', on);
      b.classList.toggle('btn-outline', !on);
      b.setAttribute('aria-checked', on ? 'true' : 'false');
    });
  });
})();

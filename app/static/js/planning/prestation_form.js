// The service form's icon picker: the chosen button's icon goes into the hidden field.
(function () {
  'use strict';
  var field = document.getElementById('icon');
  document.querySelectorAll('#icon-picker [data-icon]').forEach(function (button) {
    button.addEventListener('click', function () {
      field.value = button.getAttribute('data-icon');
      document.querySelectorAll('#icon-picker [data-icon]').forEach(function (b) { b.classList.toggle('active', b === button); });
    });
  });
})();

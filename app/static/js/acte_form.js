// The act form's icon and colour choice: a click on a choice writes its value into the hidden field and
// marks the choice as pressed.
(function () {
  'use strict';
  function choice(groupId, inputId, attribute) {
    var group = document.getElementById(groupId);
    var input = document.getElementById(inputId);
    if (!group || !input) return;
    group.addEventListener('click', function (event) {
      var button = event.target.closest('button[' + attribute + ']');
      if (!button) return;
      input.value = button.getAttribute(attribute);
      group.querySelectorAll('button[' + attribute + ']').forEach(function (b) {
        var on = b === button;
        b.classList.toggle('active', on);
        b.setAttribute('aria-pressed', on ? 'true' : 'false');
      });
    });
  }
  choice('icon-choice', 'icon', 'data-icon');
  choice('color-choice', 'color', 'data-color');
})();

// The live HT and TTC preview of the expense forms. The server computes the stored amounts itself; the
// hidden montant_ht and montant_ttc fields only mirror the preview.
(function () {
  'use strict';
  var montant = document.getElementById('montant');
  var mode = document.getElementById('mode_saisie');
  var taux = document.getElementById('tva_taux');
  if (!montant || !mode || !taux) return;
  var ht = document.getElementById('preview-ht');
  var ttc = document.getElementById('preview-ttc');
  var hiddenHt = document.getElementById('montant_ht');
  var hiddenTtc = document.getElementById('montant_ttc');

  // Whole cents of a text with a point or a French comma as the separator, blanks between thousands
  // ("1 234,50"), or null.
  function cents(text) {
    var m = /^\s*(\d{1,3}(?:[ \u00a0\u202f]\d{3})+|\d{1,11})(?:[.,](\d{0,2}))?\s*$/.exec(text);
    if (!m) return null;
    return parseInt(m[1].replace(/[ \u00a0\u202f]/g, ''), 10) * 100 + parseInt(((m[2] || '') + '00').slice(0, 2), 10);
  }
  function euros(c) {
    return (c / 100).toFixed(2).replace('.', ',') + ' €';
  }
  function update() {
    var amount = cents(montant.value);
    var rate = cents(taux.value);
    if (amount === null || rate === null) {
      ht.textContent = ttc.textContent = '—';
      hiddenHt.value = hiddenTtc.value = '';
      return;
    }
    var h, t;
    if (mode.value === 'ht') {
      h = amount;
      t = amount + Math.round(amount * rate / 10000);
    } else {
      t = amount;
      h = Math.round(amount * 10000 / (10000 + rate));
    }
    ht.textContent = euros(h);
    ttc.textContent = euros(t);
    hiddenHt.value = (h / 100).toFixed(2);
    hiddenTtc.value = (t / 100).toFixed(2);
  }
  [montant, mode, taux].forEach(function (el) {
    el.addEventListener('input', update);
    el.addEventListener('change', update);
  });
  update();
})();

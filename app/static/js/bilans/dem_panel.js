// The DEM panel of the assessment form: measures typed here are scored by /dem_test/api/calculate, the
// results and charts are shown at once and copied into the form's hidden DEM fields, so the assessment
// keeps what the page shows when it is submitted. On an existing assessment the panel also saves and loads
// through /dem_test/api/save|load. Every server text goes into the page as text.
(function () {
  'use strict';
  var panel = document.getElementById('dem-panel');
  if (!panel) return;
  var form = panel.closest('form');
  var KEYS = ['age', 'vertical_a', 'vertical_b', 'horizontal', 'substitution', 'omission', 'addition', 'transposition'];
  var MEASURES = [['vertical', 'Vertical (A + B)'], ['horizontal', 'Horizontal ajusté'], ['ratio', 'Ratio H / V'],
                  ['errors', 'Erreurs']];
  var urls = {calculate: panel.getAttribute('data-calculate-url'), save: panel.getAttribute('data-save-url'),
              load: panel.getAttribute('data-load-url')};
  var csrfMeta = document.querySelector('meta[name="csrf-token"]');
  var csrf = csrfMeta ? csrfMeta.getAttribute('content') : '';
  var last = null;      // the last calculation shown: {measures, chart_type, results, classification, charts}
  var pending = null;   // debounce timer of the calculation while typing
  var sequence = 0;     // answers of older calculations are dropped

  function input(key) { return document.getElementById('dem-input-' + key); }

  function hidden(key) {
    if (!form) return null;
    var el = form.elements.namedItem('dem_' + key);
    return el && el.length !== undefined && !el.tagName ? el[0] : el;
  }

  function setHidden(key, value) {
    var el = hidden(key);
    if (el) el.value = value === null || value === undefined ? '' : String(value);
  }

  function status(message, category) {
    var box = document.getElementById('dem-status');
    box.textContent = '';
    if (!message) return;
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    box.appendChild(div);
  }

  function call(method, url, body) {
    var options = {method: method, credentials: 'same-origin',
                   headers: {'Accept': 'application/json', 'X-CSRFToken': csrf}};
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(url, options).then(function (res) {
      return res.json().catch(function () { return {success: false, error: 'Réponse invalide du serveur'}; });
    }).then(function (data) {
      if (!data.success) throw new Error(data.error || 'Erreur');
      return data;
    });
  }

  // The measures as typed; null when one is missing. Counts are whole numbers, times decimals.
  function measures() {
    var out = {};
    for (var i = 0; i < KEYS.length; i++) {
      var raw = input(KEYS[i]).value.trim();
      if (raw === '') return null;
      var n = Number(raw);
      if (!isFinite(n)) return null;
      out[KEYS[i]] = n;
    }
    return out;
  }

  function chartType() { return input('chart_type').value || 'both'; }

  function fixed(value, digits) {
    return typeof value === 'number' && isFinite(value) ? value.toFixed(digits) : '—';
  }

  function drawResults(results, classification) {
    var body = document.querySelector('#dem-results tbody');
    body.textContent = '';
    MEASURES.forEach(function (m) {
      var r = results && results[m[0]];
      if (!r) return;
      var tr = document.createElement('tr');
      [m[1], fixed(r.value, 2), fixed(r.z_score, 2), fixed(r.std_score, 1), fixed(r.percentile, 1)].forEach(function (t) {
        var td = document.createElement('td');
        td.textContent = t;
        tr.appendChild(td);
      });
      var cat = document.createElement('td');
      var badge = document.createElement('span');
      badge.className = 'badge ' + (r.category === 'Réussite' ? 'badge-success' : 'badge-warning');
      badge.textContent = r.category || '';
      cat.appendChild(badge);
      tr.appendChild(cat);
      body.appendChild(tr);
    });
    document.getElementById('dem-results').hidden = !body.children.length;
    var label = document.getElementById('dem-classification');
    label.textContent = classification || '';
    label.hidden = !classification;
  }

  // The chart library is large (several seconds of parsing on a slow machine): it is fetched only when a
  // chart is to be drawn, and not before the page has loaded, so that the form is usable at once.
  var chartLibrary = null;
  function loadChartLibrary() {
    if (window.Plotly) return Promise.resolve(window.Plotly);
    if (chartLibrary) return chartLibrary;
    var src = panel.getAttribute('data-chart-library');
    if (!src) return Promise.reject(new Error('no chart library'));
    var loaded = document.readyState === 'complete' ? Promise.resolve()
      : new Promise(function (resolve) { window.addEventListener('load', resolve, {once: true}); });
    chartLibrary = loaded.then(function () {
      return new Promise(function (resolve, reject) {
        var script = document.createElement('script');
        script.src = src;
        script.onload = function () { window.Plotly ? resolve(window.Plotly) : reject(new Error('no Plotly')); };
        script.onerror = function () { reject(new Error('chart library not loaded')); };
        document.head.appendChild(script);
      });
    });
    // A failed fetch is tried again at the next drawing.
    chartLibrary.catch(function () { chartLibrary = null; });
    return chartLibrary;
  }

  var drawing = 0;      // charts of an older drawing are not drawn over a newer one

  // Each chart comes as the text of a figure document ({data, layout}); drawn with plotly once it is loaded.
  function drawCharts(charts) {
    var box = document.getElementById('dem-charts');
    var turn = ++drawing;
    if (window.Plotly) {
      Array.prototype.forEach.call(box.querySelectorAll('.dem-chart'), function (div) { window.Plotly.purge(div); });
    }
    box.textContent = '';
    if (!charts) return;
    var figures = [];
    Object.keys(charts).forEach(function (key) {
      var figure = charts[key];
      if (typeof figure === 'string') {
        try { figure = JSON.parse(figure); } catch (e) { return; }
      }
      if (!figure || typeof figure !== 'object') return;
      var div = document.createElement('div');
      div.className = 'dem-chart';
      div.setAttribute('data-chart', key);
      box.appendChild(div);
      figures.push([div, figure]);
    });
    if (!figures.length) return;
    loadChartLibrary().then(function (Plotly) {
      if (turn !== drawing) return;
      figures.forEach(function (f) {
        Plotly.newPlot(f[0], f[1].data || [], f[1].layout || {}, {responsive: true, displaylogo: false});
      });
    }, function () {
      if (turn !== drawing) return;
      figures.forEach(function (f) {
        f[0].textContent = 'Graphique indisponible : la bibliothèque de graphiques n\'est pas chargée.';
      });
    });
  }

  // The form carries what the panel shows: a submitted assessment stores the same DEM data as a save.
  function fillHidden(state) {
    KEYS.forEach(function (k) { setHidden(k, state && state.measures ? state.measures[k] : ''); });
    setHidden('chart_type', state ? state.chart_type : '');
    setHidden('classification', state ? state.classification : '');
    setHidden('results_json', state && state.results ? JSON.stringify(state.results) : '');
    setHidden('charts_json', state && state.charts ? JSON.stringify(state.charts) : '');
  }

  function show(state) {
    last = state;
    drawResults(state ? state.results : null, state ? state.classification : '');
    drawCharts(state ? state.charts : null);
    document.getElementById('dem-enregistrer').disabled = !(state && urls.save);
  }

  function calculate(quiet) {
    var m = measures();
    if (!m) {
      if (!quiet) status('Renseignez l\'âge et les huit mesures du test.', 'warning');
      return Promise.resolve(null);
    }
    var ticket = ++sequence;
    var type = chartType();
    var body = {chart_type: type};
    KEYS.forEach(function (k) { body[k] = m[k]; });
    status(quiet ? '' : 'Calcul en cours…', 'info');
    return call('POST', urls.calculate, body).then(function (data) {
      if (ticket !== sequence) return null;
      var state = {measures: m, chart_type: type, results: data.results, classification: data.classification,
                   charts: data.charts};
      fillHidden(state);
      show(state);
      status('', '');
      return state;
    }).catch(function (err) {
      if (ticket === sequence) status(err.message, 'error');
      return null;
    });
  }

  function save() {
    if (!urls.save) return;
    var ready = last ? Promise.resolve(last) : calculate(false);
    ready.then(function (state) {
      if (!state) return;
      var body = {chart_type: state.chart_type, classification: state.classification, results: state.results,
                  charts: state.charts};
      KEYS.forEach(function (k) { body[k] = state.measures[k]; });
      return call('POST', urls.save, body).then(function (data) { status(data.message, 'success'); });
    }).catch(function (err) {
      status(err.message, 'error');
      fromHidden();
    });
  }

  function clear() {
    KEYS.forEach(function (k) { if (k !== 'age') input(k).value = ''; });
    fillHidden(null);
    setHidden('age', input('age').value);  // an age alone keeps no chart
    show(null);
    status('Mesures effacées : elles seront retirées du bilan à l\'enregistrement.', 'info');
  }

  function parsed(text) {
    if (!text) return null;
    try { return JSON.parse(text); } catch (e) { return null; }
  }

  function fillInputs(values) {
    KEYS.forEach(function (k) {
      var v = values[k];
      if (v !== null && v !== undefined && v !== '') input(k).value = String(v);
    });
    if (values.chart_type) input('chart_type').value = values.chart_type;
  }

  // What the form already holds (a new assessment, or a form shown again after a refused submission).
  function fromHidden() {
    var values = {};
    KEYS.forEach(function (k) { var el = hidden(k); values[k] = el ? el.value : ''; });
    var type = hidden('chart_type');
    values.chart_type = type ? type.value : '';
    fillInputs(values);
    var results = parsed(hidden('results_json') && hidden('results_json').value);
    if (results) {
      var m = measures();
      var classification = hidden('classification') ? hidden('classification').value : '';
      show({measures: m, chart_type: values.chart_type || chartType(), results: results,
            classification: classification, charts: parsed(hidden('charts_json') && hidden('charts_json').value)});
      return true;
    }
    show(null);
    return false;
  }

  function fromServer() {
    return call('GET', urls.load).then(function (answer) {
      var data = answer.data || {};
      fillInputs(data);
      if (!data.results) return;
      var state = {measures: measures(), chart_type: data.chart_type || chartType(), results: data.results,
                   classification: data.classification || '', charts: data.charts || null};
      fillHidden(state);
      show(state);
    }).catch(function (err) {
      status(err.message, 'error');
      fromHidden();
    });
  }

  panel.addEventListener('input', function (e) {
    if (!e.target.id || e.target.id.indexOf('dem-input-') !== 0) return;
    // The typed measure goes to the form at once: emptied measures reset the stored DEM data.
    var key = e.target.id.slice('dem-input-'.length);
    if (KEYS.indexOf(key) >= 0) setHidden(key, e.target.value);
    window.clearTimeout(pending);
    pending = window.setTimeout(function () { calculate(true); }, 500);
  });
  input('chart_type').addEventListener('change', function () { if (measures()) calculate(true); });
  document.getElementById('dem-calculer').addEventListener('click', function () { calculate(false); });
  document.getElementById('dem-enregistrer').addEventListener('click', save);
  document.getElementById('dem-effacer').addEventListener('click', clear);
  // Enter in a measure computes rather than submitting the whole assessment.
  panel.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && e.target.tagName === 'INPUT') { e.preventDefault(); calculate(false); }
  });

  // An assessment shows its stored DEM data; a new one, or a refused submission (the page then gives no
  // load address), what the form's hidden fields hold.
  if (urls.load) fromServer(); else fromHidden();
})();

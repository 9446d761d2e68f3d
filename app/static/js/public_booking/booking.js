// The public booking wizard: practitioner, service, day, start time, then the newcomer's form or the
// known patient's identification and code, then the booking and the confirmation page. Every text that
// comes from the server is inserted as text, never as markup.
(function () {
  'use strict';

  var root = document.getElementById('booking');
  if (!root) return;
  var api = root.getAttribute('data-api');
  var confirmationBase = root.getAttribute('data-confirmation');
  var state = {practitioner: null, prestation: null, date: null, slot: null, patientId: null, grant: null};

  function $(id) { return document.getElementById(id); }

  function status(message, category) {
    var box = $('booking-status');
    box.textContent = '';
    if (!message) return;
    var div = document.createElement('div');
    div.className = 'alert alert-' + (category || 'error');
    div.textContent = message;
    box.appendChild(div);
    box.scrollIntoView({block: 'nearest'});
  }

  // The answer's JSON with its status; a body that is not JSON reads as a refusal with a plain text.
  function call(method, path, body) {
    var options = {method: method, headers: {'Accept': 'application/json'}};
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(api + path, options).then(function (res) {
      return res.json().catch(function () {
        return {error: res.status === 429 ? 'Trop de tentatives. Veuillez patienter avant de réessayer.'
                                          : 'Réponse invalide du serveur'};
      }).then(function (data) { return {status: res.status, ok: res.ok, data: data || {}}; });
    }, function () {
      return {status: 0, ok: false, data: {error: 'Connexion impossible. Vérifiez votre connexion et réessayez.'}};
    });
  }

  function show(id, visible) { $(id).hidden = !visible; }

  function clear(id) {
    var el = $(id);
    el.textContent = '';
    return el;
  }

  // One choice button: its label as text, marked when chosen.
  function choice(list, label, onPick, attrs) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-outline';
    b.textContent = label;
    Object.keys(attrs || {}).forEach(function (k) { b.setAttribute(k, attrs[k]); });
    b.addEventListener('click', function () {
      Array.prototype.forEach.call(list.querySelectorAll('button'), function (o) { o.classList.remove('btn-primary'); });
      b.classList.add('btn-primary');
      onPick();
    });
    list.appendChild(b);
    return b;
  }

  function empty(list, text) {
    var p = document.createElement('p');
    p.className = 'text-muted';
    p.textContent = text;
    list.appendChild(p);
  }

  function frenchDay(iso) {
    var parts = iso.split('-');
    var d = new Date(Number(parts[0]), Number(parts[1]) - 1, Number(parts[2]));
    return d.toLocaleDateString('fr-FR', {weekday: 'long', day: 'numeric', month: 'long'});
  }

  function resetFrom(step) {
    var order = ['step-prestation', 'step-date', 'step-slot', 'step-who'];
    for (var i = order.indexOf(step); i >= 0 && i < order.length; i++) show(order[i], false);
  }

  function pickPractitioner(id) {
    state.practitioner = id;
    state.prestation = state.date = state.slot = null;
    resetFrom('step-prestation');
    status('');
    call('GET', '/prestations/' + encodeURIComponent(id)).then(function (r) {
      if (!r.ok) return status(r.data.error || 'Erreur');
      var list = clear('prestation-list');
      (r.data.prestations || []).forEach(function (p) {
        choice(list, p.nom + ' (' + p.duree_formatted + ')', function () { pickPrestation(p); },
               {'data-prestation': String(p.id)});
      });
      if (!list.children.length) empty(list, 'Aucune prestation n\'est proposée en ligne.');
      show('step-prestation', true);
    });
  }

  function pickPrestation(p) {
    state.prestation = p;
    state.date = state.slot = null;
    resetFrom('step-date');
    status('');
    var q = '?practitioner_id=' + encodeURIComponent(state.practitioner) + '&prestation_id=' + encodeURIComponent(p.id);
    call('GET', '/available-dates' + q).then(function (r) {
      if (!r.ok) return status(r.data.error || 'Erreur');
      var list = clear('date-list');
      (r.data.dates || []).forEach(function (d) {
        choice(list, frenchDay(d.date) + ' (' + d.slots_count + ')', function () { pickDate(d.date); },
               {'data-date': d.date});
      });
      if (!list.children.length) empty(list, 'Aucune disponibilité dans les 30 prochains jours.');
      show('step-date', true);
    });
  }

  // The day's free starts; `keep` leaves the form below open (a refused booking reloads the grid).
  function pickDate(date, keep) {
    state.date = date;
    state.slot = null;
    if (!keep) resetFrom('step-slot');
    var q = '?practitioner_id=' + encodeURIComponent(state.practitioner) + '&prestation_id=' +
            encodeURIComponent(state.prestation.id) + '&date=' + encodeURIComponent(date);
    return call('GET', '/slots' + q).then(function (r) {
      if (!r.ok) return status(r.data.error || 'Erreur');
      var list = clear('slot-list');
      (r.data.slots || []).forEach(function (s) {
        choice(list, s.time, function () { pickSlot(s); }, {'data-slot': s.datetime});
      });
      if (!list.children.length) empty(list, 'Plus aucun horaire libre ce jour-là.');
      show('step-slot', true);
    });
  }

  function pickSlot(s) {
    state.slot = s;
    status('');
    $('chosen-slot').textContent = 'Rendez-vous le ' + frenchDay(state.date) + ' de ' + s.time + ' à ' + s.end_time +
                                   ' — ' + state.prestation.nom;
    show('step-who', true);
  }

  function formData(form) {
    var out = {};
    Array.prototype.forEach.call(form.elements, function (el) {
      if (el.name) out[el.name] = el.value.trim();
    });
    return out;
  }

  function busy(button, on) { button.disabled = on; }

  function slotRequired() {
    if (state.slot) return true;
    status('Veuillez choisir un horaire.');
    return false;
  }

  // A refused booking keeps the form as typed; a taken slot reloads the day's grid with the message.
  function refused(r) {
    var message = r.data.error || 'Une erreur est survenue lors de la réservation.';
    if (r.data.slot_taken) {
      pickDate(state.date, true).then(function () { status(message); });
      $('chosen-slot').textContent = 'Veuillez choisir un autre horaire.';
      return;
    }
    status(message);
  }

  function booked(r) {
    window.location.assign(confirmationBase + encodeURIComponent(r.data.confirmation_token));
  }

  function bookingBody() {
    return {practitioner_id: state.practitioner, prestation_id: state.prestation.id, slot_datetime: state.slot.datetime};
  }

  $('newcomer-form').addEventListener('submit', function (e) {
    e.preventDefault();
    if (!slotRequired()) return;
    var button = $('newcomer-submit');
    var data = formData(e.target);
    busy(button, true);
    call('POST', '/check-patient', {telephone: data.telephone, email: data.email}).then(function (r) {
      if (!r.ok) return refused(r);
      if (r.data.exists) return status(r.data.message);
      var body = bookingBody();
      body.patient_data = data;
      return call('POST', '/book', body).then(function (b) { return b.ok ? booked(b) : refused(b); });
    }).then(function () { busy(button, false); });
  });

  $('identify-form').addEventListener('submit', function (e) {
    e.preventDefault();
    if (!slotRequired()) return;
    var button = $('identify-submit');
    busy(button, true);
    call('POST', '/identify-patient', formData(e.target)).then(function (r) {
      if (!r.ok) return refused(r);
      if (!r.data.found) return status(r.data.message);
      state.patientId = r.data.patient_id;
      return sendCode();
    }).then(function () { busy(button, false); });
  });

  function sendCode() {
    return call('POST', '/send-otp', {patient_id: state.patientId}).then(function (r) {
      if (!r.ok) return refused(r);
      if (!r.data.success) return status(r.data.message);
      status(r.data.message, 'success');
      $('code-sent-to').textContent = 'Un code à 6 chiffres a été envoyé à votre adresse e-mail.';
      show('identify-form', false);
      show('code-form', true);
      $('otp-code').focus();
    });
  }

  $('code-resend').addEventListener('click', function () { if (state.patientId) sendCode(); });

  // A grant survives a refused slot (the refusal rolls its use back): the next start is booked with it,
  // without a new code, until the server says it is spent.
  function bookKnown() {
    var body = bookingBody();
    body.patient_id = state.patientId;
    body.booking_token = state.grant;
    return call('POST', '/book-existing', body).then(function (b) {
      if (b.ok) return booked(b);
      if (b.status === 403) {
        state.grant = null;
        $('otp-code').value = '';
      }
      refused(b);
    });
  }

  $('code-form').addEventListener('submit', function (e) {
    e.preventDefault();
    if (!slotRequired()) return;
    var button = $('code-submit');
    busy(button, true);
    var done = function () { busy(button, false); };
    if (state.grant) return bookKnown().then(done);
    call('POST', '/verify-otp', {patient_id: state.patientId, code: $('otp-code').value.trim()}).then(function (r) {
      if (!r.ok) return refused(r);
      if (!r.data.valid) return status(r.data.message);
      state.grant = r.data.booking_token;
      return bookKnown();
    }).then(done);
  });

  $('choose-new').addEventListener('click', function () {
    show('newcomer-form', true);
    show('identify-form', false);
    show('code-form', false);
  });
  $('choose-known').addEventListener('click', function () {
    show('newcomer-form', false);
    show('identify-form', !state.patientId);
    show('code-form', !!state.patientId);
  });

  Array.prototype.forEach.call($('practitioner-list').querySelectorAll('[data-practitioner]'), function (b) {
    b.addEventListener('click', function () {
      Array.prototype.forEach.call($('practitioner-list').querySelectorAll('button'), function (o) {
        o.classList.remove('btn-primary');
      });
      b.classList.add('btn-primary');
      pickPractitioner(b.getAttribute('data-practitioner'));
    });
  });
})();

// The staff calendar: the feed for the chosen practitioner, drag to move or stretch an appointment (the
// server checks the slot and may mail the patient), a click on a free time opening the new-appointment
// page there, and the details panel with the status, cancellation and deletion.
//
// Appointments are wall-clock times without zone. The widget runs in UTC, so it shows those times as
// written and a drag posts them back unchanged ("...Z", whose zone the server drops), whatever the
// browser's own zone.
(function () {
  'use strict';

  var el = document.getElementById('calendar');
  if (!el || !window.FullCalendar) return;
  var meta = document.querySelector('meta[name="csrf-token"]');
  var csrf = meta ? meta.getAttribute('content') : '';
  var select = document.getElementById('orthoptiste-select');
  var statusBox = document.getElementById('planning-status');
  var panel = document.getElementById('rdv-details');
  var current = null;

  function status(message, category) {
    statusBox.textContent = '';
    var div = document.createElement('div');
    div.className = 'alert alert-' + category;
    div.textContent = message;
    statusBox.appendChild(div);
  }

  // "2025-03-10T09:30:00" of a date the widget holds in UTC.
  function wall(date) { return date.toISOString().slice(0, 19); }

  function post(url, body, ajax) {
    var headers = {'Accept': 'application/json', 'X-CSRFToken': csrf};
    var options = {method: 'POST', credentials: 'same-origin', headers: headers};
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    if (ajax) headers['X-Requested-With'] = 'XMLHttpRequest';
    return fetch(url, options).then(function (res) {
      return res.json().catch(function () { return {error: 'Réponse invalide du serveur'}; }).then(function (data) {
        if (!res.ok || data.success === false) throw new Error(data.error || data.message || 'Erreur');
        return data;
      });
    });
  }

  function api(path, body) { return post(el.dataset.apiUrl + path, body); }

  function showDetails(id) {
    fetch(el.dataset.apiUrl + id, {credentials: 'same-origin', headers: {'Accept': 'application/json'}})
      .then(function (res) { return res.json(); })
      .then(function (rdv) {
        if (rdv.error) { status(rdv.error, 'error'); return; }
        current = rdv;
        document.getElementById('rdv-details-title').textContent = rdv.patient ? rdv.patient.nom : 'Rendez-vous';
        document.getElementById('rdv-details-when').textContent =
          qnFr.wallDateTime(rdv.date_debut) + ' - ' + qnFr.time(rdv.date_fin) + ' (' + rdv.duree + ' min)';
        document.getElementById('rdv-details-who').textContent = rdv.orthoptiste ? rdv.orthoptiste.nom : '';
        document.getElementById('rdv-details-motif').textContent = rdv.motif || '';
        document.getElementById('rdv-statut').value = rdv.statut;
        document.getElementById('rdv-edit').href = el.dataset.rdvPages + rdv.id + '/modifier';
        document.getElementById('rdv-delete').hidden = el.dataset.canDelete !== 'true';
        panel.hidden = false;
        // The card opens below the calendar: bring it into view.
        panel.scrollIntoView({block: 'nearest', behavior: 'smooth'});
      });
  }

  var params = new URLSearchParams(window.location.search);
  var highlight = params.get('rdv_id');
  // ?date=YYYY-MM-DD opens the calendar on that day's week.
  var asked = /^\d{4}-\d{2}-\d{2}/.exec(params.get('date') || '');

  var calendar = new FullCalendar.Calendar(el, {
    timeZone: 'UTC',
    locale: 'fr',
    firstDay: 1,
    initialView: 'timeGridWeek',
    initialDate: asked ? asked[0] : undefined,
    headerToolbar: {left: 'prev,next today', center: 'title', right: 'dayGridMonth,timeGridWeek,timeGridDay'},
    buttonText: {today: "Aujourd'hui", month: 'Mois', week: 'Semaine', day: 'Jour'},
    allDayText: 'Journée',
    slotMinTime: '07:00:00',
    slotMaxTime: '21:00:00',
    nowIndicator: true,
    editable: true,
    eventSources: [{
      url: el.dataset.eventsUrl,
      extraParams: function () { return select && select.value ? {orthoptiste_id: select.value} : {}; },
      failure: function () { status('Erreur lors du chargement du planning', 'error'); }
    }],
    eventDidMount: function (info) {
      if (highlight && String(info.event.id) === highlight) info.el.classList.add('event-highlight');
      // A request awaiting confirmation looks apart from a confirmed appointment of the same service.
      var state = info.event.extendedProps.statut;
      if (info.event.extendedProps.type === 'rdv' && state) {
        info.el.classList.add('event-statut-' + state.replace(/[^a-z_]/g, ''));
        if (state === 'en_attente') info.el.title = 'En attente de confirmation';
      }
    },
    eventClick: function (info) {
      if (info.event.extendedProps.type !== 'rdv') return;
      info.jsEvent.preventDefault();
      showDetails(info.event.id);
    },
    dateClick: function (info) {
      if (el.dataset.canCreate !== 'true') return;
      var url = el.dataset.newUrl + '?date=' + encodeURIComponent(wall(info.date));
      if (select && select.value) url += '&orthoptiste_id=' + encodeURIComponent(select.value);
      window.location.href = url;
    },
    eventDrop: function (info) {
      var sendEmail = window.confirm('Envoyer un email de modification au patient ?');
      api(info.event.id + '/move', {start: wall(info.event.start), end: wall(info.event.end), send_email: sendEmail})
        .then(function (data) { status(data.message, 'success'); })
        .catch(function (e) { info.revert(); status(e.message, 'error'); });
    },
    eventResize: function (info) {
      api(info.event.id + '/resize', {end: wall(info.event.end)})
        .then(function (data) { status(data.message, 'success'); })
        .catch(function (e) { info.revert(); status(e.message, 'error'); });
    }
  });
  calendar.render();

  if (highlight) showDetails(highlight);
  if (select) select.addEventListener('change', function () { calendar.refetchEvents(); });

  document.getElementById('rdv-statut').addEventListener('change', function (e) {
    if (!current) return;
    api(current.id + '/statut', {statut: e.target.value})
      .then(function (data) { status(data.message, 'success'); calendar.refetchEvents(); })
      .catch(function (err) { status(err.message, 'error'); });
  });
  document.getElementById('rdv-cancel').addEventListener('click', function () {
    if (!current || !window.confirm('Annuler ce rendez-vous ?')) return;
    post(el.dataset.rdvPages + current.id + '/annuler', undefined, true)
      .then(function (data) { status(data.message || 'Rendez-vous annulé', 'success'); panel.hidden = true; calendar.refetchEvents(); })
      .catch(function (err) { status(err.message, 'error'); });
  });
  document.getElementById('rdv-delete').addEventListener('click', function () {
    if (!current || !window.confirm('Supprimer définitivement ce rendez-vous ?')) return;
    post(el.dataset.rdvPages + current.id + '/supprimer', undefined, true)
      .then(function (data) { status(data.message || 'Rendez-vous supprimé', 'success'); panel.hidden = true; calendar.refetchEvents(); })
      .catch(function (err) { status(err.message, 'error'); });
  });
})();

// How the pages' scripts write dates and times for a French reader: "22/12/2026", "22/12/2026 09:00",
// on the practice's clock (Paris) for instants.
(function () {
  'use strict';

  // "YYYY-MM-DD" (alone or followed by a time) as "dd/mm/yyyy"; any other text unchanged.
  function date(iso) {
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso || '');
    return m ? m[3] + '/' + m[2] + '/' + m[1] : (iso || '');
  }
  // "HH:MM" of a wall-clock text "YYYY-MM-DDTHH:MM[:SS]" (or with a space).
  function time(iso) {
    var m = /^\d{4}-\d{2}-\d{2}[T ](\d{2}:\d{2})/.exec(iso || '');
    return m ? m[1] : '';
  }
  // A wall-clock reading (an appointment's time) as "dd/mm/yyyy HH:MM", as it is written.
  function wallDateTime(iso) {
    var t = time(iso);
    return t ? date(iso) + ' ' + t : date(iso);
  }
  // A stored instant (UTC unless the text names its zone) as "dd/mm/yyyy HH:MM" on the practice's clock.
  function instant(iso) {
    if (!iso) return '';
    var d = new Date(iso + (/Z|[+-]\d\d:?\d\d$/.test(iso) ? '' : 'Z'));
    if (isNaN(d.getTime())) return iso;
    var parts = {};
    new Intl.DateTimeFormat('fr-FR', {timeZone: 'Europe/Paris', year: 'numeric', month: '2-digit', day: '2-digit',
                                      hour: '2-digit', minute: '2-digit', hourCycle: 'h23'})
      .formatToParts(d).forEach(function (p) { parts[p.type] = p.value; });
    return parts.day + '/' + parts.month + '/' + parts.year + ' ' + parts.hour + ':' + parts.minute;
  }

  window.qnFr = {date: date, time: time, wallDateTime: wallDateTime, instant: instant};
})();

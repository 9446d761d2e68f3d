// The back office's chart of users, patients and assessments per practice, drawn from its JSON figures.
(function () {
  const canvas = document.getElementById('cabinets-chart');
  if (!canvas || typeof Chart === 'undefined') return;
  fetch(canvas.dataset.source, { headers: { Accept: 'application/json' }, credentials: 'same-origin' })
    .then((res) => (res.ok ? res.json() : []))
    .then((rows) => {
      if (!Array.isArray(rows) || rows.length === 0) return;
      new Chart(canvas, {
        type: 'bar',
        data: {
          labels: rows.map((r) => r.nom),
          datasets: [
            { label: 'Utilisateurs', data: rows.map((r) => r.users), backgroundColor: '#3B82F6' },
            { label: 'Patients', data: rows.map((r) => r.patients), backgroundColor: '#10B981' },
            { label: 'Bilans', data: rows.map((r) => r.bilans), backgroundColor: '#F59E0B' },
          ],
        },
        options: { responsive: true, scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
      });
    })
    .catch(() => {});
})();

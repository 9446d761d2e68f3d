// The users list reloads its table in place when the practice filter changes.
(function () {
  const form = document.getElementById('users-filter');
  const table = document.getElementById('users-table');
  if (!form || !table) return;
  const select = form.querySelector('select[name=cabinet]');
  select.addEventListener('change', () => {
    const query = new URLSearchParams({ cabinet: select.value });
    fetch(`${form.dataset.table}?${query}`, { credentials: 'same-origin' })
      .then((res) => (res.ok ? res.text() : Promise.reject(res.status)))
      .then((html) => {
        const current = document.getElementById('users-table');
        current.outerHTML = html;
        history.replaceState(null, '', `${form.action}?${query}`);
      })
      .catch(() => form.submit());
  });
})();

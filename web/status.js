// Recording state, storage per day, retention and cap, and the exclusions,
// which can be added and lifted here as with `kavio exclude`.
import { deleteJSON, getJSON, postJSON } from './api.js';
import { el, byteText, showMessage } from './dom.js';

const RETENTION = {
  oneWeek: 'one week', oneMonth: 'one month', threeMonths: 'three months',
  sixMonths: 'six months', oneYear: 'one year', forever: 'forever',
};

const recordingText = (rec) => (rec.active ? `Recording now${rec.pid ? ` (process ${rec.pid})` : ''}` : 'Not recording');
const serviceText = (rec) => (rec.service === true ? 'The capture service is running.'
  : rec.service === false ? 'The capture service is not running.'
    : 'Whether the capture service runs is unknown: the session bus cannot be asked.');

function exclusionsSection(exclusions, redraw) {
  const remove = (kind, value) => async () => {
    try {
      const result = await deleteJSON('/api/exclusions', { kind, value });
      if (result.note) showMessage(result.note);
      redraw();
    } catch (error) {
      showMessage(error.message);
    }
  };
  const kind = el('select', { name: 'kind', 'aria-label': 'Kind' },
    el('option', { value: 'app' }, 'Application'), el('option', { value: 'domain' }, 'Web domain'));
  const value = el('input', { name: 'value', placeholder: 'keepassxc or example.com', required: true, 'aria-label': 'Application id or domain' });
  const add = el('form', { class: 'add-exclusion', id: 'add-exclusion' }, kind, value, el('button', { type: 'submit' }, 'Exclude'));
  add.addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      await postJSON('/api/exclusions', { kind: kind.value, value: value.value.trim() });
      redraw();
    } catch (error) {
      showMessage(error.message);
    }
  });
  return el('section', { class: 'card', id: 'exclusions' },
    el('h2', {}, 'Never recorded'),
    el('h3', {}, 'Applications'),
    el('ul', { class: 'exclusions', id: 'excluded-apps' }, exclusions.apps.map((a) =>
      el('li', { 'data-value': a.applicationId, title: 'Matches ' + a.matches.join(', ') },
        el('code', {}, a.applicationId),
        a.isDefault ? el('span', { class: 'muted' }, ' always (password manager)')
          : el('button', { type: 'button', class: 'link', onclick: remove('app', a.applicationId) }, 'Record again')))),
    el('h3', {}, 'Web domains'),
    exclusions.domains.length === 0 ? el('p', { class: 'muted' }, 'None.') : null,
    el('ul', { class: 'exclusions', id: 'excluded-domains' }, exclusions.domains.map((d) =>
      el('li', { 'data-value': d }, el('code', {}, d),
        el('button', { type: 'button', class: 'link', onclick: remove('domain', d) }, 'Record again')))),
    add);
}

export async function showStatus(page) {
  const draw = async () => {
    const s = await getJSON('/api/status');
    const rec = s.recording;
    const settings = s.settings;
    const days = s.storage.perDay.slice().reverse();
    const largest = Math.max(1, ...days.map((d) => d.bytes));
    page.replaceChildren(el('section', { class: 'status-page' },
      el('section', { class: 'card' },
        el('h2', {}, 'Recording'),
        el('p', { id: 'recording-state', class: rec.active ? 'on' : 'off' }, recordingText(rec)),
        el('p', { id: 'service-state', class: 'muted' }, serviceText(rec)),
        el('p', {}, `${s.frameCount} frames in ${s.segmentCount} video segments.`)),
      el('section', { class: 'card' },
        el('h2', {}, 'Storage'),
        el('p', {}, `${byteText(s.storage.usage)} used, ${byteText(s.storage.available)} free on its disk.`),
        settings.error
          ? el('p', { class: 'warning' }, `The settings cannot be used, so cleanup deletes nothing: ${settings.error}`)
          : el('p', { id: 'retention' },
            `Kept for ${RETENTION[settings.retentionPeriod] || settings.retentionPeriod}`,
            settings.capBytes > 0 ? `, at most ${byteText(settings.capBytes)}.` : ', with no size cap.'),
        el('table', { class: 'days' },
          el('thead', {}, el('tr', {}, el('th', {}, 'Day'), el('th', {}, 'Video'), el('th', {}, 'Segments'), el('th'))),
          el('tbody', {}, days.map((d) => el('tr', {},
            el('td', {}, el('a', { href: `#/timeline?day=${d.day}` }, d.day)),
            el('td', {}, byteText(d.bytes)),
            el('td', {}, String(d.segments)),
            el('td', { class: 'usage-cell' }, el('span', { class: 'usage', style: { width: `${(100 * d.bytes) / largest}%` } }))))))),
      exclusionsSection(s.exclusions, () => draw().catch((e) => showMessage(e.message)))));
  };
  await draw();
  // The recording state follows a recorder or service that starts or stops.
  const timer = setInterval(async () => {
    try {
      const s = await getJSON('/api/status');
      const state = document.getElementById('recording-state');
      if (state) {
        state.textContent = recordingText(s.recording);
        state.className = s.recording.active ? 'on' : 'off';
      }
      const service = document.getElementById('service-state');
      if (service) service.textContent = serviceText(s.recording);
    } catch {
      // The next tick tries again.
    }
  }, 10000);
  return () => clearInterval(timer);
}

// Search, with the options of `kavio search`: words, applications, domains,
// dates, hours, activity, order and exact matching; results as pictures with the matched
// words highlighted, a page at a time. A result opens the timeline at it.
import { getJSON, stillThumbnailURL, thumbnailURL } from './api.js';
import { el, dateTimeText, dayText, frameTitle, snippetNode } from './dom.js';

const PAGE = 24;
// The activity categories frames are labelled with (kavio categorize).
const CATEGORIES = ['meeting', 'coding', 'browsing', 'email', 'documents', 'creative', 'communication', 'entertainment', 'other'];
// As `kavio search --sort`: best match first unless asked otherwise.
const ORDERS = [['', 'Best match'], ['newest', 'Newest first'], ['oldest', 'Oldest first']];
const list = (text) => text.split(',').map((s) => s.trim()).filter(Boolean);

function form(params) {
  const field = (name, label, attributes = {}) =>
    el('label', {}, label, el('input', { name, value: params.get(name) || '', ...attributes }));
  const node = el('form', { class: 'search-form', id: 'search-form' },
    el('input', { name: 'text', type: 'search', placeholder: 'Words you saw', value: params.get('text') || '', autofocus: true, 'aria-label': 'Words' }),
    el('button', { type: 'submit' }, 'Search'),
    el('div', { class: 'filters' },
      field('app', 'Applications', { placeholder: 'Firefox, Code', value: params.getAll('app').join(', ') }),
      field('domain', 'Domains', { placeholder: 'example.com', value: params.getAll('domain').join(', ') }),
      field('from', 'From', { type: 'date' }),
      field('to', 'To', { type: 'date' }),
      field('hours', 'Hours', { placeholder: '9-17', pattern: '\\d{1,2}-\\d{1,2}', size: 5 }),
      el('label', {}, 'Activity', el('select', { name: 'category' },
        el('option', { value: '' }, 'Any'),
        CATEGORIES.map((c) => el('option', { value: c, selected: params.get('category') === c }, c)))),
      el('label', {}, 'Order', el('select', { name: 'sort' },
        ORDERS.map(([value, label]) => el('option', { value, selected: (params.get('sort') || '') === value }, label)))),
      el('label', { class: 'check' }, el('input', { type: 'checkbox', name: 'exact', checked: params.get('exact') === '1' }), 'Exact')));
  node.addEventListener('submit', (event) => {
    event.preventDefault();
    const data = new FormData(node);
    const next = new URLSearchParams();
    if (data.get('text').trim()) next.set('text', data.get('text').trim());
    list(data.get('app')).forEach((a) => next.append('app', a));
    list(data.get('domain')).forEach((d) => next.append('domain', d));
    for (const key of ['from', 'to', 'hours', 'category', 'sort']) if (data.get(key)) next.set(key, data.get(key));
    if (data.get('exact')) next.set('exact', '1');
    location.hash = `#/search?${next}`;
  });
  return node;
}

function resultCard(hit) {
  // A window still of the capture service opens in the timeline's lane of stills.
  const still = hit.kind === 'still';
  const f = still ? hit.still : hit.frame;
  const href = `#/timeline?day=${dayText(f.timestamp)}&display=${still ? 'stills' : f.displayId}&frame=${encodeURIComponent(f.id)}`;
  return el('a', { class: still ? 'result still' : 'result', href, 'data-frame-id': still ? undefined : f.id, 'data-still-id': still ? f.id : undefined },
    el('img', { src: still ? stillThumbnailURL(f.id) : thumbnailURL(f.id), alt: '', loading: 'lazy', width: 400, height: Math.round((400 * f.height) / Math.max(1, f.width)) }),
    el('div', { class: 'result-text' },
      still ? el('span', { class: 'badge' }, 'Window still') : null,
      el('strong', {}, frameTitle(f)),
      el('span', { class: 'meta' }, dateTimeText(f.timestamp), f.url ? ` \u00b7 ${f.url}` : ''),
      snippetNode(hit.snippet)));
}

export async function showSearch(page, params) {
  page.append(el('section', { class: 'search-page' }, form(params)));
  if (!params.get('text')) return;
  const offset = Math.max(0, Number(params.get('offset')) || 0);
  const data = await getJSON('/api/search', {
    text: params.get('text'),
    app: params.getAll('app'),
    domain: params.getAll('domain'),
    from: params.get('from'),
    to: params.get('to'),
    hours: params.get('hours'),
    category: params.get('category'),
    sort: params.get('sort'),
    exact: params.get('exact') === '1',
    limit: PAGE,
    offset,
  });
  const pages = Math.ceil(data.totalCount / PAGE);
  const pageAt = (o) => {
    const p = new URLSearchParams(params);
    p.set('offset', String(o));
    return `#/search?${p}`;
  };
  const summary = data.totalCount === 0
    ? 'No matches'
    : `${data.totalCount} match${data.totalCount === 1 ? '' : 'es'}, page ${Math.floor(offset / PAGE) + 1} of ${pages}`;
  page.firstChild.append(
    el('p', { class: 'summary', id: 'search-summary' }, summary, ` (${(data.searchTime * 1000).toFixed(0)} ms)`),
    el('div', { class: 'results', id: 'results' }, data.results.map(resultCard)),
    el('div', { class: 'pager' },
      offset > 0 ? el('a', { href: pageAt(Math.max(0, offset - PAGE)), id: 'previous-page' }, '\u2190 Previous page') : null,
      offset + PAGE < data.totalCount ? el('a', { href: pageAt(offset + PAGE), id: 'next-page' }, 'Next page \u2192') : null));
}

// The timeline: one day at a time. A strip of thumbnails per display along
// the day's hours (gaps where nothing was captured) with a tick for every
// frame; dragging across the shown display's strip or the arrow keys move
// through its frames, and the large picture follows: the thumbnail at once,
// the full picture once the scrubbing rests. The capture service's window
// stills of the day have a lane of their own beside the displays.
import { getJSON, imageURL, stillImageURL, stillThumbnailURL, thumbnailURL } from './api.js';
import { el, dayText, frameTitle, shiftDay, timeText, todayText } from './dom.js';

const SLOT_WIDTH = 96;     // px of strip per thumbnail slot
const FULL_PICTURE_DELAY = 250;  // ms of rest before the full picture loads
const HOUR = 3600;
const STILLS = 'stills';  // the lane of window stills

const isStill = (f) => f.kind === 'still';
const laneOf = (f) => (isStill(f) ? STILLS : f.displayId);
const laneName = (d) => (d === STILLS ? 'Window stills' : `Display ${d}`);
const thumbOf = (f) => (isStill(f) ? stillThumbnailURL(f.id) : thumbnailURL(f.id));
const pictureOf = (f) => (isStill(f) ? stillImageURL(f.id) : imageURL(f.id));

// Index of the first frame at or after `t` (frames in time order).
function firstAtOrAfter(frames, t) {
  let lo = 0;
  let hi = frames.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (frames[mid].timestamp < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function nearest(frames, t) {
  const i = firstAtOrAfter(frames, t);
  if (i === 0) return 0;
  if (i >= frames.length) return frames.length - 1;
  return t - frames[i - 1].timestamp <= frames[i].timestamp - t ? i - 1 : i;
}

function timelineHash(day, display, id) {
  let hash = `#/timeline?day=${day}`;
  if (display !== undefined) hash += `&display=${display}`;
  if (id) hash += `&frame=${encodeURIComponent(id)}`;
  return hash;
}

function dayBar(day, count, displays, display) {
  const picker = el('input', { type: 'date', id: 'day', value: day, 'aria-label': 'Day' });
  picker.addEventListener('change', () => {
    if (picker.value) location.hash = timelineHash(picker.value);
  });
  return el('div', { class: 'day-bar' },
    el('a', { class: 'button', id: 'previous-day', href: timelineHash(shiftDay(day, -1)) }, '\u2190 Previous day'),
    picker,
    el('a', { class: 'button', id: 'next-day', href: timelineHash(shiftDay(day, 1)) }, 'Next day \u2192'),
    el('span', { class: 'muted', id: 'frame-count' }, display === STILLS
      ? `${count} window still${count === 1 ? '' : 's'}`
      : `${count} frame${count === 1 ? '' : 's'}`),
    displays.length > 1
      ? el('span', { class: 'displays' }, 'Display:', displays.map((d) =>
        el('a', { class: d === display ? 'button current' : 'button', href: timelineHash(day, d), 'data-display': d }, d === STILLS ? 'Window stills' : String(d))))
      : null);
}

async function emptyDay(page, day) {
  const status = await getJSON('/api/status').catch(() => null);
  const days = status ? status.storage.perDay.map((d) => d.day) : [];
  const earlier = days.filter((d) => d < day).pop();
  const later = days.find((d) => d > day);
  page.append(el('section', { class: 'timeline' },
    dayBar(day, 0, [], undefined),
    el('div', { class: 'empty', id: 'empty-day' },
      el('p', {}, `Nothing was captured on ${day}.`),
      earlier ? el('a', { href: timelineHash(earlier), id: 'earlier-day' }, `\u2190 ${earlier}`) : null,
      later ? el('a', { href: timelineHash(later), id: 'later-day' }, `${later} \u2192`) : null)));
}

export async function showTimeline(page, params) {
  const day = /^\d{4}-\d{2}-\d{2}$/.test(params.get('day') || '') ? params.get('day') : todayText();
  const [data, stillData] = await Promise.all([
    getJSON('/api/frames', { from: day }),
    getJSON('/api/stills', { from: day }),
  ]);
  const items = [...data.frames, ...stillData.stills].sort((a, b) => a.timestamp - b.timestamp);
  if (items.length === 0) return emptyDay(page, day);

  const displays = [...new Set(data.frames.map((f) => f.displayId))].sort((a, b) => a - b);
  if (stillData.stills.length > 0) displays.push(STILLS);
  let display = params.get('display') === STILLS ? STILLS : Number(params.get('display'));
  if (!displays.includes(display)) display = displays[0];
  const framesOf = (d) => items.filter((f) => laneOf(f) === d);
  const frames = framesOf(display);
  const wanted = frames.findIndex((f) => f.id === params.get('frame'));

  // The strips cover the whole hours in which any display captured
  // something, the same hours for every display, so they line up.
  const all = items;
  const start = Math.floor(all[0].timestamp / HOUR) * HOUR;
  const end = Math.max(start + HOUR, Math.ceil((all[all.length - 1].timestamp + 1) / HOUR) * HOUR);
  const span = end - start;

  const picture = el('img', { id: 'picture', alt: '' });
  const note = el('div', { class: 'picture-note', id: 'picture-note', hidden: true });
  const title = el('h1', { id: 'frame-title' });
  const meta = el('p', { class: 'meta', id: 'frame-meta' });
  const open = el('a', { id: 'open-frame', class: 'button' }, 'Open frame');

  // One strip per display: the shown display's is scrubbed, a click on
  // another's shows that display at the time clicked.
  const strips = displays.map((d) => {
    const parts = { display: d, frames: d === display ? frames : framesOf(d), thumbs: el('div', { class: 'thumbs' }), ticks: el('canvas', { class: 'ticks' }) };
    parts.hours = el('div', { class: 'hours' });
    parts.cursor = d === display ? el('div', { class: 'cursor' }) : null;
    parts.node = el('div', {
      class: d === display ? 'strip' : 'strip other',
      id: d === display ? 'strip' : undefined,
      'data-display': d,
      tabindex: d === display ? 0 : undefined,
      'aria-label': d === STILLS ? 'Window stills' : `Frames of display ${d}`,
    }, parts.thumbs, parts.ticks, parts.cursor, parts.hours);
    return parts;
  });
  const main = strips.find((p) => p.display === display);
  const strip = main.node;

  page.append(el('section', { class: 'timeline' },
    dayBar(day, frames.length, displays, display),
    el('figure', { class: 'viewer' }, picture, note),
    el('div', { class: 'caption' }, el('div', {}, title, meta), open),
    strips.map((p) => (displays.length > 1
      ? el('div', { class: 'display-strip' }, el('span', { class: 'strip-label' }, laneName(p.display)), p.node)
      : p.node))));

  const xOf = (t) => ((t - start) / span) * strip.clientWidth;

  function drawStrip(parts) {
    const list = parts.frames;
    const width = parts.node.clientWidth;
    const slots = Math.max(1, Math.floor(width / SLOT_WIDTH));
    const slotSpan = span / slots;
    parts.thumbs.replaceChildren();
    for (let s = 0; s < slots; s += 1) {
      const from = start + s * slotSpan;
      const i = firstAtOrAfter(list, from);
      const slot = el('div', { class: 'slot', style: { width: `${100 / slots}%` } });
      if (i < list.length && list[i].timestamp < from + slotSpan) {
        const f = list[i];
        slot.append(f.pictureAvailable
          ? el('img', { src: thumbOf(f), alt: '', draggable: 'false', 'data-frame-id': f.id })
          : el('span', { class: 'pending' }, '\u2026'));
      } else {
        slot.classList.add('gap');
      }
      parts.thumbs.append(slot);
    }
    const ratio = window.devicePixelRatio || 1;
    parts.ticks.width = Math.round(width * ratio);
    parts.ticks.height = Math.round(12 * ratio);
    const g = parts.ticks.getContext('2d');
    g.fillStyle = getComputedStyle(parts.ticks).color;
    for (const f of list) g.fillRect(Math.floor((((f.timestamp - start) / span) * width) * ratio), 0, Math.max(1, ratio), parts.ticks.height);
    parts.hours.replaceChildren();
    const every = span / HOUR > 12 ? 2 : 1;
    for (let t = start; t <= end; t += HOUR * every) {
      parts.hours.append(el('span', { style: { left: `${(100 * (t - start)) / span}%` } }, timeText(t).slice(0, 5)));
    }
  }
  const drawStrips = () => strips.forEach(drawStrip);

  let current = -1;
  let fullTimer = 0;

  function show(i) {
    i = Math.max(0, Math.min(frames.length - 1, i));
    if (i === current) return;
    current = i;
    const f = frames[i];
    title.textContent = frameTitle(f);
    meta.replaceChildren(isStill(f) ? el('span', { class: 'badge' }, 'Window still') : '', isStill(f) ? ' ' : '',
      `${dayText(f.timestamp)} ${timeText(f.timestamp)}`, f.url ? el('span', { class: 'url' }, ` \u00b7 ${f.url}`) : '');
    open.href = isStill(f) ? `#/still/${encodeURIComponent(f.id)}` : `#/frame/${encodeURIComponent(f.id)}`;
    open.textContent = isStill(f) ? 'Open still' : 'Open frame';
    main.cursor.style.left = `${xOf(f.timestamp)}px`;
    history.replaceState(null, '', timelineHash(day, display, f.id));

    // A frame whose segment is still being written shows the newest
    // finished picture before it, and says so.
    let source = f;
    if (!f.pictureAvailable) {
      source = null;
      for (let j = i - 1; j >= 0; j -= 1) {
        if (frames[j].pictureAvailable) {
          source = frames[j];
          break;
        }
      }
      note.textContent = source
        ? `This picture is not yet available; showing the newest finished one, from ${timeText(source.timestamp)}.`
        : 'This picture is not yet available: its video segment is still being written.';
    }
    note.hidden = f.pictureAvailable;
    picture.hidden = !source;
    picture.dataset.frameId = f.id;
    clearTimeout(fullTimer);
    if (!source) return;
    picture.alt = frameTitle(source);
    picture.src = thumbOf(source);
    for (const k of [i + 1, i - 1, i + 2, i + 3]) {
      if (k >= 0 && k < frames.length && frames[k].pictureAvailable) new Image().src = thumbOf(frames[k]);
    }
    fullTimer = setTimeout(() => {
      const full = new Image();
      full.src = pictureOf(source);
      full.decode().then(() => {
        if (frames[current] === f) picture.src = full.src;
      }, () => {});
    }, FULL_PICTURE_DELAY);
  }

  const timeAt = (node, event) => {
    const box = node.getBoundingClientRect();
    const x = Math.max(0, Math.min(box.width, event.clientX - box.left));
    return start + (x / box.width) * span;
  };
  const pick = (event) => show(nearest(frames, timeAt(strip, event)));
  strip.addEventListener('pointerdown', (event) => {
    strip.setPointerCapture(event.pointerId);
    strip.focus();
    pick(event);
  });
  strip.addEventListener('pointermove', (event) => {
    if (strip.hasPointerCapture(event.pointerId)) pick(event);
  });
  for (const other of strips) {
    if (other === main) continue;
    other.node.addEventListener('click', (event) => {
      const f = other.frames[nearest(other.frames, timeAt(other.node, event))];
      location.hash = timelineHash(day, other.display, f.id);
    });
  }

  const keys = (event) => {
    if (event.target.closest('input, select, textarea')) return;
    const step = event.shiftKey ? 10 : 1;
    if (event.key === 'ArrowRight') show(current + step);
    else if (event.key === 'ArrowLeft') show(current - step);
    else if (event.key === 'Home') show(0);
    else if (event.key === 'End') show(frames.length - 1);
    else return;
    event.preventDefault();
  };
  document.addEventListener('keydown', keys);

  let resizeTimer = 0;
  const resized = () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      drawStrips();
      if (current >= 0) main.cursor.style.left = `${xOf(frames[current].timestamp)}px`;
    }, 100);
  };
  window.addEventListener('resize', resized);

  drawStrips();
  show(wanted >= 0 ? wanted : 0);
  return () => {
    document.removeEventListener('keydown', keys);
    window.removeEventListener('resize', resized);
    clearTimeout(fullTimer);
    clearTimeout(resizeTimer);
  };
}

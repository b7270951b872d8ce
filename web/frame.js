// One frame: the full picture, its recognised text (selectable, with a copy
// button), application, title, address, time, and its neighbours. A window
// still of the capture service shows the same, without neighbours.
import { getJSON, imageURL, stillImageURL } from './api.js';
import { el, dateTimeText, dayText, frameTitle, showMessage } from './dom.js';

export async function showFrame(page, id) {
  const data = await getJSON(`/api/frames/${encodeURIComponent(id)}`);
  const frame = data.frame;
  const copy = el('button', { type: 'button', id: 'copy-text' }, 'Copy text');
  const text = el('pre', { class: 'ocr-text', id: 'frame-text' }, frame.extractedText || '');
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(frame.extractedText || '');
      copy.textContent = 'Copied';
    } catch (error) {
      // Selecting the text still works where the clipboard is refused.
      const range = document.createRange();
      range.selectNodeContents(text);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      showMessage('The clipboard is not available here: the text is selected, copy it with Ctrl+C.');
    }
  });
  const picture = data.pictureAvailable
    ? el('img', { class: 'full', id: 'frame-image', src: imageURL(frame.id), alt: frameTitle(frame) })
    : el('div', { class: 'unavailable' }, 'This picture is not yet available: its video segment is still being written.');
  const timelineLink = `#/timeline?day=${dayText(frame.timestamp)}&display=${frame.displayId}&frame=${encodeURIComponent(frame.id)}`;
  page.append(
    el('section', { class: 'frame-page' },
      el('div', { class: 'frame-nav' },
        data.previousId ? el('a', { href: `#/frame/${encodeURIComponent(data.previousId)}`, id: 'previous-frame' }, '\u2190 Previous') : el('span'),
        el('a', { href: timelineLink }, 'Show in the timeline'),
        data.nextId ? el('a', { href: `#/frame/${encodeURIComponent(data.nextId)}`, id: 'next-frame' }, 'Next \u2192') : el('span')),
      el('h1', { id: 'frame-title' }, frameTitle(frame)),
      el('p', { class: 'meta' },
        dateTimeText(frame.timestamp), ` \u00b7 display ${frame.displayId} \u00b7 ${frame.width}\u00d7${frame.height}`,
        frame.url ? [' \u00b7 ', el('span', { class: 'url', id: 'frame-page-url' }, frame.url)] : null),
      picture,
      el('div', { class: 'text-head' }, el('h2', {}, 'Recognised text'), copy),
      frame.extractedText ? text : el('p', { class: 'muted' }, 'No text was recognised in this picture.')));

  const keys = (event) => {
    if (event.target.closest('input, textarea')) return;
    if (event.key === 'ArrowLeft' && data.previousId) location.hash = `#/frame/${encodeURIComponent(data.previousId)}`;
    if (event.key === 'ArrowRight' && data.nextId) location.hash = `#/frame/${encodeURIComponent(data.nextId)}`;
  };
  document.addEventListener('keydown', keys);
  return () => document.removeEventListener('keydown', keys);
}

export async function showStill(page, id) {
  const data = await getJSON(`/api/stills/${encodeURIComponent(id)}`);
  const still = data.still;
  const picture = data.pictureAvailable
    ? el('img', { class: 'full', id: 'still-image', src: stillImageURL(still.id), alt: frameTitle(still) })
    : el('div', { class: 'unavailable' }, 'The file of this still is gone.');
  const timelineLink = `#/timeline?day=${dayText(still.timestamp)}&display=stills&frame=${encodeURIComponent(still.id)}`;
  const text = still.extractedText
    ? el('pre', { class: 'ocr-text', id: 'still-text' }, still.extractedText)
    : el('p', { class: 'muted' }, still.ocrProcessed ? 'No text was recognised in this picture.' : 'Its text has not been recognised yet.');
  page.append(
    el('section', { class: 'frame-page' },
      el('div', { class: 'frame-nav' }, el('span'), el('a', { href: timelineLink }, 'Show in the timeline'), el('span')),
      el('h1', { id: 'still-title' }, frameTitle(still)),
      el('p', { class: 'meta' },
        el('span', { class: 'badge' }, 'Window still'), ' ',
        dateTimeText(still.timestamp), ` \u00b7 ${still.width}\u00d7${still.height}`,
        still.url ? [' \u00b7 ', el('span', { class: 'url' }, still.url)] : null),
      picture,
      el('div', { class: 'text-head' }, el('h2', {}, 'Recognised text')),
      text));
}

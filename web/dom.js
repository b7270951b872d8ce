// Small DOM and formatting helpers. Text from the screen (titles, recognised
// text, addresses) only ever becomes text nodes, never markup.

export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'text') node.textContent = value;
    // Through the style object: the page's policy refuses style attributes.
    else if (key === 'style') Object.assign(node.style, value);
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function showMessage(text) {
  const box = document.getElementById('message');
  box.textContent = text || '';
  box.hidden = !text;
}

const pad = (n) => String(n).padStart(2, '0');

// Local "yyyy-MM-dd" of an instant (seconds since 1970).
export function dayText(seconds) {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function timeText(seconds) {
  const d = new Date(seconds * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export const dateTimeText = (seconds) => `${dayText(seconds)} ${timeText(seconds)}`;

export const todayText = () => dayText(Date.now() / 1000);

// The day before or after a "yyyy-MM-dd" day.
export function shiftDay(day, by) {
  const [y, m, d] = day.split('-').map(Number);
  const date = new Date(y, m - 1, d + by, 12);
  return dayText(date.getTime() / 1000);
}

export function byteText(bytes) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// A snippet with the index's <mark> markers as highlighted text nodes.
export function snippetNode(snippet) {
  const node = el('p', { class: 'snippet' });
  if (!snippet) return node;
  const parts = snippet.split(/(<mark>|<\/mark>)/);
  let marked = false;
  for (const part of parts) {
    if (part === '<mark>') marked = true;
    else if (part === '</mark>') marked = false;
    else if (part) node.append(marked ? el('mark', {}, part) : document.createTextNode(part));
  }
  return node;
}

// "App - title" of a frame, for captions.
export function frameTitle(frame) {
  const app = frame.appName || 'Unknown';
  return frame.windowTitle ? `${app} \u2014 ${frame.windowTitle}` : app;
}

// The server's JSON API. Requests are let in by the session cookie the
// page was opened with (sent by the browser, never seen by scripts); errors
// arrive as {"error": "..."} and are thrown as Error objects with that text.

export function apiURL(path, params = {}) {
  const url = new URL(path, location.origin);
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null || value === '' || value === false) continue;
    if (Array.isArray(value)) value.forEach((v) => v !== '' && url.searchParams.append(key, v));
    else url.searchParams.set(key, value === true ? '1' : String(value));
  }
  return url.pathname + url.search;
}

async function send(method, path, params, body) {
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(apiURL(path, params), init);
  let data = null;
  try {
    data = await response.json();
  } catch {
    // Not JSON: reported below by status.
  }
  if (!response.ok) throw new Error(data?.error || `the server answered ${response.status}`);
  return data;
}

export const getJSON = (path, params) => send('GET', path, params);
export const postJSON = (path, body) => send('POST', path, {}, body);
export const deleteJSON = (path, body) => send('DELETE', path, {}, body);

export const thumbnailURL = (id) => apiURL(`/api/frames/${encodeURIComponent(id)}/thumbnail.jpg`);
export const imageURL = (id) => apiURL(`/api/frames/${encodeURIComponent(id)}/image.png`);
// A window still of the capture service: its own pictures.
export const stillThumbnailURL = (id) => apiURL(`/api/stills/${encodeURIComponent(id)}/thumbnail.jpg`);
export const stillImageURL = (id) => apiURL(`/api/stills/${encodeURIComponent(id)}/image.png`);

// The web timeline's pages, chosen by the address's fragment:
//   #/timeline?day=yyyy-MM-dd&display=N&frame=ID
//   #/search?text=...&app=...&domain=...&from=...&to=...&hours=H1-H2&exact=1&offset=N
//   #/frame/ID
//   #/still/ID   (a window still of the capture service)
//   #/status
import { showMessage } from './dom.js';
import { showTimeline } from './timeline.js';
import { showSearch } from './search.js';
import { showFrame, showStill } from './frame.js';
import { showStatus } from './status.js';

let leave = null;  // what the page on screen does before it goes

function route() {
  const hash = location.hash.replace(/^#/, '') || '/timeline';
  const [path, query = ''] = hash.split('?');
  const params = new URLSearchParams(query);
  const parts = path.split('/').filter(Boolean);
  const name = parts[0] || 'timeline';
  const page = document.getElementById('page');
  if (leave) leave();
  leave = null;
  showMessage('');
  page.replaceChildren();
  for (const link of document.querySelectorAll('nav a')) {
    link.classList.toggle('current', link.dataset.page === name);
  }
  let shown;
  if (name === 'search') shown = showSearch(page, params);
  else if (name === 'frame' && parts[1]) shown = showFrame(page, decodeURIComponent(parts[1]));
  else if (name === 'still' && parts[1]) shown = showStill(page, decodeURIComponent(parts[1]));
  else if (name === 'status') shown = showStatus(page);
  else shown = showTimeline(page, params);
  Promise.resolve(shown)
    .then((cleanup) => {
      if (typeof cleanup === 'function') leave = cleanup;
    })
    .catch((error) => showMessage(error.message));
}

window.addEventListener('hashchange', route);
route();

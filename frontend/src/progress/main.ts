// The update's progress window (progress.html). The shell opens it in a small
// window of its own and, once the page has said it is ready (the script
// message handler "rvReady"), calls window.rvWindowEvent(name, payload) with
// each of the update helper's statuses.
import { readEvent } from '../bridge/events';
import { progressView } from './progressView';
import './progress.css';

declare global {
  interface Window {
    rvWindowEvent?: (name: string, payload: unknown) => void;
    webkit?: { messageHandlers?: { rvReady?: { postMessage: (message: string) => void } } };
  }
}

const bar = document.getElementById('bar') as HTMLProgressElement;
const status = document.getElementById('status') as HTMLElement;

window.rvWindowEvent = (name, payload) => {
  if (name !== 'vossel:update:progress') return;
  const s = readEvent(name, payload);
  const view = s && progressView(s);
  if (!view) return;
  status.textContent = view.status;
  if (view.max === undefined) {
    bar.removeAttribute('value');
    bar.removeAttribute('max');
  } else {
    bar.max = view.max;
    bar.value = view.value ?? 0;
  }
};

// The handler is there from the start in the shell's window; elsewhere (a
// browser) it never comes, and the page stops asking after ten seconds.
let tries = 0;
const ready = setInterval(() => {
  const handler = window.webkit?.messageHandlers?.rvReady;
  if (handler) handler.postMessage('ready');
  if (handler || ++tries >= 334) clearInterval(ready);
}, 30);

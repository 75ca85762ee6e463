// The bridge to the backend: one call function over POST /_bridge/call and one
// shared EventSource over GET /_bridge/events. The transport raises no
// notifications of its own; errors reach the UI through the calling hook.

export class BridgeError extends Error {}

/** Calls Service.Method with positional arguments; rejects with the method's error text. */
export async function call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
  const response = await fetch('/_bridge/call', {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1' },
    body: JSON.stringify({ service, method, args }),
  });
  let body: { result?: unknown; error?: unknown };
  try {
    body = await response.json();
  } catch {
    throw new BridgeError(`${service}.${method} failed: HTTP ${response.status}`);
  }
  if (typeof body.error === 'string') throw new BridgeError(body.error);
  if (!response.ok) throw new BridgeError(`${service}.${method} failed: HTTP ${response.status}`);
  return body.result as T;
}

type Handler = (data: unknown) => void;

const handlers = new Map<string, Set<Handler>>();
const attached = new Set<string>();
let source: EventSource | null = null;
let announced = false;

function ensureSource(): EventSource {
  if (source) return source;
  source = new EventSource('/_bridge/events');
  source.addEventListener('open', () => {
    if (announced) return;
    announced = true;
    // The backend holds events back until the page can hear them.
    void fetch('/_bridge/ready', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1' },
      body: JSON.stringify({ window: 'main' }),
    });
  });
  return source;
}

function attach(name: string): void {
  if (attached.has(name)) return;
  attached.add(name);
  ensureSource().addEventListener(name, (event) => {
    let data: unknown = null;
    try {
      data = JSON.parse((event as MessageEvent<string>).data);
    } catch {
      return;
    }
    for (const handler of handlers.get(name) ?? []) handler(data);
  });
}

/** Subscribes to a backend event; returns the unsubscribe function. */
export function onBackendEvent(name: string, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler);
  attach(name);
  return () => {
    set.delete(handler);
  };
}

/** Opens the event stream (and so announces readiness) without subscribing. */
export function connectEvents(): void {
  ensureSource();
}

// The bridge to the backend: one call function over POST /_bridge/call and one
// shared EventSource over GET /_bridge/events. The transport raises no
// notifications of its own; errors reach the UI through the calling hook.
import { readEvent, type EventName, type EventOf } from './events';
import { resultNormalisers, type ArgsOf, type MethodName, type ResultOf, type ServiceName } from './methods';

export class BridgeError extends Error {}

const bridgeHeaders = { 'Content-Type': 'application/json', 'X-Reelvane-Bridge': '1' };

/** Calls Service.Method untyped and unnormalised; rejects with the method's error text. */
export async function callRaw(service: string, method: string, ...args: unknown[]): Promise<unknown> {
  const response = await fetch('/_bridge/call', {
    method: 'POST',
    credentials: 'same-origin',
    headers: bridgeHeaders,
    body: JSON.stringify({ service, method, args }),
  });
  let body: { result?: unknown; error?: unknown };
  try {
    body = await response.json();
  } catch {
    throw new BridgeError(`${service}.${method} failed: HTTP ${response.status}`);
  }
  if (typeof body?.error === 'string') throw new BridgeError(body.error);
  if (!response.ok) throw new BridgeError(`${service}.${method} failed: HTTP ${response.status}`);
  return body?.result;
}

/** Calls a bound backend method with its positional arguments; resolves with the normalised result. */
export async function call<S extends ServiceName, M extends MethodName<S>>(
  service: S,
  method: M,
  ...args: ArgsOf<S, M>
): Promise<ResultOf<S, M>> {
  const raw = await callRaw(service, method, ...args);
  const normalise = (resultNormalisers[service] as Record<string, ((r: unknown) => unknown) | undefined> | undefined)?.[
    method
  ];
  return (normalise ? normalise(raw) : raw) as ResultOf<S, M>;
}

/** The message of a rejection, for showing to the user. */
export function errorText(error: unknown, fallback = ''): string {
  if (error instanceof Error) return error.message || fallback;
  if (typeof error === 'string') return error || fallback;
  return fallback;
}

type Handler = (data: never) => void;

const handlers = new Map<EventName, Set<Handler>>();
const attached = new Set<EventName>();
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
      headers: bridgeHeaders,
      body: JSON.stringify({ window: 'main' }),
    });
  });
  return source;
}

function attach(name: EventName): void {
  if (attached.has(name)) return;
  attached.add(name);
  ensureSource().addEventListener(name, (event) => {
    // Read once for every handler (events.ts).
    let data: EventOf<typeof name> | null = null;
    try {
      data = readEvent(name, JSON.parse((event as MessageEvent<string>).data));
    } catch {
      return;
    }
    if (data === null) return;
    for (const handler of handlers.get(name) ?? []) (handler as (d: typeof data) => void)(data);
  });
}

/** Subscribes to a backend event with a typed handler; returns the unsubscribe function. */
export function onBackendEvent<N extends EventName>(name: N, handler: (data: EventOf<N>) => void): () => void {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(handler as Handler);
  attach(name);
  return () => {
    set.delete(handler as Handler);
  };
}

/** Opens the event stream (and so announces readiness) without subscribing. */
export function connectEvents(): void {
  ensureSource();
}

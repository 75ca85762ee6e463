// Test stand-ins for the backend: an EventSource the test feeds by name and a
// fetch that answers bridge calls from a table.
import { vi } from 'vitest';

export class FakeEventSource {
  static last: FakeEventSource | null = null;
  listeners = new Map<string, ((e: MessageEvent) => void)[]>();
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, fn: (e: MessageEvent) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  deliver(name: string, data: unknown) {
    for (const fn of this.listeners.get(name) ?? []) fn(new MessageEvent(name, { data: JSON.stringify(data) }));
  }
}

export type Answer = unknown | ((args: unknown[]) => unknown | Promise<unknown>);

/** Installs both fakes; `answers` maps "Service.Method" to a result or a function of the arguments. */
export function installFakeBackend(answers: Record<string, Answer>) {
  const calls: { method: string; args: unknown[] }[] = [];
  vi.stubGlobal('EventSource', FakeEventSource);
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      if (url !== '/_bridge/call') return new Response('{}');
      const body = JSON.parse(String(init?.body));
      const method = `${body.service}.${body.method}`;
      calls.push({ method, args: body.args });
      const answer = answers[method];
      try {
        const result = typeof answer === 'function' ? await (answer as (a: unknown[]) => unknown)(body.args) : answer;
        return new Response(JSON.stringify({ result: result ?? null }));
      } catch (e) {
        return new Response(JSON.stringify({ error: (e as Error).message }));
      }
    }),
  );
  return { calls, events: () => FakeEventSource.last! };
}

import { act, render } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeEventSource } from '../test/fakeBackend';

beforeEach(() => {
  vi.resetModules();
  vi.stubGlobal('EventSource', FakeEventSource);
  vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response('{}'))));
});
afterEach(() => vi.unstubAllGlobals());

describe('useBackendEvent', () => {
  it('shares one stream, forwards to the latest handler and stops after unmount', async () => {
    const { useBackendEvent } = await import('./useBackendEvent');
    const seen: string[] = [];
    function Counter({ label }: { label: string }) {
      const [count, setCount] = useState(0);
      useBackendEvent('video:progress', (d) => {
        seen.push(`${label}:${count}:${d.percent}`);
        setCount((c) => c + 1);
      });
      return <span>{count}</span>;
    }
    const view = render(
      <>
        <Counter label="a" />
        <Counter label="b" />
      </>,
    );
    const source = FakeEventSource.last!;
    act(() => source.deliver('video:progress', { percent: 10 }));
    act(() => source.deliver('video:progress', { percent: 20 }));
    expect(seen).toEqual(['a:0:10', 'b:0:10', 'a:1:20', 'b:1:20']);
    expect(source.listeners.get('video:progress')).toHaveLength(1);
    view.unmount();
    act(() => source.deliver('video:progress', { percent: 30 }));
    expect(seen).toHaveLength(4);
  });

  it('announces readiness once when the stream opens', async () => {
    const { connectEvents } = await import('./bridge');
    connectEvents();
    const source = FakeEventSource.last!;
    source.deliver('open', {});
    source.deliver('open', {});
    const calls = (fetch as unknown as ReturnType<typeof vi.fn>).mock.calls;
    expect(calls.filter(([url]) => url === '/_bridge/ready')).toHaveLength(1);
  });
});

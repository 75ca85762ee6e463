import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBackend } from '../../test/fakeBackend';
import { recordScreenBusy } from '../../test/screenBusy';

beforeEach(() => vi.resetModules());
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Two generation users (the AI screen and an editor's panel), each with its own task. */
async function setup() {
  const backend = installFakeBackend({ 'GenAIService.CancelGeneration': null, 'RunwayService.CancelGeneration': null });
  const { connectEvents } = await import('../../bridge/bridge');
  connectEvents();
  const { useGeneration } = await import('./useGeneration');
  const { GenerationProgress } = await import('./controls');
  const results: Record<string, string[]> = { a: [], b: [] };
  const tasks: Record<string, ReturnType<typeof deferred<string>>> = {};
  const { WorkScreen } = await import('../../shared/runningWork');
  const busy = await recordScreenBusy('a');
  function User({ name, service }: { name: string; service: 'GenAIService' | 'RunwayService' }) {
    return (
      <WorkScreen.Provider value={name}>
        <Panel name={name} service={service} />
      </WorkScreen.Provider>
    );
  }
  function Panel({ name, service }: { name: string; service: 'GenAIService' | 'RunwayService' }) {
    const gen = useGeneration();
    return (
      <div data-testid={name}>
        <button
          onClick={() => {
            tasks[name] = deferred<string>();
            void gen.run(service, () => tasks[name].promise, (v) => results[name].push(v), 'Generation failed');
          }}
        >
          {`go ${name}`}
        </button>
        {gen.busy && <GenerationProgress gen={gen} eventName="genai:progress" />}
        <output data-testid={`${name}-status`}>{gen.status}</output>
        <output data-testid={`${name}-error`}>{gen.error}</output>
      </div>
    );
  }
  return { backend, results, tasks, busy, User };
}

describe('a generation', () => {
  it('shows "Cancelling…" until the call settles, cancels its own service, and shows the call\'s error', async () => {
    const { backend, tasks, busy, User } = await setup();
    render(<User name="a" service="RunwayService" />);
    fireEvent.click(screen.getByText('go a'));
    expect(busy).toEqual([true]);
    await act(async () => backend.events().deliver('runway:progress', { status: 'Generating video...', percent: 30 }));
    // Another service's progress is not this generation's.
    await act(async () => backend.events().deliver('genai:progress', { status: 'Saving...', percent: 90 }));
    expect(screen.getByTestId('a-status').textContent).toBe('Generating video...');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('button', { name: 'Cancelling…' })).toHaveProperty('disabled', true);
    await act(async () => {});
    expect(backend.calls.map((c) => c.method)).toEqual(['RunwayService.CancelGeneration']);
    await act(async () => tasks.a.reject(new Error('video generation cancelled')));
    expect(screen.queryByRole('button', { name: /Cancel/ })).toBeNull();
    expect(screen.getByTestId('a-error').textContent).toBe('video generation cancelled');
    expect(screen.getByTestId('a-status').textContent).toBe('');
    expect(busy).toEqual([true, false]);
    // Events after the attempt ended change nothing.
    await act(async () => backend.events().deliver('runway:progress', { status: 'Done', percent: 100, done: true }));
    expect(screen.getByTestId('a-status').textContent).toBe('');
  });

  it('shows a provider error event of its service, and the fallback for an error without text', async () => {
    const { backend, tasks, User } = await setup();
    render(<User name="a" service="GenAIService" />);
    fireEvent.click(screen.getByText('go a'));
    await act(async () => backend.events().deliver('omni:error', { message: 'quota exceeded' }));
    expect(screen.getByTestId('a-error').textContent).toBe('quota exceeded');
    await act(async () => tasks.a.reject(new Error('')));
    expect(screen.getByTestId('a-error').textContent).toBe('Generation failed');
  });

  it('refuses a second generation on a service that is running one elsewhere, and not on the other service', async () => {
    const { tasks, results, User } = await setup();
    render(
      <>
        <User name="a" service="GenAIService" />
        <User name="b" service="GenAIService" />
      </>,
    );
    fireEvent.click(screen.getByText('go a'));
    fireEvent.click(screen.getByText('go b'));
    expect(screen.getByTestId('b-error').textContent).toMatch(/^Another generation is running/);
    await act(async () => tasks.a.resolve('/gen/a.png'));
    expect(results.a).toEqual(['/gen/a.png']);
    // Free again once the first settled.
    fireEvent.click(screen.getByText('go b'));
    expect(screen.getByTestId('b-error').textContent).toBe('');
    await act(async () => tasks.b.resolve('/gen/b.png'));
    expect(results.b).toEqual(['/gen/b.png']);
  });

  it('drops the answer of an attempt whose screen went away, and frees the service', async () => {
    const { tasks, results, User } = await setup();
    const view = render(<User name="a" service="RunwayService" />);
    fireEvent.click(screen.getByText('go a'));
    const first = tasks.a;
    view.unmount();
    await act(async () => first.resolve('/gen/late.mp4'));
    expect(results.a).toEqual([]);
    render(<User name="b" service="RunwayService" />);
    fireEvent.click(screen.getByText('go b'));
    expect(screen.getByTestId('b-error').textContent).toBe('');
  });
});

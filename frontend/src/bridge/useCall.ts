import { useCallback, useEffect, useRef, useState } from 'react';
import { call, errorText } from './bridge';
import type { ArgsOf, MethodName, ResultOf, ServiceName } from './methods';

/**
 * A counter that tells whether an answer still belongs to the latest request:
 * take a token with `next()` before asking, and act on the answer only while
 * `isCurrent(token)`. `invalidate()` makes every answer in flight stale (a
 * file was replaced or removed); unmounting does too.
 */
export function useLatest() {
  const counter = useRef(0);
  useEffect(() => {
    const c = counter;
    return () => {
      c.current++;
    };
  }, []);
  return useRef({
    next: () => ++counter.current,
    isCurrent: (token: number) => token === counter.current,
    invalidate: () => {
      counter.current++;
    },
  }).current;
}

export type CallOutcome<T> = { status: 'ok'; value: T } | { status: 'error'; error: string } | { status: 'stale' };

export interface CallState<T> {
  loading: boolean;
  error: string | null;
  data: T | undefined;
}

/**
 * Calls one backend method from a component: `run(...args)` sets loading,
 * stores the result or the error text, and resolves with the outcome. Only the
 * latest run counts: an earlier answer that arrives later is reported as
 * 'stale' and changes nothing, and so is every answer after unmounting or
 * `reset()`.
 */
export function useCall<S extends ServiceName, M extends MethodName<S>>(service: S, method: M) {
  const latest = useLatest();
  const [state, setState] = useState<CallState<ResultOf<S, M>>>({ loading: false, error: null, data: undefined });

  const run = useCallback(
    async (...args: ArgsOf<S, M>): Promise<CallOutcome<ResultOf<S, M>>> => {
      const token = latest.next();
      setState((s) => ({ ...s, loading: true, error: null }));
      try {
        const value = await call(service, method, ...args);
        if (!latest.isCurrent(token)) return { status: 'stale' };
        setState({ loading: false, error: null, data: value });
        return { status: 'ok', value };
      } catch (e) {
        if (!latest.isCurrent(token)) return { status: 'stale' };
        const error = errorText(e, `${service}.${method} failed`);
        setState((s) => ({ ...s, loading: false, error }));
        return { status: 'error', error };
      }
    },
    [latest, service, method],
  );

  const reset = useCallback(() => {
    latest.invalidate();
    setState({ loading: false, error: null, data: undefined });
  }, [latest]);

  return { ...state, run, reset };
}

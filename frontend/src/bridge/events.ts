// The events the backend sends, as the front end reads them: each event's
// payload is described once (its fields and their types, the contract test
// e2e/contract.test.mjs checks them against the backend) and read once, in
// the bridge, before any handler sees it. A field of another type than
// declared is left out, so a handler gets only fields it can use as they are;
// a payload that is not a record reads as an empty one, except a progress
// event's, which is dropped.
import {
  apiKeyStatusShape,
  ffmpegStatusShape,
  normalize,
  normalizeQueueItems,
  updateInfoShape,
  type FFmpegStatus,
  type QueueItem,
} from './records';

/** A field's type by its example; `{}` stands for a record (or null). */
type Field = string | number | boolean | readonly unknown[] | Record<string, never>;
type EventShape = Record<string, Field>;

type Widen<T> = T extends string ? string : T extends number ? number : T extends boolean ? boolean : T;
/** An event's fields that arrived with their declared type. */
export type Fields<S extends EventShape> = { -readonly [K in keyof S]?: Widen<S[K]> };

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** The fields of `raw` that have their declared type; the others are left out. */
export function pick<S extends EventShape>(shape: S, raw: Record<string, unknown>): Fields<S> {
  const out: Record<string, unknown> = {};
  for (const [key, example] of Object.entries(shape)) {
    const v = raw[key];
    if (Array.isArray(example) ? Array.isArray(v) : typeof example === 'object' ? isRecord(v) : typeof v === typeof example)
      out[key] = v;
  }
  return out as Fields<S>;
}

interface EventDef<S extends EventShape, T> {
  /** Every field the backend sends, by example (the contract test reads this). */
  shape: S;
  /** The payload as handlers get it (`raw` null: it was not a record); null drops it. */
  read: (raw: Record<string, unknown> | null) => T | null;
}

function fields<S extends EventShape>(shape: S): EventDef<S, Fields<S>> {
  return { shape, read: (raw) => pick(shape, raw ?? {}) };
}

function progress<S extends EventShape>(shape: S): EventDef<S, Fields<S>> {
  return { shape, read: (raw) => raw && pick(shape, raw) };
}

const providerProgress = { status: '', percent: 0, done: false };

/** The "files-dropped" event: the accepted paths and the attributes of the element under the drop. */
export interface FilesDropped {
  files: string[];
  details: { attributes?: Record<string, string> } | null;
}

/** An update helper's status ("update:download-progress", "update:verifying", "update:installing"). */
export interface UpdateStatus {
  name: string;
  data: Record<string, unknown>;
}

export const EVENTS = {
  'video:progress': progress({ percent: 0, currentTime: 0, totalTime: 0, done: false }),
  'genai:progress': progress(providerProgress),
  'runway:progress': progress(providerProgress),
  'omni:progress': progress({ conversationId: '', phase: '', percent: 0, message: '', status: '', done: false }),
  'speech:progress': progress({ stage: '', progress: 0, percent: 0, position: 0, duration: 0, elapsed: 0, eta: 0, done: false }),
  'speech:model-progress': progress({ model: '', stage: '', received: 0, total: 0, progress: 0, percent: 0, done: false }),
  'genai:error': fields({ message: '', code: '' }),
  'omni:error': fields({ conversationId: '', message: '' }),
  'omni:turn-complete': fields({ conversationId: '', turnIndex: 0, resultPath: '' }),
  'template:progress': fields({ stage: '', progress: 0, rendered: 0, total: 0 }),
  'template:done': fields({ output: '' }),
  'template:error': fields({ message: '' }),
  'ffmpeg:download-progress': fields({ percent: 0, downloaded: 0, total: 0 }),
  'preferences:api-key-status': fields(apiKeyStatusShape),
  'preferences:api-key-saved': fields({ provider: '', saved: false }),
  // `Version` is the update feed's own spelling, read as well.
  'updater:update-available': fields({ ...updateInfoShape, Version: '' }),
  'updater:progress': fields({ downloaded: 0, total: 0, percentage: 0, bytesPerSecond: 0 }),
  // An empty status says nothing and is ignored.
  'ffmpeg:status': {
    shape: ffmpegStatusShape,
    read: (raw): FFmpegStatus | null => (raw === null || Object.keys(raw).length === 0 ? null : normalize(ffmpegStatusShape, raw)),
  } satisfies EventDef<typeof ffmpegStatusShape, FFmpegStatus>,
  'queue:changed': {
    shape: { items: [] as unknown[] },
    read: (raw): { items: QueueItem[] } => ({ items: normalizeQueueItems(raw?.items) }),
  },
  'files-dropped': {
    shape: { files: [] as unknown[], details: {} },
    read: (raw): FilesDropped => {
      if (!raw) return { files: [], details: null };
      const files = Array.isArray(raw.files) ? raw.files.filter((f): f is string => typeof f === 'string') : [];
      const details = isRecord(raw.details) ? raw.details : null;
      const attributes = details && isRecord(details.attributes) ? details.attributes : undefined;
      const texts = attributes && Object.fromEntries(Object.entries(attributes).filter((e): e is [string, string] => typeof e[1] === 'string'));
      return { files, details: details && (texts ? { attributes: texts } : {}) };
    },
  },
  // The update's progress window hears these; the status may arrive wrapped in another record.
  'vossel:update:progress': {
    shape: { name: '', data: {} },
    read: (raw): UpdateStatus | null => {
      if (!raw) return null;
      const s = typeof raw.name !== 'string' && isRecord(raw.data) && typeof raw.data.name === 'string' ? raw.data : raw;
      if (typeof s.name !== 'string') return null;
      return { name: s.name, data: isRecord(s.data) ? s.data : {} };
    },
  },
} satisfies Record<string, EventDef<EventShape, unknown>>;

export type EventName = keyof typeof EVENTS;
export type EventOf<N extends EventName> = NonNullable<ReturnType<(typeof EVENTS)[N]['read']>>;

/** The events whose payload a progress bar reads (`percent`, `done`). */
export type ProgressEventName = 'video:progress' | 'genai:progress' | 'runway:progress' | 'omni:progress' | 'speech:progress' | 'speech:model-progress';
export type ProgressEvent = EventOf<ProgressEventName>;

/** Reads one payload of `name` as its handlers get it; null when it is dropped. */
export function readEvent<N extends EventName>(name: N, payload: unknown): EventOf<N> | null {
  const read = EVENTS[name].read as (raw: Record<string, unknown> | null) => EventOf<N> | null;
  return read(isRecord(payload) ? payload : null);
}


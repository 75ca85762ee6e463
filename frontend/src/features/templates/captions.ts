// The caption editor's edits, pure: each returns new lines and leaves the
// old ones untouched. A line's span always covers its words.
import type { Caption, SpeechWord } from '../../bridge/records';

const round = (t: number) => Math.round(t * 1000) / 1000;

function fitted(line: Caption): Caption {
  if (line.words.length === 0) return line;
  return {
    ...line,
    start: round(Math.min(...line.words.map((w) => w.start))),
    end: round(Math.max(...line.words.map((w) => w.end))),
  };
}

function withLine(lines: Caption[], index: number, line: Caption | null): Caption[] {
  const out = lines.slice();
  if (line && line.words.length > 0) out[index] = fitted(line);
  else out.splice(index, 1);
  return out;
}

/** A word's new text; a word left empty is removed (and so is a line left empty). */
export function setWordText(lines: Caption[], line: number, word: number, text: string): Caption[] {
  const l = lines[line];
  if (!l || !l.words[word]) return lines;
  const trimmed = text.trim();
  const words = trimmed ? l.words.map((w, i) => (i === word ? { ...w, text: trimmed } : w)) : l.words.filter((_, i) => i !== word);
  return withLine(lines, line, { ...l, words });
}

/** The line and the next one become one line. */
export function mergeWithNext(lines: Caption[], line: number): Caption[] {
  if (line < 0 || line + 1 >= lines.length) return lines;
  const merged = fitted({ start: 0, end: 0, words: [...lines[line].words, ...lines[line + 1].words] });
  const out = lines.slice();
  out.splice(line, 2, merged);
  return out;
}

/** The line is cut before the word: that word and the ones after it form a new line. */
export function splitBefore(lines: Caption[], line: number, word: number): Caption[] {
  const l = lines[line];
  if (!l || word <= 0 || word >= l.words.length) return lines;
  const first = fitted({ start: 0, end: 0, words: l.words.slice(0, word) });
  const second = fitted({ start: 0, end: 0, words: l.words.slice(word) });
  const out = lines.slice();
  out.splice(line, 1, first, second);
  return out;
}

const moved = (w: SpeechWord, by: number): SpeechWord => {
  const shift = Math.max(by, -w.start);
  return { ...w, start: round(w.start + shift), end: round(w.end + shift) };
};

/** Every word of the line moves by `seconds` (never before 0). */
export function shiftLine(lines: Caption[], line: number, seconds: number): Caption[] {
  const l = lines[line];
  if (!l) return lines;
  const by = Math.max(seconds, -Math.min(...l.words.map((w) => w.start)));
  return withLine(lines, line, { ...l, words: l.words.map((w) => moved(w, by)) });
}

/** One word moves by `seconds` (never before 0); the words keep their order by start. */
export function shiftWord(lines: Caption[], line: number, word: number, seconds: number): Caption[] {
  const l = lines[line];
  if (!l || !l.words[word]) return lines;
  const words = l.words.map((w, i) => (i === word ? moved(w, seconds) : w)).sort((a, b) => a.start - b.start);
  return withLine(lines, line, { ...l, words });
}

/** The line being said at `seconds`, or -1. */
export function lineAt(lines: Caption[], seconds: number): number {
  return lines.findIndex((l) => seconds >= l.start && seconds < l.end);
}

/** "0:03.25" */
export function captionClock(seconds: number): string {
  const s = Math.max(0, seconds);
  const m = Math.floor(s / 60);
  const rest = (s - m * 60).toFixed(2).padStart(5, '0');
  return `${m}:${rest}`;
}

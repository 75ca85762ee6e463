import { describe, expect, it } from 'vitest';
import { isReferenceImage, omniInstruction, pickDuration, turnsText, videoGenerateDisabled, type VideoInputs } from './videoRules';

const base: VideoInputs = {
  provider: 'omni',
  googleKey: true,
  runwayKey: true,
  prompt: '',
  instruction: '',
  conversation: false,
  references: 0,
  mode: 'text-to-video',
  sourceImage: false,
  runwayNeedsImage: false,
};

describe('Omni: when Generate Video / Apply Edit is enabled', () => {
  it.each<[string, Partial<VideoInputs>, boolean]>([
    ['no Google key, even with a prompt', { googleKey: false, prompt: 'a cat' }, true],
    ['no Google key, active conversation with an instruction', { googleKey: false, conversation: true, instruction: 'brighter' }, true],
    ['new: blank prompt, no references', { prompt: '   ' }, true],
    ['new: a prompt', { prompt: 'a cat' }, false],
    ['new: blank prompt but a reference', { references: 1 }, false],
    ['active: blank instruction and prompt', { conversation: true, instruction: ' ', prompt: ' ' }, true],
    ['active: an instruction', { conversation: true, instruction: 'brighter' }, false],
    ['active: blank instruction, a typed prompt', { conversation: true, prompt: 'a cat' }, false],
    ['active: references do not count', { conversation: true, references: 3 }, true],
    ['Runway key missing does not matter', { runwayKey: false, prompt: 'a cat' }, false],
  ])('%s', (_name, change, disabled) => expect(videoGenerateDisabled({ ...base, ...change })).toBe(disabled));
});

describe('Veo and Runway: when Generate Video is enabled', () => {
  it.each<[string, Partial<VideoInputs>, boolean]>([
    ['Veo with a prompt', { provider: 'veo', prompt: 'fog' }, false],
    ['Veo blank prompt', { provider: 'veo', prompt: ' ', references: 2 }, true],
    ['Veo without a Google key', { provider: 'veo', prompt: 'fog', googleKey: false }, true],
    ['Veo image-to-video without a source', { provider: 'veo', prompt: 'fog', mode: 'image-to-video' }, true],
    ['Veo image-to-video with a source', { provider: 'veo', prompt: 'fog', mode: 'image-to-video', sourceImage: true }, false],
    ['Runway with a prompt', { provider: 'runway', prompt: 'fog' }, false],
    ['Runway without a Runway key', { provider: 'runway', prompt: 'fog', runwayKey: false }, true],
    ['Runway without a Google key', { provider: 'runway', prompt: 'fog', googleKey: false }, false],
    ['Runway model needing an image, none given', { provider: 'runway', prompt: 'fog', runwayNeedsImage: true }, true],
    ['Runway model needing an image, given', { provider: 'runway', prompt: 'fog', runwayNeedsImage: true, sourceImage: true }, false],
  ])('%s', (_name, change, disabled) => expect(videoGenerateDisabled({ ...base, ...change })).toBe(disabled));
});

describe('video helpers', () => {
  it.each([
    ['make it blue', 'a cat', 'make it blue'],
    ['  ', ' a cat ', 'a cat'],
    ['', '', ''],
  ])('instruction %j with prompt %j sends %j', (instruction, prompt, want) => expect(omniInstruction(instruction, prompt)).toBe(want));

  it.each<[number, number[], number]>([
    [6, [4, 6, 8], 6],
    [5, [4, 6, 8], 8],
    [8, [4, 6], 4],
    [8, [], 8],
  ])('duration %d of %j → %d', (chosen, offered, want) => expect(pickDuration(chosen, offered)).toBe(want));

  it.each([
    ['a.PNG', true],
    ['b.heic', true],
    ['c.TiFf', true],
    ['d.gif', true],
    ['e.mp4', false],
    ['png', false],
    ['dir.png/file', false],
  ])('reference image %s: %s', (path, ok) => expect(isReferenceImage(path)).toBe(ok));

  it.each([
    [0, '0 turns'],
    [1, '1 turn'],
    [2, '2 turns'],
  ])('%d → %s', (n, text) => expect(turnsText(n)).toBe(text));
});

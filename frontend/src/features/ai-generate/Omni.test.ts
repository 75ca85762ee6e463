import { describe, expect, it } from 'vitest';
import { normalizeConversation } from '../../bridge/records';
import { deleteQuestion } from './Omni';

describe('deleting a conversation', () => {
  it.each([
    [[], 'Delete “Sunset pan”? It has no videos.'],
    [[{ resultPath: '/o/1.mp4' }], 'Delete “Sunset pan”? Its video is removed too.'],
    [[{ resultPath: '/o/1.mp4' }, { resultPath: '' }, { resultPath: '/o/3.mp4' }], 'Delete “Sunset pan”? Its 2 videos are removed too.'],
  ])('asks first and names what goes (%j)', (turns, text) => {
    expect(deleteQuestion(normalizeConversation({ id: 'c1', prompt: 'Sunset pan', turns }))).toBe(text);
  });
});

import { describe, expect, it } from 'vitest';
import { importsOf, layerViolations } from './layers';

// Every source file's text, by its path relative to src/.
const files = import.meta.glob<string>(['./**/*.ts', './**/*.tsx'], { query: '?raw', import: 'default', eager: true });

function sources(): Record<string, string> {
  return Object.fromEntries(Object.entries(files).map(([path, text]) => [path.slice(2), text]));
}

describe('the layers of src/', () => {
  it('every import points down: app → features → components → shared → bridge', () => {
    const all = sources();
    expect(Object.keys(all)).toContain('features/editor/EditorScreen.tsx');
    expect(layerViolations(all)).toEqual([]);
  });

  it.each([
    ['shared/a.ts', "import { x } from '../app/App';", 'shared/a.ts → ../app/App: shared is below app'],
    ['bridge/a.ts', "import type { X } from '../shared/work';", 'bridge/a.ts → ../shared/work: bridge is below shared'],
    ['components/a/b.tsx', "const m = await import('../../features/queue');", 'components/a/b.tsx → ../../features/queue: components is below features'],
    ['features/editor/a.ts', "export { y } from '../templates/templateMath';", 'features/editor/a.ts → ../templates/templateMath: a feature imports no other feature'],
    ['features/queue/a.tsx', "import '../../app/App.css';", 'features/queue/a.tsx → ../../app/App.css: features is below app'],
    ['shared/a.ts', "import { fake } from '../test/fakeBackend';", 'shared/a.ts → ../test/fakeBackend: only tests use the fakes'],
  ])('refuses %s importing upward or sideways (%#)', (file, source, why) => {
    expect(layerViolations({ [file]: source })).toEqual([why]);
  });

  it.each([
    ['app/App.tsx', "import { QueueScreen } from '../features/queue';"],
    ['features/editor/a.ts', "import { call } from '../../bridge/bridge';\nimport { x } from './intake';"],
    ['components/ai/a.ts', "import { beginWork } from '../../shared/runningWork';\nimport { P } from '../EventProgressBar/EventProgressBar';"],
    ['features/queue/a.test.tsx', "import { installFakeBackend } from '../../test/fakeBackend';"],
    ['features/templates/platforms.ts', "import layout from '../../../../src/templates/layout.json';"],
  ])('lets %s import downward (%#)', (file, source) => {
    expect(layerViolations({ [file]: source })).toEqual([]);
  });

  it('reads every kind of import', () => {
    const source = "import a from './a';\nimport type { B } from '../b';\nexport { c } from './c';\nimport './d.css';\nconst e = await import('./e');\nimport {\n  f,\n} from './f';";
    expect(importsOf(source)).toEqual(['./a', '../b', './c', './d.css', './e', './f']);
  });
});

// The folders of src/ are layers, and imports point down only:
//   app → features → components → shared → bridge
// (progress/, the update's progress window, is a page of its own beside app/.)
// A feature imports none of the others; the fakes in test/ (over the bridge
// and the shared state) are for tests.
// `layers.test.ts` runs this over every source file.

const RANK: Record<string, number> = { bridge: 1, shared: 2, components: 3, features: 4, app: 5, progress: 5 };

/** The layer of a file (a path relative to src/), with its unit: a feature is `features/<name>`. */
function placeOf(file: string): { layer: string; unit: string } {
  const parts = file.split('/');
  const layer = parts.length === 1 ? 'main' : parts[0];
  const unit = layer === 'features' ? parts.slice(0, 2).join('/') : layer;
  return { layer, unit };
}

/** Every module a source imports (static imports, re-exports, dynamic and side-effect imports). */
export function importsOf(source: string): string[] {
  const out: string[] = [];
  const re = /(?:\bfrom\s*|\bimport\s*\(\s*|^\s*import\s+)['"]([^'"]+)['"]/gm;
  for (const m of source.matchAll(re)) out.push(m[1]);
  return out;
}

/** `spec` imported by `file`, as a path relative to src/; null when it leaves src/ or is a package. */
function resolve(file: string, spec: string): string | null {
  if (!spec.startsWith('.')) return null;
  const parts = file.split('/').slice(0, -1);
  for (const p of spec.split('/')) {
    if (p === '.' || p === '') continue;
    if (p === '..') {
      if (parts.length === 0) return null;
      parts.pop();
    } else parts.push(p);
  }
  return parts.join('/');
}

/** The imports that break the layering, as "file → import: why" lines. */
export function layerViolations(sources: Record<string, string>): string[] {
  const out: string[] = [];
  for (const [file, source] of Object.entries(sources)) {
    const from = placeOf(file);
    const isTest = /\.test\.tsx?$/.test(file);
    for (const spec of importsOf(source)) {
      const target = resolve(file, spec);
      if (target === null) continue;
      const to = target.includes('/') ? placeOf(target) : { layer: 'main', unit: 'main' };
      if (to.unit === from.unit || from.layer === 'main') continue;
      if (to.layer === 'test') {
        if (!isTest && from.layer !== 'test') out.push(`${file} → ${spec}: only tests use the fakes`);
        continue;
      }
      if (from.layer === 'test') {
        if (to.layer !== 'bridge' && to.layer !== 'shared') out.push(`${file} → ${spec}: the fakes stand in for the bridge and the shared state only`);
        continue;
      }
      const a = RANK[from.layer];
      const b = RANK[to.layer];
      if (a === undefined || b === undefined) out.push(`${file} → ${spec}: outside the layers`);
      else if (from.layer === 'features' && to.layer === 'features') out.push(`${file} → ${spec}: a feature imports no other feature`);
      else if (b > a) out.push(`${file} → ${spec}: ${from.layer} is below ${to.layer}`);
    }
  }
  return out;
}

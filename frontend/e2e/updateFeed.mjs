// A loopback HTTPS update server for the end-to-end tests: a per-run CA (only
// the program's HTTP client trusts it, through CURL_CA_BUNDLE; Chromium never
// talks to it), a per-run signing key made by reelvane-feed, and feeds that
// reelvane-feed signs for the packages it serves. Artifacts are sent in small
// paced chunks so the download's progress can be watched.
import { execFileSync } from 'node:child_process';
import { createReadStream, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { basename, dirname, join } from 'node:path';

/** The program's build folder: where reelvane, the testbed and reelvane-feed lie. */
export function buildDir() {
  return dirname(process.env.REELVANE_BINARY ?? '../build/reelvane');
}

function openssl(...args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

/** A CA and a certificate it issued for 127.0.0.1; files in dir. */
function makeCertificates(dir) {
  const f = (name) => join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-days', '1', '-subj', '/CN=Reelvane test CA', '-keyout', f('ca.key'), '-out', f('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', f('server.key'), '-out', f('server.csr'));
  writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial', '-days', '1',
    '-extfile', f('server.ext'), '-out', f('server.pem'));
  return { ca: f('ca.pem'), key: f('server.key'), cert: f('server.pem') };
}

/**
 * Starts the server in dir. `chunk` and `pauseMs` pace every artifact.
 * Returns { base, caFile, publicKey, publish(version, notes, packages), requests, close }.
 */
export async function startUpdateServer(dir, { chunk = 256 * 1024, pauseMs = 40 } = {}) {
  const certs = makeCertificates(dir);
  const feedTool = join(buildDir(), 'reelvane-feed');
  const privateKey = join(dir, 'update-signing.key');
  const publicKeyFile = join(dir, 'update-signing.pub');
  execFileSync(feedTool, ['keygen', privateKey, publicKeyFile], { stdio: ['ignore', 'ignore', 'pipe'] });
  const files = new Map(); // URL path -> file
  const requests = [];
  const server = createServer({ key: readFileSync(certs.key), cert: readFileSync(certs.cert) }, (req, res) => {
    const path = new URL(req.url, 'https://127.0.0.1').pathname;
    requests.push(path);
    const file = files.get(path);
    if (!file) {
      res.writeHead(404).end('not found');
      return;
    }
    const size = statSync(file).size;
    res.writeHead(200, { 'Content-Type': path.endsWith('.json') ? 'application/json' : 'application/octet-stream', 'Content-Length': size });
    const stream = createReadStream(file, { highWaterMark: chunk });
    stream.on('data', (data) => {
      res.write(data);
      stream.pause();
      setTimeout(() => stream.resume(), pauseMs);
    });
    stream.on('end', () => res.end());
    stream.on('error', () => res.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // Never outlives a test that forgot it.
  const lifetime = setTimeout(() => server.close(), 600_000);
  lifetime.unref();
  const origin = `https://127.0.0.1:${server.address().port}`;
  return {
    base: `${origin}/api/desktop-update`,
    caFile: certs.ca,
    publicKey: readFileSync(publicKeyFile, 'utf8'),
    requests,
    /** Signs feeds for version with reelvane-feed and serves them with the packages. */
    publish(version, notes, packages) {
      const notesFile = join(dir, `notes-${version}.txt`);
      writeFileSync(notesFile, notes);
      const out = join(dir, `feed-${version}`);
      mkdirSync(out, { recursive: true });
      execFileSync(feedTool, ['sign', '--version', version, '--base-url', `${origin}/dl/${version}`, '--notes-file', notesFile, '--out', out, ...packages], {
        env: { ...process.env, REELVANE_UPDATE_PRIVATE_KEY_FILE: privateKey },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      for (const p of packages) {
        files.set(`/dl/${version}/${basename(p)}`, p);
        const format = p.endsWith('.deb') ? 'deb' : 'portable';
        files.set(`/api/desktop-update/linux-amd64-${format}.json`, join(out, `linux-amd64-${format}.json`));
      }
    },
    close() {
      clearTimeout(lifetime);
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A local stand-in for the update server: HTTPS on 127.0.0.1 with a test CA made
// here, Ed25519-signed package manifests, and ZIP packages built to order.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA and a server certificate for 127.0.0.1 and localhost, in a private folder.
export function makeTestCa() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-ca-'));
  fs.chmodSync(dir, 0o700);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Fernwick Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign'], dir);
  openssl(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext'], dir);
  return {
    dir,
    caFile: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
    cleanup() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

export function makeSigner() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return {
    publicHex: raw.toString('hex'),
    // The signature file of a package: the manifest and its signature.
    sign(zip, version) {
      const digest = crypto.createHash('sha256').update(zip).digest('hex');
      const manifest = `format fernwick-update-1\nversion ${version}\nsha256 ${digest}\n`;
      const signature = crypto.sign(null, Buffer.from(manifest), privateKey).toString('hex');
      return `${manifest}signature ${signature}\n`;
    },
  };
}

const zipScript = `
import json, sys, zipfile
entries = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_STORED) as z:
    for e in entries:
        info = zipfile.ZipInfo(e['name'], (2026, 1, 1, 0, 0, 0))
        info.create_system = 3
        if 'symlink' in e:
            info.external_attr = (0o120777 << 16)
            z.writestr(info, e['symlink'])
        else:
            info.external_attr = (e.get('mode', 0o644) | 0o100000) << 16
            data = open(e['file'], 'rb').read() if 'file' in e else e.get('data', '').encode()
            z.writestr(info, data)
`;

// entries: [{name, data | file | symlink, mode}] → the ZIP's bytes.
export function buildZip(entries) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fw-zip-'));
  try {
    fs.writeFileSync(path.join(dir, 'entries.json'), JSON.stringify(entries));
    fs.writeFileSync(path.join(dir, 'zip.py'), zipScript);
    execFileSync('python3', [path.join(dir, 'zip.py'), path.join(dir, 'entries.json'), path.join(dir, 'out.zip')]);
    return fs.readFileSync(path.join(dir, 'out.zip'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// routes: path → (request, response) handler; the version reply is `reply`.
// Every request is recorded as its path with the query.
export async function startUpdateServer(ca) {
  const server = {
    requests: [],
    reply: { ok: true },
    routes: new Map(),
  };
  const listener = https.createServer({ key: ca.key, cert: ca.cert }, (request, response) => {
    server.requests.push(request.url);
    const pathname = new URL(request.url, 'https://127.0.0.1').pathname;
    if (pathname === '/api/version') {
      const body = typeof server.reply === 'string' ? server.reply : JSON.stringify(server.reply);
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(body);
      return;
    }
    const route = server.routes.get(pathname);
    if (!route) { response.writeHead(404); response.end('không có'); return; }
    route(request, response);
  });
  listener.listen(0, '127.0.0.1');
  await once(listener, 'listening');
  server.port = listener.address().port;
  server.origin = `https://127.0.0.1:${server.port}`;
  server.infoUrl = `${server.origin}/api/version`;
  // A whole file, with its length announced.
  server.file = (route, bytes) => server.routes.set(route, (request, response) => {
    response.writeHead(200, { 'content-length': bytes.length });
    response.end(bytes);
  });
  server.close = () => new Promise((resolve) => { listener.closeAllConnections?.(); listener.close(resolve); });
  return server;
}

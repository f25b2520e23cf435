// Local stand-ins for the speech engines: Google's /translate_tts and the two local
// speech servers. Each logs what it receives and answers as the test sets it.
import { once } from 'node:events';
import http from 'node:http';

class FakeEngine {
  constructor(answer) {
    this.requests = [];
    this.answer = answer; // (request record) -> { status, headers, body }
    this.held = null;     // a promise that answers wait for, when set
    this.server = http.createServer((request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', async () => {
        const url = new URL(request.url, 'http://fake');
        const record = {
          method: request.method,
          path: url.pathname,
          query: [...url.searchParams.entries()],
          rawQuery: url.search.slice(1),
          headers: request.headers,
          body: Buffer.concat(chunks).toString('utf8'),
        };
        this.requests.push(record);
        if (this.held) await this.held;
        const { status = 200, headers = {}, body = '' } = this.answer(record);
        response.writeHead(status, headers);
        response.end(body);
      });
    });
  }

  async start() {
    this.server.listen(0, '127.0.0.1');
    await once(this.server, 'listening');
    this.port = this.server.address().port;
    return this;
  }

  get url() { return `http://127.0.0.1:${this.port}`; }

  // Answers wait until the returned function is called.
  hold() {
    let release;
    this.held = new Promise((resolve) => { release = resolve; });
    return () => { this.held = null; release(); };
  }

  async close() {
    this.server.closeAllConnections();
    this.server.close();
    await once(this.server, 'close');
  }
}

// Google: an MP3-like body naming the piece, long enough to count as audio.
export const googleAudio = (piece) => Buffer.from(`ID3|${piece}|${'.'.repeat(120)}`);

export function fakeGoogle() {
  const engine = new FakeEngine((record) => {
    const piece = new URLSearchParams(record.rawQuery).get('q') ?? '';
    return { headers: { 'content-type': 'audio/mpeg' }, body: googleAudio(piece) };
  });
  return engine.start();
}

// A local speech server; `respond` decides the answer, by default Ogg/Opus audio.
export const oggAudio = Buffer.concat([Buffer.from('OggS'), Buffer.alloc(200, 7)]);
export function fakeLocal(respond = () => ({ headers: { 'content-type': 'audio/ogg; codecs=opus' }, body: oggAudio })) {
  return new FakeEngine((record) => respond(record)).start();
}

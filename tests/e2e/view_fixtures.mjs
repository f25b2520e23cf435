// What the desktop suites look at when they judge a picture as a person sees it: the
// parts of a motion-JPEG body as a browser takes them, a window found by its title, a
// browser page's picture, and how far two pictures are apart.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { jpegShot } from './desktop_harness.mjs';

const boundary = Buffer.from('\r\n--frame');

// The whole parts of a motion-JPEG body so far, with their heads, and whether the closing
// boundary came. A part is whole once the boundary after it has come, as a browser takes
// it; the empty part that the closing boundary ends is none.
export function mjpegParts(body) {
  const jpegs = [];
  const heads = [];
  if (body.subarray(0, 7).toString('latin1') !== '--frame') return { jpegs, heads, closed: false };
  let at = 7;
  for (let end; (end = body.indexOf(boundary, at)) >= 0; at = end + boundary.length) {
    const part = body.subarray(at, end);
    const split = part.indexOf('\r\n\r\n');
    if (!part.subarray(0, 2).equals(Buffer.from('\r\n')) || split < 0) throw new Error(`a part without its head: ${part.subarray(0, 80)}`);
    if (split + 4 === part.length) continue;
    heads.push(part.subarray(2, split).toString('latin1'));
    jpegs.push(part.subarray(split + 4));
  }
  return { jpegs, heads, closed: body.subarray(at, at + 4).toString('latin1') === '--\r\n' };
}

// The status line of an answer to GET `target`, and the socket, which the caller closes.
export function openRaw(port, target, host = `127.0.0.1:${port}`) {
  const socket = net.connect(port, '127.0.0.1');
  let data = Buffer.alloc(0);
  const status = new Promise((resolve, reject) => {
    socket.on('connect', () => socket.write(`GET ${target} HTTP/1.1\r\nHost: ${host}\r\n\r\n`));
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      const line = data.indexOf('\r\n');
      if (line >= 0) resolve(Number(/^HTTP\/1\.1 (\d{3})/.exec(data.subarray(0, line).toString('latin1'))?.[1] ?? 0));
    });
    socket.on('close', () => resolve(0));
    socket.on('error', reject);
  });
  return { socket, status, data: () => data };
}

// Server-side sockets of a port whose client has closed while the server kept them (CLOSE-WAIT).
export function leftOpen(port) {
  const rows = ['/proc/net/tcp', '/proc/net/tcp6'].flatMap((file) => {
    try { return fs.readFileSync(file, 'latin1').split('\n').slice(1); } catch { return []; }
  });
  return rows.map((row) => row.trim().split(/\s+/)).filter((fields) => fields.length > 3)
    .filter(([, local, , state]) => parseInt(local.split(':')[1], 16) === port && state === '08').length;
}

// The X id of the largest window on the display with that title or of that class, or null.
export function largestWindow({ title, windowClass }, { display, xauthority }) {
  let tree = '';
  try {
    tree = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display, XAUTHORITY: xauthority },
      stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch { return null; }
  const found = tree.split('\n').map((row) => /^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*?)\)\s+(\d+)x(\d+)/.exec(row))
    .filter((match) => match && (title === undefined || match[2] === title) && (windowClass === undefined || match[3].includes(`"${windowClass}"`)))
    .map(([, id, , , width, height]) => ({ id, area: width * height }))
    .sort((a, b) => b.area - a.area);
  return found[0]?.id ?? null;
}

// A browser page as a person sees it, kept as build/screenshots/{name}.png.
export async function pageShot(name, page) {
  return jpegShot(name, await page.screenshot({ type: 'jpeg', quality: 95 }));
}

// The mean colour of each cell of a grid laid over a rectangle of a picture.
function cellMeans(shot, { x = 0, y = 0, width = shot.width, height = shot.height } = {}, columns, rows) {
  const means = [];
  for (let row = 0; row < rows; row++) {
    for (let column = 0; column < columns; column++) {
      const sum = [0, 0, 0];
      let count = 0;
      const left = x + (column * width) / columns;
      const top = y + (row * height) / rows;
      const step = Math.max(1, Math.floor(Math.min(width / columns, height / rows) / 12));
      for (let py = Math.ceil(top); py < top + height / rows; py += step) {
        for (let px = Math.ceil(left); px < left + width / columns; px += step) {
          const pixel = shot.pixel(Math.floor(px), Math.floor(py));
          for (let c = 0; c < 3; c++) sum[c] += pixel[c];
          count++;
        }
      }
      means.push(sum.map((value) => value / Math.max(count, 1)));
    }
  }
  return means;
}

// How much two pictures look alike, from -1 to 1: the correlation of the brightness of the
// cells of a grid laid over a rectangle of each (the whole picture without one). Scaling and
// JPEG leave it near 1 for the same picture; a picture without the other's shapes (an empty
// box, a black page) gives about 0.
export function pictureLikeness(a, b, { rectA, rectB, columns = 18, rows = 32 } = {}) {
  const brightness = (cells) => cells.map(([r, g, bl]) => 0.299 * r + 0.587 * g + 0.114 * bl);
  const one = brightness(cellMeans(a, rectA, columns, rows));
  const other = brightness(cellMeans(b, rectB, columns, rows));
  const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
  const [meanOne, meanOther] = [mean(one), mean(other)];
  let product = 0, spreadOne = 0, spreadOther = 0;
  for (let at = 0; at < one.length; at++) {
    product += (one[at] - meanOne) * (other[at] - meanOther);
    spreadOne += (one[at] - meanOne) ** 2;
    spreadOther += (other[at] - meanOther) ** 2;
  }
  // A picture of one colour has no shapes to match.
  if (spreadOne < 1e-6 || spreadOther < 1e-6) return 0;
  return product / Math.sqrt(spreadOne * spreadOther);
}

// Reference for the decoder figure: the same frame, the same messages and fields,
// decoded with protobufjs for the same time. Prints MB/s of frame bytes.
import fs from 'node:fs';
import { ChatMessage, FetchResult, GiftMessage, PushFrame } from './schema.mjs';

const [file, ms = '1000'] = process.argv.slice(2);
const bytes = fs.readFileSync(file);

function decodeAll(input) {
  let seen = 0;
  const frame = PushFrame.decode(input);
  const batch = FetchResult.decode(frame.payload);
  for (const message of batch.messages) {
    if (message.method === 'WebcastChatMessage') seen += ChatMessage.decode(message.payload).content.length;
    else seen += GiftMessage.decode(message.payload).repeatCount;
  }
  return seen;
}

let sink = 0;
let rounds = 0;
const start = process.hrtime.bigint();
const limit = BigInt(Number(ms)) * 1000000n;
while (process.hrtime.bigint() - start < limit) {
  for (let i = 0; i < 100; i++) sink += decodeAll(bytes);
  rounds += 100;
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
if (sink === 0) process.exit(1);
console.log((bytes.length * rounds / seconds / 1e6).toFixed(1));

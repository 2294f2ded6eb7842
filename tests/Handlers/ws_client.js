// A WebSocket client for the listener tests, built on the `ws` package.
// Usage: node ws_client.js '<plan as JSON>'
//   plan: { url, origin (optional), messages: [text, ...], close (default true),
//           timeout_ms (default 10000), raw: [hex, ...] (optional),
//           connections (default 1), hold_ms (default 0) }
// Sends the messages in order, then the `raw` byte strings straight onto the
// TCP connection (hand-made frames), then closes (or waits for the server to
// close when `close` is false). With several `connections` they are all
// opened at once and each one waits `hold_ms` after the start before it does
// the same; the client ends when every one has closed. Prints one JSON line
// per event, with the connection's `index`: open, unexpected-response
// {status}, close {code, by}, error {message}, timeout.
'use strict';
const WebSocket = require('ws');

const plan = JSON.parse(process.argv[2]);
const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const options = {};
if (plan.origin) options.origin = plan.origin;
const count = plan.connections || 1;

let ended = 0;
const endOne = () => {
  ended += 1;
  if (ended === count) process.exit(0);
};

const sendAll = (socket, state) => {
  for (const message of plan.messages || []) socket.send(message);
  for (const hex of plan.raw || []) socket._socket.write(Buffer.from(hex, 'hex'));
  if (plan.close !== false) {
    state.closing = true;
    socket.close(1000, 'done');
  }
};

for (let index = 0; index < count; index += 1) {
  const socket = new WebSocket(plan.url, options);
  const state = { closing: false, done: false };
  const finish = () => {
    if (state.done) return;
    state.done = true;
    endOne();
  };
  socket.on('unexpected-response', (request, response) => {
    print({ event: 'unexpected-response', index, status: response.statusCode });
    finish();
  });
  socket.on('open', () => {
    print({ event: 'open', index });
    const hold = plan.hold_ms || 0;
    if (hold === 0) sendAll(socket, state);
    else setTimeout(() => { if (!state.done) sendAll(socket, state); }, hold);
  });
  socket.on('close', (code) => {
    print({ event: 'close', index, code, by: state.closing ? 'client' : 'server' });
    finish();
  });
  socket.on('error', (error) => print({ event: 'error', index, message: error.message }));
}

setTimeout(() => {
  print({ event: 'timeout' });
  process.exit(2);
}, plan.timeout_ms || 10000);

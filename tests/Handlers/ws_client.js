// A WebSocket client for the listener tests, built on the `ws` package.
// Usage: node ws_client.js '<plan as JSON>'
//   plan: { url, origin (optional), messages: [text, ...], close (default true),
//           timeout_ms (default 10000) }
// Sends the messages in order, then closes (or waits for the server to close
// when `close` is false). Prints one JSON line per event: open,
// unexpected-response {status}, close {code, by}, error {message}, timeout.
'use strict';
const WebSocket = require('ws');

const plan = JSON.parse(process.argv[2]);
const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const options = {};
if (plan.origin) options.origin = plan.origin;

const socket = new WebSocket(plan.url, options);
let closing = false;

socket.on('unexpected-response', (request, response) => {
  print({ event: 'unexpected-response', status: response.statusCode });
  process.exit(0);
});
socket.on('open', () => {
  print({ event: 'open' });
  for (const message of plan.messages || []) socket.send(message);
  if (plan.close !== false) {
    closing = true;
    socket.close(1000, 'done');
  }
});
socket.on('close', (code) => {
  print({ event: 'close', code, by: closing ? 'client' : 'server' });
  process.exit(0);
});
socket.on('error', (error) => print({ event: 'error', message: error.message }));
setTimeout(() => {
  print({ event: 'timeout' });
  process.exit(2);
}, plan.timeout_ms || 10000);

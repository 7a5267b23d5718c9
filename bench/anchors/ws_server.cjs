// The event channel written the way a Node program does it, with the `ws` package, as an
// anchor for bench_anchor_channel: one WebSocketServer on the loop, broadcast() encodes the
// envelope and sends it to every open client.
//
// Usage: node ws_server.cjs NODE_MODULES_DIR
// Driven over stdin, one command a line; answers on stdout:
//   clients N              "ok" once N clients are connected
//   latency COUNT GAP_US   broadcasts COUNT events GAP_US microseconds apart, then "done"
//   flood COUNT            broadcasts COUNT events back to back, then "done"
//   quit
// At start it prints "port P" (the IPv4 listening port). Every event carries
// {"seq": i, "t": <CLOCK_MONOTONIC ns>, "text": ...} so the clients can measure; the envelope
// text is byte for byte what our channel sends (", " and ": " separators, ASCII only).
'use strict';

const path = require('path');
const readline = require('readline');
const { WebSocketServer, WebSocket } = require(path.join(process.argv[2], 'ws'));

const EVENT_TEXT = '这是一条用于测量的字幕文本';

function quote(text) {
  return JSON.stringify(text).replace(
    /[\u007f-\uffff]/g,
    (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'),
  );
}

// JSON text with ", " and ": " separators and every non-ASCII code unit escaped.
function dumps(value) {
  if (typeof value === 'string') return quote(value);
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return '[' + value.map(dumps).join(', ') + ']';
  if (value !== null && typeof value === 'object') {
    return '{' + Object.keys(value).map((k) => quote(k) + ': ' + dumps(value[k])).join(', ') + '}';
  }
  return JSON.stringify(value);
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });

function broadcast(type, data) {
  if (server.clients.size === 0) return;
  const message = dumps({ type, data });
  for (const client of server.clients) {
    if (client.readyState === WebSocket.OPEN) client.send(message);
  }
}

// process.hrtime is CLOCK_MONOTONIC, the clock the clients read.
function event(seq) {
  return { seq, t: process.hrtime.bigint(), text: EVENT_TEXT };
}

function say(text) {
  process.stdout.write(text + '\n');
}

function waitForClients(wanted, deadline) {
  if (server.clients.size >= wanted) return say('ok');
  if (Date.now() > deadline) return say('timeout');
  setTimeout(() => waitForClients(wanted, deadline), 1);
}

function latency(count, gapUs) {
  const start = process.hrtime.bigint();
  const gap = BigInt(gapUs) * 1000n;
  let seq = 0;
  const next = () => {
    while (seq < count && process.hrtime.bigint() >= start + BigInt(seq) * gap) {
      broadcast('bench', event(seq++));
    }
    if (seq >= count) return say('done');
    const wait = Number(start + BigInt(seq) * gap - process.hrtime.bigint()) / 1e6;
    setTimeout(next, Math.max(0, wait));
  };
  next();
}

server.on('listening', () => {
  say('port ' + server.address().port);
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    const words = line.trim().split(/\s+/);
    if (words[0] === 'clients') {
      waitForClients(Number(words[1]), Date.now() + 10000);
    } else if (words[0] === 'latency') {
      latency(Number(words[1]), Number(words[2]));
    } else if (words[0] === 'flood') {
      const count = Number(words[1]);
      for (let seq = 0; seq < count; ++seq) broadcast('bench', event(seq));
      say('done');
    } else if (words[0] === 'quit') {
      process.exit(0);
    }
  });
  lines.on('close', () => process.exit(0));
});

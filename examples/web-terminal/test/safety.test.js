// What the server refuses: requests without the token, WebSockets from other
// origins or to other hosts, too many sessions, messages over the limit.
'use strict';

const assert = require('node:assert/strict');
const http = require('node:http');
const { after, before, beforeEach, describe, test } = require('node:test');
const WebSocket = require('ws');
const { startServer, eventually, processExists } = require('./helpers');

const MAX_MESSAGE = 4096;

function request(server, { path = '/', method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, path, method, headers }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.setTimeout(5000, () => req.destroy(new Error('no answer in 5 s')));
    req.on('error', reject);
    req.end();
  });
}

/// Opens a WebSocket and settles with how it went: refused (HTTP status),
/// or opened, with what arrived and how it closed.
function openSocket(server, { path = '/terminal', headers = {}, onOpen } = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}${path}`, { headers, handshakeTimeout: 5000 });
    const result = { opened: false, status: 101, messages: [], closeCode: null, reason: '' };
    const timer = setTimeout(() => { ws.terminate(); reject(new Error('WebSocket did not settle in 10 s')); }, 10000);
    ws.on('unexpected-response', (req, res) => {
      result.status = res.statusCode;
      clearTimeout(timer);
      req.destroy();
      resolve(result);
    });
    ws.on('open', () => {
      result.opened = true;
      if (onOpen) onOpen(ws, result);
    });
    ws.on('message', (data, isBinary) => { result.messages.push(isBinary ? data.toString() : JSON.parse(data)); });
    ws.on('error', () => {});
    ws.on('close', (code, reason) => {
      clearTimeout(timer);
      result.closeCode = code;
      result.reason = reason.toString();
      resolve(result);
    });
  });
}

/// Waits until every session the server started has ended (its log says so).
async function allEnded(server) {
  const count = (pattern) => (server.stderr().match(pattern) || []).length;
  const ok = await eventually(() => count(/: session \d+: .* started,/g) ===
    count(/: session \d+: .* ended,/g), 10000);
  assert.ok(ok, `sessions still open; the log:\n${server.stderr()}`);
}

describe('refusals and limits', () => {
  let server;
  let cookie;
  before(async () => {
    server = await startServer(['--max-sessions', '2', '--max-message', String(MAX_MESSAGE), '--', '/bin/sh']);
    const res = await request(server, { path: `/?token=${server.token}` });
    cookie = res.headers['set-cookie'][0].split(';')[0];
  });
  // Each test starts with no session open: a closed one counts until its program has ended.
  beforeEach(() => allEnded(server));
  after(async () => {
    await server.stop();
    assert.ok(!server.stderr().includes(server.token), 'the token is in the log');
  });

  test('HTTP requests need the token, from the URL or its cookie', async () => {
    const host = `127.0.0.1:${server.port}`;
    const cases = [
      { name: 'no token', path: '/', headers: {}, status: 403 },
      { name: 'wrong token', path: `/?token=${server.token.slice(1)}x`, headers: {}, status: 403 },
      { name: 'token of another length', path: '/?token=abc', headers: {}, status: 403 },
      { name: 'wrong cookie', path: '/app.js', headers: { Cookie: `kova-web-terminal-${server.port}=nope` }, status: 403 },
      { name: 'cookie of another port', path: '/app.js', headers: { Cookie: `kova-web-terminal-1=${server.token}` }, status: 403 },
      { name: 'right token, foreign host name', path: `/?token=${server.token}`, headers: { Host: `attacker.example:${server.port}` }, status: 421 },
      { name: 'cookie', path: '/app.js', headers: { Cookie: cookie }, status: 200 },
      { name: 'cookie, localhost', path: '/', headers: { Cookie: cookie, Host: `localhost:${server.port}` }, status: 200 },
      { name: 'cookie, no such file', path: '/vendor/../server.js', headers: { Cookie: cookie, Host: host }, status: 404 },
      { name: 'cookie, POST', path: '/', method: 'POST', headers: { Cookie: cookie }, status: 405 },
      { name: 'not a URL', path: 'http://[', headers: { Cookie: cookie }, status: 400 },
    ];
    for (const c of cases) {
      const res = await request(server, c);
      assert.equal(res.status, c.status, c.name);
      if (c.status === 403) assert.match(res.body, /^missing or wrong token: open the URL that kova-web-terminal printed/, c.name);
    }
  });

  test('the URL with the token sets an HttpOnly cookie and leaves the token out of the address', async () => {
    const res = await request(server, { path: `/?token=${server.token}` });
    assert.equal(res.status, 303);
    assert.equal(res.headers.location, '/');
    assert.equal(res.headers['set-cookie'][0],
      `kova-web-terminal-${server.port}=${server.token}; HttpOnly; SameSite=Strict; Path=/`);
  });

  test('WebSockets need the token, this server\'s origin and host', async () => {
    const own = `http://127.0.0.1:${server.port}`;
    const cases = [
      { name: 'no token', headers: { Origin: own }, status: 403 },
      { name: 'wrong cookie', headers: { Origin: own, Cookie: `kova-web-terminal-${server.port}=x` }, status: 403 },
      { name: 'other origin', headers: { Origin: 'http://attacker.example', Cookie: cookie }, status: 403 },
      { name: 'same host, other port', headers: { Origin: `http://127.0.0.1:${server.port + 1}`, Cookie: cookie }, status: 403 },
      { name: 'https form of the origin', headers: { Origin: `https://127.0.0.1:${server.port}`, Cookie: cookie }, status: 403 },
      { name: 'origin "null"', headers: { Origin: 'null', Cookie: cookie }, status: 403 },
      { name: 'foreign host name', headers: { Host: `attacker.example:${server.port}`, Origin: `http://attacker.example:${server.port}`, Cookie: cookie }, status: 421 },
      { name: 'other path', path: '/other', headers: { Origin: own, Cookie: cookie }, status: 404 },
    ];
    for (const c of cases) {
      const result = await openSocket(server, c);
      assert.equal(result.opened, false, c.name);
      assert.equal(result.status, c.status, c.name);
    }
    const ok = await openSocket(server, {
      headers: { Origin: own, Cookie: cookie },
      onOpen: (ws) => ws.once('message', () => ws.close()),
    });
    assert.equal(ok.opened, true);
    assert.equal(ok.messages[0].type, 'ready');
  });

  test('a message over the limit ends the session and hangs its terminal up', async () => {
    let pid;
    const result = await openSocket(server, {
      path: `/terminal?token=${server.token}`,
      onOpen: (ws, r) => ws.once('message', () => {
        pid = r.messages[0].pid;
        ws.send(JSON.stringify({ type: 'input', data: 'x'.repeat(MAX_MESSAGE) }));
      }),
    });
    assert.deepEqual([result.closeCode, result.reason], [1009, '']);
    assert.ok(await eventually(() => !processExists(pid), 10000), `pid ${pid} still there`);
  });

  test('malformed messages and sizes are refused with their reason', async () => {
    const cases = [
      { name: 'binary frame', send: Buffer.from('ls\n'), code: 1003, reason: 'bad message: JSON text frames only' },
      { name: 'not JSON', send: 'ls\n', code: 1003, reason: 'bad message: JSON text frames only' },
      { name: 'unknown type', send: '{"type":"exec","data":"ls"}', code: 1008, reason: 'bad message: exec' },
      { name: 'size out of range', send: '{"type":"resize","cols":0,"rows":24}', code: 1008, reason: 'bad terminal size: cols 1 to 1000, rows 1 to 1000' },
    ];
    for (const c of cases) {
      const result = await openSocket(server, {
        path: `/terminal?token=${server.token}`,
        onOpen: (ws) => ws.once('message', () => ws.send(c.send)),
      });
      assert.deepEqual([result.closeCode, result.reason], [c.code, c.reason], c.name);
      await allEnded(server);
    }
    const badSize = await openSocket(server, { path: `/terminal?token=${server.token}&cols=80&rows=5000` });
    assert.deepEqual([badSize.opened, badSize.closeCode, badSize.reason],
      [true, 1008, 'bad terminal size: cols 1 to 1000, rows 1 to 1000']);
  });

  test('sessions over the limit are refused until one ends', async () => {
    const open = () => new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal?token=${server.token}`);
      ws.once('message', (data) => resolve({ ws, msg: JSON.parse(data) }));
      ws.once('close', (code, reason) => resolve({ ws, code, reason: reason.toString() }));
      ws.once('error', reject);
    });
    const first = await open();
    const second = await open();
    assert.equal(first.msg.type, 'ready');
    assert.equal(second.msg.type, 'ready');
    const third = await open();
    assert.deepEqual([third.code, third.reason], [1013, 'too many sessions: 2 are open, the limit']);
    const closed = new Promise((resolve) => first.ws.once('close', resolve));
    first.ws.send(JSON.stringify({ type: 'input', data: 'exit 0\n' }));
    await closed;
    const fourth = await open();
    assert.equal(fourth.msg?.type, 'ready');
    second.ws.close();
    fourth.ws.close();
  });
});

test('a program that cannot start is reported to the page', { timeout: 30000 }, async () => {
  const server = await startServer(['--', '/nonexistent/program']);
  try {
    const result = await openSocket(server, { path: `/terminal?token=${server.token}` });
    assert.deepEqual([result.opened, result.closeCode, result.reason],
      [true, 1011, 'cannot start /nonexistent/program: execvp /nonexistent/program ENOENT']);
  } finally {
    await server.stop();
  }
  assert.match(server.stderr(), /session 1: cannot start \/nonexistent\/program: execvp \/nonexistent\/program ENOENT/);
});

test('command-line mistakes end the server with status 2 and say which', { timeout: 30000 }, () => {
  const { spawnSync } = require('node:child_process');
  const server = require('node:path').join(__dirname, '..', 'server.js');
  const cases = [
    [['--port', 'x'], "--port takes a whole number from 0 to 65535, not 'x'"],
    [['--max-sessions', '0'], "--max-sessions takes a whole number from 1 to 10000, not '0'"],
    [['--port'], '--port needs a value'],
    [['--bogus'], 'unknown option --bogus'],
    [['--origin', 'ftp://x'], "--origin takes a scheme, host and port such as https://term.example:8443, not 'ftp://x'"],
    [['--host', '0.0.0.0'], '--host 0.0.0.0 answers on every address: give the URL that browsers use with --origin'],
    [['--cwd', '/nonexistent/dir'], '--cwd: not a directory: /nonexistent/dir'],
  ];
  for (const [args, message] of cases) {
    const run = spawnSync(process.execPath, [server, ...args], { encoding: 'utf8', timeout: 10000 });
    assert.equal(run.status, 2, args.join(' '));
    assert.equal(run.stderr.split('\n')[0], `kova-web-terminal: ${message}`);
    assert.equal(run.stdout, '');
  }
});

test('--origin admits the address a proxy serves the terminal on', { timeout: 30000 }, async () => {
  const proxied = 'https://term.example:8443';
  const server = await startServer(['--origin', proxied, '--', '/bin/sh']);
  try {
    assert.equal(server.printed, `${proxied}/?token=${server.token}`);
    const headers = { Host: 'term.example:8443', Origin: proxied, Cookie: `kova-web-terminal-${server.port}=${server.token}` };
    const ok = await openSocket(server, { headers, onOpen: (ws) => ws.once('message', () => ws.close()) });
    assert.equal(ok.messages[0]?.type, 'ready');
    const other = await openSocket(server, { headers: { ...headers, Origin: 'https://other.example:8443' } });
    assert.equal(other.status, 403);
  } finally {
    await server.stop();
  }
});

test('output the page has not drawn holds the program back', { timeout: 60000 }, async () => {
  const total = 8 * 1024 * 1024;
  const server = await startServer(['--', '/bin/sh', '-c', `head -c ${total} /dev/zero | tr '\\0' x; exit 7`]);
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal?token=${server.token}`);
    let received = 0;
    let exit = null;
    ws.on('message', (data, isBinary) => {
      if (isBinary) received += data.length;
      else if (JSON.parse(data).type === 'exit') exit = JSON.parse(data);
    });
    // Nothing acknowledged: the server stops reading at its 1 MiB mark, and
    // the terminal's own buffer holds the program.
    assert.ok(await eventually(() => received > 0, 10000), 'no output');
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(received <= 1024 * 1024 + 256 * 1024, `${received} bytes sent without an acknowledgement`);
    assert.equal(exit, null);
    // Drawn as it arrives: everything comes, then the exit.
    const ack = setInterval(() => ws.send(JSON.stringify({ type: 'ack', bytes: received })), 20);
    const done = await eventually(() => exit !== null, 30000);
    clearInterval(ack);
    assert.ok(done, `no exit after ${received} bytes`);
    assert.deepEqual([received, exit], [total, { type: 'exit', exitCode: 7, signal: 0 }]);
    ws.close();
  } finally {
    await server.stop();
  }
});

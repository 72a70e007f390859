// What the server refuses: WebSockets without a secret, with a used one,
// from other origins or to other hosts, too many sessions, messages over the
// limit; and that it sets no cookie, which every server on the host would get.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { after, before, beforeEach, describe, test } = require('node:test');
const WebSocket = require('ws');
const { startServer, protocols, pageSecret, eventually, processExists } = require('./helpers');

const MAX_MESSAGE = 4096;

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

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

function assertSecurityHeaders(res, name) {
  assert.match(res.headers['content-security-policy'] || '', /^default-src 'none'; script-src 'self';/, name);
  assert.deepEqual([res.headers['x-content-type-options'], res.headers['referrer-policy']], ['nosniff', 'no-referrer'], name);
}

/// Opens a WebSocket and settles with how it went: refused (HTTP status),
/// or opened, with what arrived and how it closed.
function openSocket(server, { path = '/terminal', secret, headers = {}, onOpen } = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}${path}`, secret === undefined ? [] : protocols(secret),
      { headers, handshakeTimeout: 5000 });
    const result = { opened: false, status: 101, messages: [], closeCode: null, reason: '' };
    const timer = setTimeout(() => { ws.terminate(); reject(new Error('WebSocket did not settle in 10 s')); }, 10000);
    ws.on('unexpected-response', (req, res) => {
      result.status = res.statusCode;
      result.headers = res.headers;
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

/// The pids of the live processes in session `sid`.
function sessionMembers(sid) {
  const pids = [];
  for (const name of fs.readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n))) {
    let stat = '';
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1'); } catch { continue; }
    const [state, , , session] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(session) === sid && state !== 'Z') pids.push(Number(name));
  }
  return pids;
}

// What a test's program prints once it has set its terminal up (stty -echo):
// what is typed before then would be echoed.
const SET_UP = 'set-up';

// Opens a session, calls onReady(ws) once its program has printed SET_UP,
// and gives what the terminal wrote after that and the exit message once the
// program has ended.
async function sessionToItsEnd(server, onReady, timeoutMs) {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal`, protocols(server.token));
  let output = '';
  let exit = null;
  let setUp = false;
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      if (JSON.parse(data).type === 'exit') exit = JSON.parse(data);
      return;
    }
    output += data;
    if (!setUp && output.includes(`${SET_UP}\r\n`)) {
      setUp = true;
      output = output.slice(output.indexOf(`${SET_UP}\r\n`) + SET_UP.length + 2);
      onReady(ws);
    }
  });
  try {
    assert.ok(await eventually(() => exit !== null, timeoutMs), `no exit; the output: ${output}`);
    return { output, exit };
  } finally {
    ws.close();
  }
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
  let secret;
  before(async () => {
    // A page that closes hangs its terminal up at once: the tests count sessions that end.
    server = await startServer(['--max-sessions', '2', '--max-message', String(MAX_MESSAGE), '--keep-session', '0', '--', '/bin/sh']);
    secret = await pageSecret(server);
  });
  // Each test starts with no session open: a closed one counts until its program has ended.
  beforeEach(() => allEnded(server));
  after(async () => {
    await server.stop();
    const tokens = server.urls().map((u) => new URLSearchParams(new URL(u).hash.slice(1)).get('token'));
    for (const s of [...tokens, secret]) assert.ok(!server.stderr().includes(s), 'a secret is in the log');
  });

  test('the page is served to this host\'s names, without a cookie, with its security headers', async () => {
    const cases = [
      { name: 'the page', path: '/', status: 200, type: 'text/html; charset=utf-8' },
      { name: 'localhost', path: '/app.js', headers: { Host: `localhost:${server.port}` }, status: 200, type: 'text/javascript; charset=utf-8' },
      { name: 'the icon', path: '/favicon.svg', status: 200, type: 'image/svg+xml' },
      { name: 'foreign host name', path: '/', headers: { Host: `attacker.example:${server.port}` }, status: 421 },
      { name: 'no such file', path: '/vendor/../server.js', status: 404 },
      { name: 'POST', path: '/', method: 'POST', status: 405 },
      { name: 'not a URL', path: 'http://[', status: 400 },
      // Answered by Node's parser, before any handler of the server's.
      { name: 'headers over the limit', path: '/', headers: { 'X-Pad': 'x'.repeat(20000) }, status: 431 },
    ];
    for (const c of cases) {
      const res = await request(server, c);
      assert.equal(res.status, c.status, c.name);
      if (c.type) assert.equal(res.headers['content-type'], c.type, c.name);
      assert.equal(res.headers['set-cookie'], undefined, c.name);
      assertSecurityHeaders(res, c.name);
    }
  });

  test('the printed URL opens one page, which gets a secret of its own; the next URL is printed', async () => {
    const printed = server.urls().length;
    const token = server.latestToken();
    const first = await openSocket(server, { secret: token, onOpen: (ws, r) => ws.on('message', () => r.messages.length === 2 && ws.close()) });
    assert.deepEqual(first.messages.slice(0, 2).map((m) => m.type), ['secret', 'ready']);
    assert.match(first.messages[0].secret, /^[A-Za-z0-9_-]{32}$/);
    assert.equal(server.urls().length, printed + 1);
    assert.equal(server.urls().at(-1), `${server.origin}/#token=${server.latestToken()}`);
    assert.notEqual(server.latestToken(), token);
    // The URL replayed, from the browser's history say, and the first one.
    for (const used of [token, server.token]) {
      await allEnded(server);
      const replayed = await openSocket(server, { secret: used });
      assert.deepEqual([replayed.opened, replayed.status], [false, 403]);
    }
    // The page's secret opens one session after another.
    for (let i = 0; i < 2; i++) {
      await allEnded(server);
      const again = await openSocket(server, { secret: first.messages[0].secret, onOpen: (ws) => ws.once('message', () => ws.close()) });
      assert.equal(again.messages[0]?.type, 'ready');
    }
  });

  test('WebSockets need a secret, this server\'s origin and host', async () => {
    const own = `http://127.0.0.1:${server.port}`;
    const cases = [
      { name: 'no secret', headers: { Origin: own }, status: 403 },
      { name: 'wrong secret', secret: `${secret.slice(1)}x`, headers: { Origin: own }, status: 403 },
      { name: 'secret of another length', secret: 'abc', headers: { Origin: own }, status: 403 },
      { name: 'secret in the query string', path: `/terminal?token=${server.latestToken()}`, headers: { Origin: own }, status: 403 },
      { name: 'other origin', secret, headers: { Origin: 'http://attacker.example' }, status: 403 },
      { name: 'same host, other port', secret, headers: { Origin: `http://127.0.0.1:${server.port + 1}` }, status: 403 },
      { name: 'https form of the origin', secret, headers: { Origin: `https://127.0.0.1:${server.port}` }, status: 403 },
      { name: 'origin "null"', secret, headers: { Origin: 'null' }, status: 403 },
      { name: 'foreign host name', secret, headers: { Host: `attacker.example:${server.port}`, Origin: `http://attacker.example:${server.port}` }, status: 421 },
      { name: 'other path', path: '/other', secret, headers: { Origin: own }, status: 404 },
    ];
    for (const c of cases) {
      const result = await openSocket(server, c);
      assert.equal(result.opened, false, c.name);
      assert.equal(result.status, c.status, c.name);
      assertSecurityHeaders(result, c.name);
    }
    // None of them used the printed URL up.
    const ok = await openSocket(server, {
      secret: server.latestToken(),
      headers: { Origin: own },
      onOpen: (ws) => ws.on('message', () => ws.close()),
    });
    assert.equal(ok.opened, true);
    assert.equal(ok.messages[0].type, 'secret');
  });

  test('a message over the limit ends the session and hangs its terminal up', async () => {
    let pid;
    const result = await openSocket(server, {
      secret,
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
        secret,
        onOpen: (ws) => ws.once('message', () => ws.send(c.send)),
      });
      assert.deepEqual([result.closeCode, result.reason], [c.code, c.reason], c.name);
      await allEnded(server);
    }
    const badSize = await openSocket(server, { path: '/terminal?cols=80&rows=5000', secret });
    assert.deepEqual([badSize.opened, badSize.closeCode, badSize.reason],
      [true, 1008, 'bad terminal size: cols 1 to 1000, rows 1 to 1000']);
  });

  test('once a session ends, what is left in its terminal\'s session is killed, and nothing else', { timeout: 40000 }, async () => {
    // How it ends: its page goes, or its program exits.
    const cases = [
      { name: 'the page closes', end: (ws) => ws.close() },
      { name: 'the program exits', end: (ws) => ws.send(JSON.stringify({ type: 'input', data: 'exit\n' })) },
    ];
    for (const c of cases) {
      await allEnded(server);
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal`, protocols(secret));
      const ready = await new Promise((resolve, reject) => {
        ws.once('message', (data) => resolve(JSON.parse(data)));
        ws.once('error', reject);
      });
      let output = '';
      ws.on('message', (data, isBinary) => { if (isBinary) output += data; });
      // Jobs that ignore the hang-up, and one in a session of its own.
      ws.send(JSON.stringify({ type: 'input',
        data: "trap '' HUP; sleep 604 & sleep 605 | cat & setsid sh -c 'echo own=$$; exec sleep 606' &\n" }));
      let own = null;
      assert.ok(await eventually(() => {
        own = Number(output.match(/own=(\d+)/)?.[1]);
        return own && sessionMembers(ready.pid).length === 4;
      }, 10000), `${c.name}: the jobs did not start: ${output}`);
      try {
        const members = sessionMembers(ready.pid);
        c.end(ws);
        assert.ok(await eventually(() => members.every((pid) => !processExists(pid)), 15000),
          `${c.name}: still running: ${members.filter(processExists).join(' ')}`);
        assert.equal(processExists(own), true, c.name);
      } finally {
        process.kill(own, 'SIGKILL');
      }
    }
    assert.match(server.stderr(), /session \d+: killed 3 processes left in its terminal's session\n[^]*killed 3 processes/);
  });

  test('sessions over the limit are refused until one ends', async () => {
    const open = () => new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal`, protocols(secret));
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

test('a launch that fails is reported to the page with its cause', { timeout: 30000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-terminal-launcher-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A launcher on a system whose pseudo-terminals are all taken.
  const noPty = path.join(dir, 'kova');
  fs.writeFileSync(noPty, '#!/bin/sh\n' +
    'echo \'{"ok":false,"error":"posix_openpt: No space left on device","errno":28}\' >&2\nexit 2\n', { mode: 0o755 });
  const cases = [
    { name: 'no such program', args: ['--', '/nonexistent/program'],
      reason: 'cannot start /nonexistent/program: execvp /nonexistent/program ENOENT' },
    { name: 'no pseudo-terminal left', args: ['--kova', noPty, '--', '/bin/sh'],
      reason: 'the system has no pseudo-terminal left (posix_openpt ENOSPC)' },
    // The server's descriptors but two taken: the WebSocket gets one, the
    // reading of who connects the other a moment, the launch none.
    { name: 'no descriptor left', args: ['--', '/bin/sh'], spareDescriptors: 2,
      reason: /^the server has no file descriptor left \((socketpair|pipe2) EMFILE\)$/ },
  ];
  for (const c of cases) {
    const server = await startServer(c.args);
    try {
      if (c.spareDescriptors) {
        const limit = fs.readdirSync(`/proc/${server.child.pid}/fd`).length + c.spareDescriptors;
        execFileSync('prlimit', ['--pid', String(server.child.pid), `--nofile=${limit}:${limit}`], { timeout: 5000 });
      }
      const result = await openSocket(server, { secret: server.token });
      assert.deepEqual([result.opened, result.closeCode], [true, 1011], c.name);
      assert.match(result.reason, c.reason instanceof RegExp ? c.reason : new RegExp(`^${escapeRegExp(c.reason)}$`), c.name);
    } finally {
      await server.stop();
    }
    assert.match(server.stderr(), /session 1: cannot start \S+: \S+ \S+ E[A-Z]+\n/, c.name);
  }
});

test('a file the server cannot read is a 500, with the security headers', { timeout: 30000 }, async (t) => {
  // A copy of the server whose style sheet is a directory.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-terminal-copy-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.copyFileSync(path.join(__dirname, '..', 'server.js'), path.join(dir, 'server.js'));
  for (const name of ['node_modules', 'lib']) fs.symlinkSync(path.join(__dirname, '..', name), path.join(dir, name));
  fs.mkdirSync(path.join(dir, 'public', 'style.css'), { recursive: true });
  const server = await startServer(['--', '/bin/sh'], { script: path.join(dir, 'server.js') });
  try {
    const res = await request(server, { path: '/style.css' });
    assert.deepEqual([res.status, res.body], [500, 'cannot read the page\n']);
    assertSecurityHeaders(res, '500');
  } finally {
    await server.stop();
  }
  assert.match(server.stderr(), /cannot read public\/style\.css: EISDIR/);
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
    // A uid, not a name.
    [['--allow-uid', 'www-data'], "--allow-uid takes a whole number from 0 to 4294967294, not 'www-data'"],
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
    assert.equal(server.printed, `${proxied}/#token=${server.token}`);
    const headers = { Host: 'term.example:8443', Origin: proxied };
    const ok = await openSocket(server, { secret: server.token, headers, onOpen: (ws) => ws.once('message', () => ws.close()) });
    assert.equal(ok.messages[0]?.type, 'secret');
    assert.equal(server.urls().at(-1), `${proxied}/#token=${server.latestToken()}`);
    const other = await openSocket(server, { secret: server.latestToken(), headers: { ...headers, Origin: 'https://other.example:8443' } });
    assert.equal(other.status, 403);
  } finally {
    await server.stop();
  }
});

test('input the program has not read holds the page back, and all of it arrives in order', { timeout: 60000 }, async () => {
  // A slow reader: the shell's read takes a byte at a time.
  const pad = '.'.repeat(50);
  const script = `stty -echo; echo ${SET_UP}; n=0; while read -r line; do [ "$line" = "line $n ${pad}" ] || exit 3; n=$((n+1)); done; echo "read $n lines"`;
  const server = await startServer(['--', '/bin/sh', '-c', script]);
  try {
    const lines = Array.from({ length: 9600 }, (_, i) => `line ${i} ${pad}\n`);
    const { output, exit } = await sessionToItsEnd(server, (ws) => {
      // Each message, 24 KiB, is more than the terminal's input queue holds.
      for (let i = 0; i < lines.length; i += 400) {
        ws.send(JSON.stringify({ type: 'input', data: lines.slice(i, i + 400).join('') }));
      }
      ws.send(JSON.stringify({ type: 'input', data: '\x04' }));
    }, 40000);
    assert.deepEqual([output.trim(), exit.exitCode], ['read 9600 lines', 0]);
  } finally {
    await server.stop();
  }
  assert.doesNotMatch(server.stderr(), /Warning/);
});

test('a server stopped while its page still sends ends each session and then itself', { timeout: 30000 }, async () => {
  // A program deaf to the hang-up, killed once the grace period is over.
  const server = await startServer(['--', '/bin/sh', '-c', 'trap "" HUP; sleep 60']);
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal`, protocols(server.token));
  ws.on('error', () => {});
  const ready = await new Promise((resolve) => ws.on('message', (data, isBinary) => {
    if (!isBinary && JSON.parse(data).type === 'ready') resolve(JSON.parse(data));
  }));
  // A page being resized that has not read the server's close yet: its
  // messages still come once the server has hung the terminal up.
  ws.pause();
  let n = 0;
  const sending = setInterval(() => ws.send(JSON.stringify({ type: 'resize', cols: 80 + (n++ % 10), rows: 24 })), 5);
  try {
    assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.stderr());
    assert.equal(processExists(ready.pid), false);
  } finally {
    clearInterval(sending);
  }
});

test('an erase in a line being typed takes a whole UTF-8 character, as the page sends them', { timeout: 30000 }, async () => {
  const server = await startServer(['--', '/bin/sh', '-c', `stty -echo; echo ${SET_UP}; read -r line; printf %s "$line" | od -An -tx1`]);
  try {
    const { output } = await sessionToItsEnd(server, (ws) => {
      ws.send(JSON.stringify({ type: 'input', data: 'a\u00e9\u20ac\x7f\x7f\r' }));
    }, 10000);
    assert.equal(output.trim(), '61');
  } finally {
    await server.stop();
  }
});

test('output the page has not drawn holds the program back', { timeout: 60000 }, async () => {
  const total = 8 * 1024 * 1024;
  const server = await startServer(['--', '/bin/sh', '-c', `head -c ${total} /dev/zero | tr '\\0' x; exit 7`]);
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal`, protocols(server.token));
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

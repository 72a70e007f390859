// Who gets in: connections from another account on this host are refused
// whatever they present, unless --allow-uid names it; wrong secrets are
// throttled and their refusals logged a few lines a second; the forwarding
// file is this account's alone.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const WebSocket = require('ws');
const { startServer, protocols, pageSecret, eventually, OTHER_UID, otherAccountSkip, runAsOtherAccount } = require('./helpers');
const { parseTables, addressKey, readEachTable } = require('../lib/peers');

// Run as the other account: asks for the page, then for a terminal with the
// token it is given, and prints the status line and body of each answer.
const KNOCK = `'use strict';
const net = require('node:net');
const { HOST, PORT, TOKEN } = process.env;
const ask = (request) => new Promise((resolve) => {
  const socket = net.connect(Number(PORT), HOST, () => socket.write(request));
  let answer = '';
  socket.on('data', (d) => {
    answer += d;
    // A terminal given: its handshake is all there is to see.
    if (answer.startsWith('HTTP/1.1 101 ') && answer.includes('\\r\\n\\r\\n')) socket.destroy();
  });
  socket.on('error', (err) => { answer += \`(\${err.code})\`; });
  socket.on('close', () => resolve(answer.split('\\r\\n')[0] + ' ' + answer.split('\\r\\n\\r\\n')[1]));
});
(async () => {
  const host = \`Host: \${HOST.includes(':') ? \`[\${HOST}]\` : HOST}:\${PORT}\\r\\n\`;
  const page = await ask(\`GET / HTTP/1.1\\r\\n\${host}Connection: close\\r\\n\\r\\n\`);
  const terminal = await ask(\`GET /terminal HTTP/1.1\\r\\n\${host}Upgrade: websocket\\r\\nConnection: Upgrade\\r\\n\` +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n' +
    \`Sec-WebSocket-Protocol: kova-web-terminal, secret.\${TOKEN}\\r\\n\\r\\n\`);
  process.stdout.write(JSON.stringify({ page, terminal }));
})();
`;

test('another account on this host is refused whatever it presents, unless --allow-uid names it', { skip: otherAccountSkip, timeout: 60000 }, async () => {
  const cases = [
    { name: 'IPv4', host: '127.0.0.1', args: [], page: /^HTTP\/1\.1 403 /, terminal: /^HTTP\/1\.1 403 Forbidden uid \d+ is not admitted\n$/ },
    { name: 'IPv6', host: '::1', args: [], page: /^HTTP\/1\.1 403 /, terminal: /^HTTP\/1\.1 403 / },
    { name: 'admitted', host: '127.0.0.1', args: ['--allow-uid', String(OTHER_UID)], page: /^HTTP\/1\.1 200 /, terminal: /^HTTP\/1\.1 101 / },
  ];
  for (const c of cases) {
    const server = await startServer(['--host', c.host, ...c.args, '--', '/bin/sh']);
    try {
      const other = runAsOtherAccount(KNOCK, { HOST: c.host, PORT: String(server.port), TOKEN: server.token });
      const { code, stdout, stderr } = await other.done;
      assert.equal(code, 0, `${c.name}: ${stderr}`);
      const answers = JSON.parse(stdout);
      assert.match(answers.page, c.page, c.name);
      assert.match(answers.terminal, c.terminal, c.name);
      if (c.terminal.source.includes('101')) {
        assert.match(server.stderr(), new RegExp(`the printed URL has been used, by \\S+ port \\d+, uid ${OTHER_UID}:`), c.name);
        continue;
      }
      // Each refusal logged with who it was; the token is still unused, for this account.
      for (const what of ['GET /', 'WebSocket']) {
        assert.match(server.stderr(), new RegExp(`refused ${what} from \\S+ port \\d+, uid ${OTHER_UID}: uid ${OTHER_UID} is not admitted\\n`), c.name);
      }
      await pageSecret(server);
    } finally {
      await server.stop();
    }
  }
});

test('wrong secrets are throttled, and their refusals take a few lines of the log a second', { timeout: 30000 }, async () => {
  const server = await startServer(['--', '/bin/sh']);
  try {
    const attempt = (secret) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal`, protocols(secret));
      ws.on('unexpected-response', (req, res) => { req.destroy(); resolve(res.statusCode); });
      ws.on('open', () => { ws.close(); resolve(101); });
      ws.on('error', () => {});
    });
    const statuses = [];
    const start = Date.now();
    for (let i = 0; i < 60; i++) statuses.push(await attempt(`wrong-${i}`));
    const seconds = Math.ceil((Date.now() - start) / 1000);
    // A burst of them is judged, then two a second; the rest wait.
    const judged = statuses.filter((s) => s === 403).length;
    assert.ok(statuses.slice(0, 10).every((s) => s === 403) && judged <= 10 + 2 * seconds, statuses.join(' '));
    assert.equal(statuses.filter((s) => s === 429).length, 60 - judged, statuses.join(' '));
    // Each one either logged or counted in a line that says how many were left out.
    const logged = () => {
      const refusals = (server.stderr().match(/refused WebSocket from /g) || []).length;
      const left = [...server.stderr().matchAll(/(\d+) more refusals left out of the log/g)].reduce((sum, m) => sum + Number(m[1]), 0);
      return { refusals, left };
    };
    assert.ok(await eventually(() => logged().refusals + logged().left === 60, 5000), JSON.stringify(logged()));
    assert.ok(logged().refusals <= 5 * (seconds + 1), `${logged().refusals} refusals logged in ${seconds} s`);
    // The right secret, once the peer may try again.
    assert.ok(await eventually(async () => await attempt(server.latestToken()) === 101, 5000), 'the token was refused');
  } finally {
    await server.stop();
  }
});

test('the forwarding file is this account\'s alone, leads to the newest URL, and goes with the server', { timeout: 30000 }, async () => {
  const server = await startServer(['--', '/bin/sh']);
  const file = server.forwardingFile;
  try {
    const dir = fs.statSync(path.dirname(file));
    const st = fs.statSync(file);
    assert.deepEqual([dir.uid, dir.mode & 0o777, st.uid, st.mode & 0o777], [process.getuid(), 0o700, process.getuid(), 0o600]);
    const forwardsTo = () => fs.readFileSync(file, 'utf8').match(/<meta http-equiv="refresh" content="0;url=([^"]+)">/)?.[1];
    assert.equal(forwardsTo(), server.printed);
    await pageSecret(server);
    assert.equal(forwardsTo(), server.urls().at(-1));
    assert.notEqual(server.urls().at(-1), server.printed);
  } finally {
    await server.stop();
  }
  assert.equal(fs.existsSync(path.dirname(file)), false);
});

test('the socket tables give the owner of a peer\'s socket, as the kernel prints them', {
  skip: os.endianness() !== 'LE' && 'the tables below are a little-endian host\'s',
}, () => {
  // One host's /proc/net/tcp and tcp6 (little-endian words): a peer on
  // 127.0.0.1 port 40000 of uid 1000 connected to port 8022; the same
  // through an IPv6 socket (v4-mapped); one on ::1; and one closed, waiting
  // out its close, which the kernel shows with uid 0 and no inode.
  const tcp = `  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:9C40 0100007F:1F56 01 00000000:00000000 00:00000000 00000000  1000        0 123456 1 0000000000000000 20 4 30 10 -1
   1: 0100007F:9C42 0100007F:1F56 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000
`;
  const tcp6 = `  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:1F56 01 00000000:00000000 00:00000000 00000000  1001        0 123457 1 0000000000000000 20 4 30 10 -1
   1: 00000000000000000000000001000000:9C43 00000000000000000000000001000000:1F56 01 00000000:00000000 00:00000000 00000000  1002        0 123458 1 0000000000000000 20 4 30 10 -1
`;
  const sockets = parseTables([tcp, tcp6]);
  const entry = (address, port) => sockets.get(`${addressKey(address)}.${port}>${addressKey(address)}.8022`);
  const cases = [
    { name: 'IPv4', address: '127.0.0.1', port: 40000, uid: 1000, inode: 123456 },
    { name: 'IPv4 through an IPv6 socket', address: '127.0.0.1', port: 40001, uid: 1001, inode: 123457 },
    { name: 'IPv6', address: '::1', port: 40003, uid: 1002, inode: 123458 },
    { name: 'closed', address: '127.0.0.1', port: 40002, uid: 0, inode: 0 },
  ];
  for (const c of cases) assert.deepEqual(entry(c.address, c.port), { uid: c.uid, inode: c.inode }, c.name);
  // How a server listening on :: names a peer on 127.0.0.1.
  assert.equal(addressKey('::ffff:127.0.0.1'), addressKey('127.0.0.1'));
});

test('a kernel without IPv6 has no tcp6 table, and its IPv4 sockets still count; with no table at all nobody can be told', async () => {
  const cases = [
    { files: ['/proc/net/tcp', '/nonexistent/tcp6'], tables: 1 },
    { files: ['/nonexistent/tcp', '/nonexistent/tcp6'], error: 'ENOENT' },
  ];
  for (const c of cases) {
    const read = readEachTable(c.files);
    if (c.error) await assert.rejects(read, { code: c.error });
    else assert.equal((await read).length, c.tables);
  }
});

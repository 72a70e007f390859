'use strict';
// wetty 3.2, a web terminal written for node-pty, with kova-pty in
// node-pty's place through npm's overrides (package.json here), run as its
// users run it and driven as its page drives it: a socket.io client that
// reads, types and goes away. Its sessions go through a stand-in for ssh
// that runs the command here, so that the test runs as any user.
// wetty and its dependencies come from the npm registry (npm ci here).
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const TIMEOUT_MS = 10000;
const main = path.join(__dirname, 'node_modules', 'wetty', 'build', 'main.js');
const installed = fs.existsSync(main);
const skip = Number(process.versions.node.split('.')[0]) < 20 ? 'wetty 3.2 needs Node 20 or later'
  : !installed && process.env.CI !== 'true' && 'wetty is not installed in test/wetty';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function eventually(predicate, what, ms = TIMEOUT_MS) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}`);
    await sleep(20);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// wetty serving `command`, started in `cwd`; stopped at the test's end.
async function wetty(t, scratch, command, cwd = scratch) {
  const bin = path.join(scratch, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'ssh'), '#!/bin/sh\n# Runs the command, the last argument, here.\nfor last; do :; done\nexec /bin/sh -c "$last"\n', { mode: 0o755 });
  const port = await freePort();
  const server = childProcess.spawn(process.execPath, [main, '--host', '127.0.0.1', '--port', String(port),
    '--force-ssh', '--ssh-user', 'kova', '--command', command], {
    cwd, env: { ...process.env, PATH: `${bin}:${process.env.PATH}` }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => server.kill('SIGKILL'));
  let log = '';
  server.stdout.on('data', (data) => { log += data; });
  await eventually(() => log.includes('Server started'), `wetty started (its log: ${log})`);
  return { port, pid: server.pid };
}

// wetty sends output a few milliseconds after it comes (tinybuffer), so
// the last of it may follow the end of the session by that much.
const FLUSH_MS = 100;

// A page's connection: what it was sent, and when the session ended.
function connect(t, port) {
  // eslint-disable-next-line global-require
  const { io } = require(path.join(__dirname, 'node_modules', 'socket.io-client'));
  const page = { output: '', late: '', loggedOut: null };
  page.socket = io(`http://127.0.0.1:${port}`, { transports: ['websocket'], reconnection: false });
  page.socket.on('logout', () => { page.loggedOut = Date.now(); });
  page.socket.on('data', (data) => {
    page.output += data;
    if (page.loggedOut !== null && Date.now() - page.loggedOut > FLUSH_MS) page.late += data;
  });
  t.after(() => page.socket.close());
  return page;
}

// Descriptors the server holds, and the processes it has started that
// run, but for the spare launcher kova-pty keeps (a kova of the server's
// with no child of its own, waiting for a launch).
const descriptors = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;
function descendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'latin1');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] !== 'Z') parents.set(Number(entry), { parent: Number(fields[1]), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // Ended meanwhile.
    }
  }
  const hasChild = new Set([...parents.values()].map((p) => p.parent));
  const found = [];
  for (const [child, { parent, name }] of parents) {
    if (parent === pid && name === 'kova' && !hasChild.has(child)) continue;
    for (let p = parent; p !== undefined && p > 1; p = parents.get(p)?.parent) {
      if (p === pid) {
        found.push(child);
        break;
      }
    }
  }
  return found;
}

test('wetty on kova-pty in place of node-pty', { timeout: TIMEOUT_MS * 8, skip }, async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-wetty-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

  await t.test('a session: output, typing and its end', async (t2) => {
    const { port } = await wetty(t2, scratch, 'stty -echo; echo ready; read line; echo "got $line"; exit 3');
    const page = connect(t2, port);
    await eventually(() => page.output.includes('ready'), `the prompt (seen: ${JSON.stringify(page.output)})`);
    page.socket.emit('input', 'h\u00e9llo\r');
    await eventually(() => page.loggedOut, 'the session ended');
    await sleep(FLUSH_MS);
    assert.equal(page.output, 'ready\r\ngot h\u00e9llo\r\n');
  });

  await t.test('its folder gone: the page shows the error and the session ends', async (t2) => {
    const gone = fs.mkdtempSync(path.join(scratch, 'gone-'));
    const { port } = await wetty(t2, scratch, 'echo never', gone);
    fs.rmdirSync(gone);
    const page = connect(t2, port);
    await eventually(() => page.loggedOut, `the session ended (seen: ${JSON.stringify(page.output)})`);
    await sleep(FLUSH_MS);
    assert.equal(page.output, `chdir ${gone} ENOENT\r\n`);
  });

  await t.test('paused while the page falls behind, then the page gone: the terminal ends and is let go of', async (t2) => {
    // A first session that ends on its own, so that what the server keeps
    // from its first (the spare launcher among it) is counted before.
    const second = path.join(scratch, 'second');
    const { port, pid } = await wetty(t2, scratch, `if [ -e ${second} ]; then exec yes; else echo first; fi`);
    const first = connect(t2, port);
    await eventually(() => first.loggedOut, 'the first session ended');
    first.socket.close();
    fs.writeFileSync(second, '');
    await sleep(FLUSH_MS);
    const fds = descriptors(pid);
    const page = connect(t2, port);
    // The page never says it has shown anything: past 2 MB wetty pauses.
    await eventually(() => page.output.length > 2097152, 'wetty paused the terminal');
    page.socket.close();
    await eventually(() => descriptors(pid) === fds, `the terminal's descriptors let go of (${descriptors(pid)}, ${fds} before)`);
    await eventually(() => descendants(pid).length === 0, 'no program of the session left');
  });

  await t.test("a job the program leaves writes to the page no more once the session has ended", async (t2) => {
    const { port } = await wetty(t2, scratch, 'trap "" HUP; (while echo job; do sleep 0.05; done) & sleep 0.3; exit 0');
    const page = connect(t2, port);
    await eventually(() => page.loggedOut, 'the session ended');
    assert.match(page.output, /job/);
    await sleep(FLUSH_MS + 500);
    assert.equal(page.late, '');
  });
});

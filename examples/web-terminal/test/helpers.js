// Starts the web terminal as its users do, from its command line, and finds
// the browser; shared by the tests and the load script.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

const SERVER = path.join(__dirname, '..', 'server.js');

/// The WebSocket subprotocols that present `secret`, as the page offers them.
function protocols(secret) {
  return ['kova-web-terminal', `secret.${secret}`];
}

const tokenOf = (url) => new URLSearchParams(new URL(url).hash.slice(1)).get('token');

/// Runs server.js with `args` and resolves once it prints its URL. Each
/// printed URL opens one page: `urls()` holds all printed so far.
function startServer(args, { env = {}, timeoutMs = 10000, script = SERVER } = {}) {
  const launcher = process.env.KOVA_LAUNCHER;
  const argv = [script, '--port', '0', ...(launcher ? ['--kova', launcher] : []), ...args];
  const child = spawn(process.execPath, argv, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // The server must not outlive a test or a script that fails half-way.
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    process.off('exit', killOnExit);
    resolve({ code, signal });
  }));
  const stop = async () => {
    // SIGTERM hangs every session up; the server ends once they have ended.
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
    const status = await exited;
    clearTimeout(kill);
    return status;
  };
  let stdout = '';
  let stderr = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`server printed no URL in ${timeoutMs} ms; stderr:\n${stderr}`));
    }, timeoutMs);
    // The URL on standard output; the address it listens on, on standard error.
    const ready = () => {
      const line = stdout.match(/^(\S+)\n/);
      const address = stderr.match(/listening on (\S+):(\d+),/);
      if (!line || !address || !/ command line: \S+\n/.test(stderr)) return;
      clearTimeout(timer);
      const url = new URL(line[1]);
      const urls = () => stdout.split('\n').filter(Boolean);
      resolve({
        child,
        printed: line[1],
        url: url.href,
        origin: url.origin,
        // As a URL names it: [::1] for ::1.
        host: address[1],
        port: Number(address[2]),
        token: tokenOf(url),
        urls,
        latestToken: () => tokenOf(urls().at(-1)),
        forwardingFile: stderr.match(/ puts no secret on a command line: (\S+)\n/)?.[1],
        stdout: () => stdout,
        stderr: () => stderr,
        stop,
      });
    };
    child.stdout.on('data', (d) => { stdout += d; ready(); });
    child.stderr.on('data', (d) => { stderr += d; ready(); });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`server ended (${code ?? signal}) before printing its URL; stderr:\n${stderr}`));
    });
  });
}

/// Uses the newest printed URL as a page does and resolves with the secret
/// the server gives that page, for as many sessions as it likes.
function pageSecret(server, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${server.host}:${server.port}/terminal`, protocols(server.latestToken()));
    const timer = setTimeout(() => { ws.terminate(); reject(new Error(`no secret in ${timeoutMs} ms`)); }, timeoutMs);
    ws.once('message', (data) => {
      clearTimeout(timer);
      ws.close();
      const msg = JSON.parse(data);
      if (msg.type === 'secret') resolve(msg.secret);
      else reject(new Error(`the first message is not the page's secret: ${data}`));
    });
    ws.once('error', (err) => { clearTimeout(timer); reject(err); });
  });
}

/// A TCP relay on 127.0.0.1, to the port set as `target`, as a network
/// between the browser and the server: hold(ms) makes connections made in the next `ms` wait that
/// long before they reach the server; drop(ms) resets every connection and
/// resets new ones for `ms`, as a network that goes away and comes back.
async function startRelay() {
  const pairs = new Set();
  let holdUntil = 0;
  let downUntil = 0;
  const relay = net.createServer((client) => {
    if (Date.now() < downUntil) {
      client.resetAndDestroy();
      return;
    }
    client.on('error', () => {});
    const join = () => {
      if (client.destroyed) return;
      const upstream = net.connect(result.target, '127.0.0.1');
      const pair = { client, upstream };
      pairs.add(pair);
      const end = () => {
        pairs.delete(pair);
        client.destroy();
        upstream.destroy();
      };
      for (const socket of [client, upstream]) {
        socket.on('error', end);
        socket.on('close', end);
      }
      client.pipe(upstream);
      upstream.pipe(client);
    };
    const wait = holdUntil - Date.now();
    if (wait > 0) setTimeout(join, wait);
    else join();
  });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  const result = {
    target: null,
    origin: `http://127.0.0.1:${relay.address().port}`,
    hold(ms) { holdUntil = Date.now() + ms; },
    drop(ms) {
      downUntil = Date.now() + ms;
      for (const { client, upstream } of pairs) {
        client.resetAndDestroy();
        upstream.resetAndDestroy();
      }
    },
    close() {
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
      relay.close();
    },
  };
  return result;
}

// Another account than this one, for what it may not do: nobody's, unless
// this is nobody.
const OTHER_UID = process.getuid() === 65534 ? 65533 : 65534;
// Switching to it takes root (CAP_SETUID); CI runs as root and must not skip.
const otherAccountSkip = process.getuid() !== 0 && process.env.CI !== 'true' &&
  'running a process as another account needs root';

/// Runs `source` (a script that needs no module outside Node) with node as
/// OTHER_UID, from a directory that account can read; `env` is added to the
/// environment (which no other account can read, unlike the command line).
function runAsOtherAccount(source, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-terminal-other-'));
  fs.chmodSync(dir, 0o755);
  const script = path.join(dir, 'other.js');
  fs.writeFileSync(script, source, { mode: 0o644 });
  const child = spawn('setpriv', [`--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, '--clear-groups', '--',
    process.execPath, script], { cwd: dir, env: { PATH: process.env.PATH, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const done = new Promise((resolve) => child.once('close', (code, signal) => {
    process.off('exit', killOnExit);
    fs.rmSync(dir, { recursive: true, force: true });
    resolve({ code, signal, stdout, stderr });
  }));
  return { child, done };
}

/// A page's socket, as the page opens it: with its secret and, to have a
/// session back, the session's secret and how much of its output it has
/// (`from`). It gathers what the server sends: `ready`, the output (as
/// latin1 text, in bytes, and each message's size), the exit and how the
/// socket closed.
function openPage(server, { secret, session, from, cols = 80, rows = 24 } = {}) {
  const query = `?cols=${cols}&rows=${rows}${from === undefined ? '' : `&from=${from}`}`;
  const ws = new WebSocket(`ws://${server.host}:${server.port}/terminal${query}`,
    [...protocols(secret), ...(session ? [`session.${session}`] : [])]);
  const page = { ws, ready: null, secret: null, exit: null, closed: null, output: '', bytes: 0, sizes: [] };
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      page.output += data.toString('latin1');
      page.bytes += data.length;
      page.sizes.push(data.length);
      return;
    }
    const msg = JSON.parse(data);
    if (msg.type === 'ready') page.ready = msg;
    else if (msg.type === 'secret') page.secret = msg.secret;
    else if (msg.type === 'exit') page.exit = msg;
  });
  ws.on('close', (code, reason) => { page.closed = { code, reason: reason.toString() }; });
  ws.on('error', () => {});
  page.type = (data) => ws.send(JSON.stringify({ type: 'input', data }));
  /// Resolves once the session is ready or the socket has closed.
  page.settled = async (timeoutMs = 10000) => {
    if (!await eventually(() => page.ready || page.closed, timeoutMs)) throw new Error(`no answer in ${timeoutMs} ms`);
    return page;
  };
  /// Resolves once the output matches `pattern`; rejects after `timeoutMs`.
  page.waitFor = async (pattern, timeoutMs = 10000) => {
    if (!await eventually(() => pattern.test(page.output), timeoutMs)) {
      throw new Error(`no ${pattern} in the output: ${JSON.stringify(page.output.slice(-2000))}`);
    }
  };
  page.close = () => new Promise((resolve) => {
    if (page.closed) resolve();
    ws.once('close', () => resolve());
    ws.close();
  });
  return page;
}

/// The first of `names` along PATH, or null.
function findProgram(...names) {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of names) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* next */ }
    }
  }
  return null;
}

/// Debian's chromium: $CHROMIUM, else chromium along PATH.
function findChromium() {
  return process.env.CHROMIUM || findProgram('chromium', 'chromium-browser');
}

/// Resolves true once `check()` is true, false when `timeoutMs` passes first.
async function eventually(check, timeoutMs = 5000, stepMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

/// True while `pid` names a process that has not been reaped.
function processExists(pid) {
  return fs.existsSync(`/proc/${pid}`);
}

/// The parent of process `pid`.
function parentPid(pid) {
  // After the name, which may hold ') ': state, then the parent.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

/// The pids of `pid`'s children, from every thread's list.
function childPids(pid) {
  const pids = [];
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let text = '';
    try { text = fs.readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim(); } catch { /* thread gone */ }
    if (text) pids.push(...text.split(/\s+/).map(Number));
  }
  return pids;
}

/// The descriptors `pid` holds open, as "number -> target" lines.
function openDescriptors(pid) {
  const dir = `/proc/${pid}/fd`;
  const out = [];
  for (const fd of fs.readdirSync(dir)) {
    try { out.push(`${fd} -> ${fs.readlinkSync(path.join(dir, fd))}`); } catch { /* closed meanwhile */ }
  }
  return out.sort();
}

/// The spare launchers among `pid`'s children: kova-pty keeps one started
/// ahead of the next session, a `kova` process with no child of its own,
/// waiting in the root directory for its request on its standard input, a
/// socket. (A session's launcher has its program as its child; a launcher
/// in the middle of a cold launch is in the server's directory.)
function spareLaunchers(pid) {
  return childPids(pid).filter((child) => {
    try {
      return fs.readFileSync(`/proc/${child}/comm`, 'latin1') === 'kova\n' &&
        childPids(child).length === 0 &&
        fs.readlinkSync(`/proc/${child}/cwd`) === '/' &&
        fs.readlinkSync(`/proc/${child}/fd/0`).startsWith('socket:');
    } catch {
      return false; // gone meanwhile
    }
  });
}

/// Of `pid`'s descriptors ("number -> target" lines, as openDescriptors()
/// gives them), those that are its ends of `spare`'s: the spare's pidfd,
/// the pipes of its standard output and error, and the sockets whose other
/// ends are its standard input and its handoff socket (paired through the
/// kernel's socket table, as ss prints it).
function spareDescriptors(pid, spare) {
  const own = new Map();
  for (const fd of fs.readdirSync(`/proc/${spare}/fd`)) {
    try { own.set(Number(fd), fs.readlinkSync(`/proc/${spare}/fd/${fd}`)); } catch { /* closed meanwhile */ }
  }
  const pipes = [1, 2].map((fd) => own.get(fd)).filter((target) => target?.startsWith('pipe:'));
  const spareSockets = new Set([...own.values()].filter((target) => target.startsWith('socket:'))
    .map((target) => target.slice('socket:['.length, -1)));
  // Each unix socket as "inode peer-inode": the last two columns' ports.
  const peers = new Set();
  for (const line of execFileSync('ss', ['-x', '-a', '-H'], { encoding: 'latin1' }).split('\n')) {
    const columns = line.trim().split(/\s+/);
    if (columns.length < 4) continue;
    const [inode, peer] = [columns.at(-3), columns.at(-1)];
    if (spareSockets.has(peer)) peers.add(`socket:[${inode}]`);
  }
  return openDescriptors(pid).filter((line) => {
    const [fd, target] = line.split(' -> ');
    if (pipes.includes(target) || peers.has(target)) return true;
    if (target !== 'anon_inode:[pidfd]') return false;
    try {
      return new RegExp(`^Pid:\\s+${spare}$`, 'm').test(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'latin1'));
    } catch {
      return false;
    }
  });
}

module.exports = { startServer, startRelay, openPage, OTHER_UID, otherAccountSkip, runAsOtherAccount, protocols, pageSecret, findProgram, findChromium, eventually, processExists, parentPid, childPids, openDescriptors, spareLaunchers, spareDescriptors };

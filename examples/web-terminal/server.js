#!/usr/bin/env node
// A terminal in a browser page: each page gets a terminal of its own,
// started through kova, running the user's shell or the program named on
// the command line; the session outlives its page for a while, for the page
// to come back (a reload, a connection lost) and get it back.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { WebSocketServer } = require('ws');
const pty = require('kova-pty');
const { peerLookup } = require('./lib/peers');
const { rateLimitedLog, guessThrottle } = require('./lib/refusals');
const { createForwardingFile } = require('./lib/forwarding-file');
const { ReplayBuffer } = require('./lib/replay');

const NAME = 'kova-web-terminal';
const USAGE = `usage: ${NAME} [--kova PATH] [--cwd DIR] [--host ADDR] [--port N]
                         [--max-sessions N] [--max-message BYTES] [--origin URL]...
                         [--allow-uid UID]... [--keep-session SECONDS] [--replay BYTES]
                         [--] [PROGRAM [ARG...]]`;

const DEFAULTS = {
  host: '127.0.0.1',
  port: 8022,
  maxSessions: 10,
  maxMessage: 64 * 1024,
  keepSession: 30,
  replayBytes: 256 * 1024,
};
const MAX_COLS = 1000;
const MAX_ROWS = 1000;
const BAD_SIZE = `bad terminal size: cols 1 to ${MAX_COLS}, rows 1 to ${MAX_ROWS}`;
// Output the page has not drawn, or the WebSocket has not yet sent: pause
// the program above HIGH, resume below LOW, so that a program writing
// without end cannot fill the memory, whatever the page acknowledges.
const OUTPUT_HIGH = 1024 * 1024;
const OUTPUT_LOW = 256 * 1024;
// What is still in the terminal's session this long after the hang-up is killed.
const HANGUP_GRACE_MS = 3000;
const INPUT_HELD_PING_MS = 1000;
// The page offers this subprotocol, 'secret.' followed by its secret and,
// to have its session back, 'session.' followed by the session's.
const PROTOCOL = 'kova-web-terminal';
const SECRET_PREFIX = 'secret.';
const SESSION_PREFIX = 'session.';
// How long a page that has a session may take to answer a ping before
// another page that comes with the session's secret gets it.
const PROBE_MS = 3000;
// The launcher's labels for the calls that open a terminal.
const TERMINAL_CALLS = new Set(['posix_openpt', 'grantpt', 'unlockpt', 'ptsname']);
// A launch that fails for want of descriptors, in the server or in the system.
const DESCRIPTOR_SHORTAGE = {
  EMFILE: 'the server has no file descriptor left',
  ENFILE: 'the system has no file descriptor left',
};
// Where a connection's peer is kept, once looked up.
const PEER = Symbol('peer');
const LOOPBACK_NAMES = ['127.0.0.1', 'localhost', '[::1]'];

// Every file the page needs, by URL path; nothing else is served.
const STATIC_FILES = {
  '/': ['public/index.html', 'text/html; charset=utf-8'],
  '/app.js': ['public/app.js', 'text/javascript; charset=utf-8'],
  '/style.css': ['public/style.css', 'text/css; charset=utf-8'],
  '/favicon.svg': ['public/favicon.svg', 'image/svg+xml'],
  '/vendor/xterm.js': [require.resolve('@xterm/xterm/lib/xterm.js'), 'text/javascript; charset=utf-8'],
  '/vendor/xterm.css': [require.resolve('@xterm/xterm/css/xterm.css'), 'text/css; charset=utf-8'],
  '/vendor/addon-fit.js': [require.resolve('@xterm/addon-fit/lib/addon-fit.js'), 'text/javascript; charset=utf-8'],
  '/vendor/addon-unicode11.js': [require.resolve('@xterm/addon-unicode11/lib/addon-unicode11.js'), 'text/javascript; charset=utf-8'],
  '/vendor/addon-web-links.js': [require.resolve('@xterm/addon-web-links/lib/addon-web-links.js'), 'text/javascript; charset=utf-8'],
};

const SECURITY_HEADERS = {
  'Content-Security-Policy':
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
    "connect-src 'self'; img-src 'self' data:; font-src 'self'; base-uri 'none'; " +
    "form-action 'none'; frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

class UsageError extends Error {}

/// Reads the command line into the server's options; throws UsageError.
function parseArgs(argv) {
  const opts = { ...DEFAULTS, kova: undefined, cwd: undefined, origins: [], allowUids: [], program: [] };
  const takesValue = {
    '--kova': (v) => { opts.kova = v; },
    '--cwd': (v) => { opts.cwd = v; },
    '--host': (v) => { opts.host = v; },
    '--port': (v) => { opts.port = parseCount(v, '--port', 0, 65535); },
    '--max-sessions': (v) => { opts.maxSessions = parseCount(v, '--max-sessions', 1, 10000); },
    '--max-message': (v) => { opts.maxMessage = parseCount(v, '--max-message', 1024, 16 * 1024 * 1024); },
    '--origin': (v) => { opts.origins.push(parseOrigin(v)); },
    '--allow-uid': (v) => { opts.allowUids.push(parseCount(v, '--allow-uid', 0, 4294967294)); },
    '--keep-session': (v) => { opts.keepSession = parseCount(v, '--keep-session', 0, 86400); },
    '--replay': (v) => { opts.replayBytes = parseCount(v, '--replay', 1024, 64 * 1024 * 1024); },
  };
  let i = 0;
  for (; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') { i++; break; }
    if (arg === '-h' || arg === '--help') throw new UsageError('');
    if (!arg.startsWith('-')) break;
    const eq = arg.indexOf('=');
    const name = eq > 0 ? arg.slice(0, eq) : arg;
    const set = takesValue[name];
    if (!set) throw new UsageError(`unknown option ${name}`);
    let value;
    if (eq > 0) value = arg.slice(eq + 1);
    else if (i + 1 < argv.length) value = argv[++i];
    else throw new UsageError(`${name} needs a value`);
    set(value);
  }
  opts.program = argv.slice(i);
  return opts;
}

function parseCount(text, option, min, max) {
  if (!/^[0-9]+$/.test(text) || Number(text) < min || Number(text) > max) {
    throw new UsageError(`${option} takes a whole number from ${min} to ${max}, not '${text}'`);
  }
  return Number(text);
}

function parseOrigin(text) {
  let url;
  try { url = new URL(text); } catch { url = null; }
  if (!url || !/^https?:$/.test(url.protocol) || url.origin !== text.replace(/\/$/, '')) {
    throw new UsageError(`--origin takes a scheme, host and port such as https://term.example:8443, not '${text}'`);
  }
  return url.origin;
}

/// The program each session runs: the one given, else the user's login shell.
function defaultProgram() {
  let shell = process.env.SHELL;
  if (!shell) {
    try { shell = os.userInfo().shell; } catch { shell = null; }
  }
  return [shell || '/bin/sh'];
}

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127\./.test(host);
}

/// Compares two secrets in time that does not depend on where they differ.
function sameSecret(given, expected) {
  if (typeof given !== 'string') return false;
  const a = crypto.createHash('sha256').update(given).digest();
  const b = crypto.createHash('sha256').update(expected).digest();
  return crypto.timingSafeEqual(a, b);
}

const newSecret = () => crypto.randomBytes(24).toString('base64url');

/// The secret a WebSocket handshake presents as its subprotocol `prefix...`.
function presentedSecret(req, prefix) {
  const offered = String(req.headers['sec-websocket-protocol'] || '').split(',').map((p) => p.trim());
  const secret = offered.find((p) => p.startsWith(prefix));
  return secret === undefined ? undefined : secret.slice(prefix.length);
}

/// For each of `sids`, sessions whose leaders have ended, the pids of the
/// live processes still in it, in one walk of /proc. None when the sid's
/// own number leads a session again: with nothing left in the old session,
/// the kernel may have given the number to a new process.
function sessionMembers(sids) {
  const members = new Map([...sids].map((sid) => [sid, []]));
  const reused = new Set();
  let names = [];
  try { names = fs.readdirSync('/proc'); } catch { /* no /proc: nothing found, nothing killed */ }
  for (const name of names) {
    if (!/^[0-9]/.test(name)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1'); } catch { continue; }
    // state, ppid, pgrp, session: after the name, which may hold ') '.
    const [state, , , session] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const sid = Number(session);
    if (!members.has(sid) || state === 'Z') continue;
    if (Number(name) === sid) reused.add(sid);
    else members.get(sid).push(Number(name));
  }
  for (const sid of reused) members.set(sid, []);
  return members;
}

/// The reason a page is shown for a launch that failed: the program's
/// fault only when it is the program's (not found, not executable).
function launchFailure(program, err) {
  if (TERMINAL_CALLS.has(err.syscall)) {
    const why = ['ENOSPC', 'EAGAIN'].includes(err.code) ? 'the system has no pseudo-terminal left' : 'cannot open a terminal';
    return `${why} (${err.syscall} ${err.code})`;
  }
  const shortage = DESCRIPTOR_SHORTAGE[err.code];
  if (shortage) return `${shortage} (${err.syscall} ${err.code})`;
  return `cannot start ${program}: ${err.message}`.slice(0, 120);
}

/// Starts the web terminal's HTTP and WebSocket server; resolves once it listens.
async function createServer(options) {
  const opts = { ...DEFAULTS, origins: [], program: [], ...options };
  const program = opts.program.length ? opts.program : defaultProgram();
  const cwd = path.resolve(opts.cwd || process.cwd());
  if (!fs.statSync(cwd, { throwIfNoEntry: false })?.isDirectory()) {
    throw new UsageError(`--cwd: not a directory: ${cwd}`);
  }
  if (['0.0.0.0', '::', ''].includes(opts.host) && opts.origins.length === 0) {
    throw new UsageError(`--host ${opts.host || "''"} answers on every address: ` +
      'give the URL that browsers use with --origin');
  }
  // The printed URL's token opens one page, which gets a secret of its own;
  // the next URL is printed then.
  let token = newSecret();
  const pageSecrets = [];
  const log = opts.log || ((line) => process.stderr.write(`${NAME}: ${line}\n`));
  // A flood of refused clients writes a few lines a second, not one each.
  const logRefusal = rateLimitedLog(log);
  const throttle = guessThrottle();
  // Connections from this host are admitted for these accounts alone.
  const admittedUids = new Set([process.geteuid(), ...(opts.allowUids || [])]);
  const peerOf = peerLookup(opts.readSocketTables);
  // Made once the server listens.
  let forwarding = null;
  const printUrl = (url) => {
    forwarding?.write(url);
    (opts.printUrl || (() => {}))(url);
  };
  const sessions = new Set();
  // Sessions whose programs have ended, waiting for the walk that ends them.
  const toSweep = new Set();
  let nextId = 1;
  // Set by close(): called once the last session has ended.
  let closing = null;
  let baseUrl = null;
  let allowedHosts = new Set();
  let allowedOrigins = new Set();

  const httpServer = http.createServer((req, res) => handleHttp(req, res));
  // Who is at the other end, looked up once a connection, while its first
  // request arrives.
  httpServer.on('connection', (socket) => { socket[PEER] = peerOf(socket); });
  // A request Node cannot parse (headers over its limit, not HTTP): Node's
  // own answer would lack the security headers.
  httpServer.on('clientError', (err, socket) => {
    if (!socket.writable || err.code === 'ECONNRESET') {
      socket.destroy();
      return;
    }
    const status = { HPE_HEADER_OVERFLOW: 431, ERR_HTTP_REQUEST_TIMEOUT: 408 }[err.code] || 400;
    socket.end(rawResponse(status, `${http.STATUS_CODES[status].toLowerCase()}\n`));
  });
  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: opts.maxMessage,
    handleProtocols: (offered) => (offered.has(PROTOCOL) ? PROTOCOL : false),
  });
  httpServer.on('upgrade', (req, socket, head) => handleUpgrade(req, socket, head));

  // Who may open a terminal: the printed URL's token, which this uses up, or
  // the secret of a page that has used one.
  function admits(secret, from) {
    if (sameSecret(secret, token)) {
      token = newSecret();
      log(`the printed URL has been used, by ${from}: the next one is on standard output`);
      printUrl(`${baseUrl}/#token=${token}`);
      return { how: 'token', owner: null };
    }
    let owner = null;
    // Every one compared, whichever matches.
    for (const page of pageSecrets) if (sameSecret(secret, page.secret)) owner = page;
    return owner ? { how: 'page', owner } : null;
  }

  // A peer on this host whose socket is another account's is refused
  // before all else, whatever it presents; then a Host header the server does
  // not answer to, a page that made its own name point at this address (DNS
  // rebinding).
  function refusal(req, peer) {
    if (peer.error) return [503, `cannot tell which account is connecting (${peer.error.code || peer.error.message})`];
    if (peer.local && peer.uid === null) return [403, 'a connection that no process holds'];
    if (peer.local && !admittedUids.has(peer.uid)) return [403, `uid ${peer.uid} is not admitted`];
    if (!allowedHosts.has(String(req.headers.host).toLowerCase())) return [421, 'unknown host'];
    return null;
  }

  // The peer in the log: its address and port, and its uid when on this host.
  function describePeer(socket, peer) {
    const where = `${socket.remoteAddress} port ${socket.remotePort}`;
    return peer.local && peer.uid !== null ? `${where}, uid ${peer.uid}` : where;
  }

  // Wrong secrets are counted by account on this host, by address beyond it.
  const guesser = (socket, peer) => (peer.local ? `uid ${peer.uid}` : `address ${socket.remoteAddress}`);

  function webSocketRefusal(req) {
    const origin = req.headers.origin;
    // A browser always sends Origin; a program that sends none holds the secret.
    if (origin !== undefined && !allowedOrigins.has(origin)) return [403, 'origin not allowed'];
    return null;
  }

  async function handleHttp(req, res) {
    const peer = await req.socket[PEER];
    const url = requestUrl(req);
    const refused = url ? refusal(req, peer) : [400, 'bad request'];
    const answer = (status, text, headers = {}) => {
      res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', ...headers, ...SECURITY_HEADERS });
      res.end(text);
    };
    if (refused) {
      logRefusal(`refused ${req.method} ${url ? url.pathname : '(bad URL)'} from ${describePeer(req.socket, peer)}: ${refused[1]}`);
      answer(refused[0], `${refused[1]}${refused[0] === 421 ? `: open the URL that ${NAME} printed` : ''}\n`);
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      answer(405, 'method not allowed\n', { Allow: 'GET, HEAD' });
      return;
    }
    // The page and its scripts hold no secret: served to anyone who names this host.
    const file = STATIC_FILES[url.pathname];
    if (!file) {
      answer(404, 'not found\n');
      return;
    }
    const [filePath, type] = file;
    fs.readFile(path.resolve(__dirname, filePath), (err, body) => {
      if (err) {
        log(`cannot read ${filePath}: ${err.message}`);
        answer(500, 'cannot read the page\n');
        return;
      }
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, ...SECURITY_HEADERS });
      res.end(req.method === 'HEAD' ? undefined : body);
    });
  }

  async function handleUpgrade(req, socket, head) {
    // A peer that goes away mid-handshake must not end the server.
    socket.on('error', () => {});
    const peer = await socket[PEER];
    const url = requestUrl(req);
    let refused = url ? refusal(req, peer) : [400, 'bad request'];
    if (!refused && url.pathname !== '/terminal') refused = [404, 'not found'];
    if (!refused) refused = webSocketRefusal(req);
    if (!refused && !throttle.allows(guesser(socket, peer))) refused = [429, 'too many wrong secrets: try again in a moment'];
    // Checked last: the token is used up only by a request that gets a terminal.
    const admitted = refused ? null : admits(presentedSecret(req, SECRET_PREFIX), describePeer(socket, peer));
    if (!refused && !admitted) {
      throttle.failed(guesser(socket, peer));
      refused = [403, 'missing or wrong secret'];
    }
    if (refused) {
      logRefusal(`refused WebSocket from ${describePeer(socket, peer)}: ${refused[1]}`);
      socket.end(rawResponse(refused[0], `${refused[1]}\n`));
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      // Until the session is attached, which logs them: a bad frame must not end the server.
      ws.on('error', () => {});
      if (admitted.how === 'token') {
        const secret = newSecret();
        pageSecrets.push({ secret });
        send(ws, { type: 'secret', secret });
        // The page that used the token has its own secret now: its sessions are its own.
        admitted.owner = pageSecrets.at(-1);
      }
      const size = requestedSize(url);
      if (!size) {
        ws.close(1008, BAD_SIZE);
        return;
      }
      const sessionSecret = admitted.how === 'page' ? presentedSecret(req, SESSION_PREFIX) : undefined;
      const who = describePeer(socket, peer);
      if (sessionSecret === undefined) startSession(ws, admitted.owner, size);
      else reattach(ws, admitted.owner, sessionSecret, size, Number(url.searchParams.get('from') ?? NaN), who);
    });
  }

  // The session of `owner`'s whose secret this is, live; each one compared.
  function sessionOf(owner, secret) {
    let found = null;
    for (const session of sessions) {
      if (session.owner === owner && sameSecret(secret, session.secret) && !session.ended && !session.hungUp) found = session;
    }
    return found;
  }

  // A page that comes back (a reload, a connection lost and made again) with
  // its session's secret gets the session back, with what it missed.
  async function reattach(ws, owner, secret, size, from, who) {
    let session = sessionOf(owner, secret);
    const current = session?.attachment;
    if (current && current.ws.readyState === current.ws.OPEN) {
      // Another page has it, or a connection that has died unseen: a live
      // page answers a ping. One whose input waits for the program is not
      // read, its pong and its close neither: the page with the secrets gets it.
      const live = current.releaseInput === null && await answersPing(current.ws, PROBE_MS);
      if (ws.readyState !== ws.OPEN) return;
      session = sessionOf(owner, secret);
      if (live && session?.attachment === current) {
        logRefusal(`session ${session.id}: not given to ${who}: its page is still there`);
        ws.close(4001, 'this session is open in another page');
        return;
      }
    }
    if (!session) {
      logRefusal(`a page came back from ${who} for a session that has ended`);
      ws.close(4000, "this page's session has ended");
      return;
    }
    const replaced = session.attachment;
    if (replaced) {
      detach(session, replaced, { replaced: true });
      replaced.ws.close(4002, 'this session has been opened in another page');
      setTimeout(() => replaced.ws.terminate(), 1000).unref();
    }
    log(`session ${session.id}: its page came back, from ${who}, ${size.cols}x${size.rows}`);
    attach(session, ws, { reattached: true, from });
    const { term } = session;
    if (term.cols !== size.cols || term.rows !== size.rows) term.resize(size.cols, size.rows);
  }

  // Resolves whether `ws` answers a ping within `ms`.
  function answersPing(ws, ms) {
    return new Promise((resolve) => {
      const done = (live) => {
        clearTimeout(timer);
        ws.off('pong', onPong);
        ws.off('close', onClose);
        resolve(live);
      };
      const onPong = () => done(true);
      const onClose = () => done(false);
      const timer = setTimeout(() => done(false), ms);
      ws.on('pong', onPong);
      ws.on('close', onClose);
      ws.ping();
    });
  }

  async function startSession(ws, owner, { cols, rows }) {
    // A session counts until its program has ended, not only until its page has gone.
    if (sessions.size >= opts.maxSessions) {
      log(`refused a session: ${sessions.size} open, the limit is ${opts.maxSessions}`);
      ws.close(1013, `too many sessions: ${opts.maxSessions} are open, the limit`);
      return;
    }
    // Counted from here, while it starts: the limit holds for launches in flight.
    const session = {
      id: nextId++, owner, secret: newSecret(), term: null, attachment: null,
      ended: false, hungUp: false, graceOver: false, paused: false, killTimer: null, keepTimer: null,
      replay: new ReplayBuffer(opts.replayBytes),
      // Output made while no page is attached.
      unseen: 0,
    };
    sessions.add(session);
    // What the page sends while the program starts waits in the socket.
    ws.pause();
    let term;
    try {
      // On the thread pool: other sessions go on while this one starts.
      term = await pty.launch(program[0], program.slice(1), {
        name: 'xterm-256color', cols, rows, cwd,
        env: { ...process.env, COLORTERM: 'truecolor' },
        // Bytes as the program wrote them: the page decodes UTF-8 itself.
        encoding: null,
        // The page types UTF-8: an erase takes back a whole character.
        modes: { iutf8: true },
        launcher: opts.kova,
      });
    } catch (err) {
      sessions.delete(session);
      session.ended = true;
      log(`session ${session.id}: cannot start ${program[0]}: ${err.message}`);
      // Errors reach the page as a close reason, at most 123 bytes.
      ws.close(1011, launchFailure(program[0], err));
      ws.resume();
      if (sessions.size === 0 && closing) closing();
      return;
    }
    session.term = term;
    log(`session ${session.id}: ${program[0]} started, pid ${term.pid}, ${cols}x${rows}`);

    term.onData((data) => {
      session.replay.push(data);
      const attachment = session.attachment;
      if (!attachment) {
        session.unseen += data.length;
      } else if (attachment.ws.readyState === attachment.ws.OPEN) {
        attachment.sent += data.length;
        // Called once the frame has gone to the network.
        attachment.ws.send(data, () => resumeOutput(session));
      }
      if (!session.paused && outputHeld(session, OUTPUT_HIGH)) {
        session.paused = true;
        term.pause();
      }
    });
    term.onExit(({ exitCode, signal }) => {
      session.ended = true;
      log(`session ${session.id}: ${program[0]} ended, ${signal ? `signal ${signal}` : `exit status ${exitCode}`}`);
      const attachment = session.attachment;
      if (attachment) {
        // The page's answer to the close must be read.
        attachment.releaseInput?.();
        if (attachment.ws.readyState === attachment.ws.OPEN) {
          send(attachment.ws, { type: 'exit', exitCode, signal });
          attachment.ws.close(1000, 'program ended');
        }
      }
      hangUp(session);
      endWhenEmpty(session);
    });

    // A page that went while the program started never learnt the session's secret.
    if (ws.readyState !== ws.OPEN) {
      hangUp(session);
      return;
    }
    attach(session, ws, { reattached: false });
  }

  // Whether the program's output must wait: more than `mark` bytes that the
  // page has not acknowledged as drawn, or that the WebSocket has not sent
  // yet (whatever the page claims); with no page, once the replay holds
  // nothing but what came since it went.
  function outputHeld(session, mark) {
    const attachment = session.attachment;
    if (!attachment) return session.unseen >= opts.replayBytes;
    return attachment.sent - attachment.acked > mark || attachment.ws.bufferedAmount > mark;
  }

  function resumeOutput(session) {
    if (session.paused && !session.ended && !outputHeld(session, OUTPUT_LOW)) {
      session.paused = false;
      session.term.resume();
    }
  }

  // Gives the session to the page on `ws`: first what it has not drawn (all
  // the replay for a page that starts afresh), then the program's output as
  // it comes, and the page's keys to the program.
  function attach(session, ws, { reattached, from }) {
    clearTimeout(session.keepTimer);
    session.unseen = 0;
    const attachment = { ws, sent: 0, acked: 0, releaseInput: null };
    session.attachment = attachment;
    ws.pause();
    ws.on('message', (raw, isBinary) => onMessage(session, attachment, raw, isBinary));
    ws.on('close', () => detach(session, attachment));
    ws.on('error', (err) => { log(`session ${session.id}: ${err.message}`); });
    // The output offset of the next byte sent, and whether the page starts its screen afresh.
    let data = reattached ? session.replay.since(from) : null;
    const fresh = reattached && data === null;
    if (fresh) data = session.replay.whole();
    send(ws, {
      type: 'ready', pid: session.term.pid, maxMessage: opts.maxMessage, session: session.secret,
      keep: opts.keepSession, reattached,
      offset: session.replay.written - (data?.length ?? 0), fresh,
    });
    if (data?.length) {
      attachment.sent += data.length;
      ws.send(data, () => resumeOutput(session));
    }
    resumeOutput(session);
    ws.resume();
  }

  // Its page has gone: the session waits for it (a reload, a connection that
  // comes back) for --keep-session seconds, then hangs up; at once when the
  // server stops, or when the page has been replaced by another.
  function detach(session, attachment, { replaced = false } = {}) {
    if (session.attachment !== attachment) return;
    session.attachment = null;
    attachment.releaseInput?.();
    if (replaced || session.ended || session.hungUp) return;
    if (closing || opts.keepSession === 0) {
      hangUp(session);
      return;
    }
    log(`session ${session.id}: its page has gone; kept ${opts.keepSession} s for it to come back`);
    session.unseen = 0;
    resumeOutput(session);
    session.keepTimer = setTimeout(() => {
      log(`session ${session.id}: no page came back in ${opts.keepSession} s`);
      hangUp(session);
    }, opts.keepSession * 1000);
  }

  function onMessage(session, attachment, raw, isBinary) {
    const { ws } = attachment;
    const fail = (code, reason) => { ws.close(code, reason); ws.resume(); };
    let msg;
    try { msg = isBinary ? null : JSON.parse(raw.toString('utf8')); } catch { msg = null; }
    if (!msg || typeof msg !== 'object') {
      fail(1003, 'bad message: JSON text frames only');
      return;
    }
    // Once hung up (the server stopping), or given to another page, the
    // terminal takes nothing more from this one.
    if (session.ended || session.hungUp || session.attachment !== attachment) return;
    const term = session.term;
    if (msg.type === 'input' && typeof msg.data === 'string') {
      // The program is not reading: read no more from the page until it does.
      if (!term.write(msg.data) && !attachment.releaseInput) holdInput(session, attachment);
    } else if (msg.type === 'resize') {
      if (!validSize(msg.cols, msg.rows)) fail(1008, BAD_SIZE);
      else term.resize(msg.cols, msg.rows);
    } else if (msg.type === 'ack' && Number.isSafeInteger(msg.bytes) && msg.bytes >= 0) {
      attachment.acked = Math.max(attachment.acked, Math.min(msg.bytes, attachment.sent));
      resumeOutput(session);
    } else {
      fail(1008, `bad message: ${String(msg.type).slice(0, 40)}`);
    }
  }

  // Reads nothing more from the page until the terminal takes what it has.
  // A paused socket reads no close: pings find out whether the page has gone.
  function holdInput(session, attachment) {
    const { ws } = attachment;
    ws.pause();
    const pinger = setInterval(() => ws.ping(), INPUT_HELD_PING_MS);
    const release = () => {
      clearInterval(pinger);
      session.term.off('drain', release);
      ws.off('close', release);
      attachment.releaseInput = null;
      ws.resume();
    };
    attachment.releaseInput = release;
    session.term.once('drain', release);
    ws.once('close', release);
  }

  // The page went away or the program ended: close the master, which hangs
  // the terminal up (its session leader gets SIGHUP), and once the grace
  // period is over kill whatever is still in the terminal's session.
  function hangUp(session) {
    if (session.hungUp || !session.term) return;
    session.hungUp = true;
    clearTimeout(session.keepTimer);
    session.term.destroy();
    session.killTimer = setTimeout(() => {
      session.graceOver = true;
      if (!session.ended) session.term.kill('SIGKILL');
      endWhenEmpty(session);
    }, HANGUP_GRACE_MS);
  }

  // A session counts until its program has ended and nothing is left in its
  // terminal's session: at once when the program took it all along, else at
  // the end of the grace period, when what is left is killed. The program
  // leads the session, so the session's id is its pid. Sessions that end
  // together share one walk of /proc.
  function endWhenEmpty(session) {
    if (!session.ended || !sessions.has(session)) return;
    if (toSweep.size === 0) setImmediate(sweep);
    toSweep.add(session);
  }

  function sweep() {
    const batch = [...toSweep];
    toSweep.clear();
    const members = sessionMembers(new Set(batch.map((session) => session.term.pid)));
    for (const session of batch) {
      const left = members.get(session.term.pid);
      if (left.length > 0 && !session.graceOver) continue;
      for (const pid of left) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* ended meanwhile */ }
      }
      if (left.length > 0) log(`session ${session.id}: killed ${left.length} processes left in its terminal's session`);
      clearTimeout(session.killTimer);
      sessions.delete(session);
    }
    if (sessions.size === 0 && closing) closing();
  }

  /// Stops listening, hangs every terminal up and resolves once all have ended.
  function close() {
    forwarding?.remove();
    return new Promise((resolve) => {
      closing = () => { closing = null; resolve(); };
      httpServer.close();
      for (const client of wss.clients) client.close(1001, 'the server has stopped');
      for (const session of sessions) hangUp(session);
      if (sessions.size === 0) closing();
    });
  }

  await new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(opts.port, opts.host, () => { httpServer.off('error', reject); resolve(); });
  });
  const { port } = httpServer.address();
  const hostInUrl = opts.host.includes(':') ? `[${opts.host}]` : opts.host;
  const names = isLoopback(opts.host) ? [hostInUrl, ...LOOPBACK_NAMES] : [hostInUrl];
  // An --origin is how the browser reaches the server (a proxy's address, say).
  // On port 80 a browser names the host alone.
  allowedHosts = new Set([...names.map((h) => `${h}:${port}`), ...(port === 80 ? names : []),
    ...opts.origins.map((o) => new URL(o).host)].map((h) => h.toLowerCase()));
  allowedOrigins = new Set([...names.map((h) => `http://${h}:${port}`), ...opts.origins]);
  baseUrl = opts.origins[0] || `http://${hostInUrl}:${port}`;
  if (opts.forwardingFile !== false) {
    forwarding = createForwardingFile(NAME);
    forwarding.write(`${baseUrl}/#token=${token}`);
  }

  return {
    url: `${baseUrl}/#token=${token}`,
    forwardingFile: forwarding?.path,
    admittedUids: [...admittedUids],
    port,
    address: `${hostInUrl}:${port}`,
    program,
    cwd,
    sessions,
    close,
  };
}

/// The request's URL, or null when it is not one.
function requestUrl(req) {
  try {
    return new URL(req.url, 'http://localhost');
  } catch {
    return null;
  }
}

/// The size a page asks for in its URL, or null when it is out of range.
function requestedSize(url) {
  const cols = Number(url.searchParams.get('cols') || 80);
  const rows = Number(url.searchParams.get('rows') || 24);
  return validSize(cols, rows) ? { cols, rows } : null;
}

function validSize(cols, rows) {
  return Number.isInteger(cols) && Number.isInteger(rows) &&
    cols >= 1 && cols <= MAX_COLS && rows >= 1 && rows <= MAX_ROWS;
}

/// A whole HTTP response, for a socket that no ServerResponse writes to.
function rawResponse(status, text) {
  const headers = Object.entries(SECURITY_HEADERS).map(([name, value]) => `${name}: ${value}\r\n`).join('');
  return `HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\n` +
    `Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n${headers}` +
    `Content-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
}

function send(ws, msg) {
  ws.send(JSON.stringify(msg));
}

async function main(argv) {
  let opts;
  try {
    opts = parseArgs(argv);
    // Each printed URL opens one page: the next one goes on the next line.
    const server = await createServer({ ...opts, printUrl: (url) => process.stdout.write(`${url}\n`) });
    if (!isLoopback(opts.host)) {
      process.stderr.write(`${NAME}: listening on ${opts.host} without TLS: ` +
        'anyone who can reach it and learns the URL runs programs as you (see README.md)\n');
    }
    process.stderr.write(`${NAME}: listening on ${server.address}, running ${server.program.join(' ')} ` +
      `in ${server.cwd}, at most ${opts.maxSessions} sessions, for uid ${server.admittedUids.join(', ')} ` +
      'on this host; open this URL:\n');
    process.stdout.write(`${server.url}\n`);
    process.stderr.write(`${NAME}: or this file, which forwards to the newest URL and puts no secret on a ` +
      `command line: ${server.forwardingFile}\n`);
    process.once('exit', () => fs.rmSync(path.dirname(server.forwardingFile), { recursive: true, force: true }));
    const stop = () => { server.close().then(() => process.exit(0)); };
    process.once('SIGINT', stop);
    process.once('SIGTERM', stop);
  } catch (err) {
    if (err instanceof UsageError) {
      process.stderr.write(err.message ? `${NAME}: ${err.message}\n${USAGE}\n` : `${USAGE}\n`);
      process.exit(err.message ? 2 : 0);
    }
    process.stderr.write(`${NAME}: ${err.message}\n`);
    process.exit(1);
  }
}

module.exports = { createServer, parseArgs, UsageError };

if (require.main === module) main(process.argv.slice(2));

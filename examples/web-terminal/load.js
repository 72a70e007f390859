#!/usr/bin/env node
// Opens many sessions at once over WebSockets (no browser), checks that each
// one's program answers, closes their pages and has them all back (the same
// program answering again), closes them again and checks that once the
// server has stopped keeping them it is left with no program and no
// descriptor more than before, the spare launcher that kova-pty keeps for
// the next session apart (told by what it is, and stated). Then clients that
// misbehave: one floods a program that does not read, one never reads its
// output, one acknowledges output it never reads; the server's memory must
// stay under a bound and come back near its start once they have gone.
// Prints its figures.
//
//   node load.js [--kova PATH] [--sessions N]
'use strict';

const fs = require('node:fs');
const WebSocket = require('ws');
const { startServer, protocols, pageSecret, eventually, parentPid, childPids, openDescriptors, spareLaunchers, spareDescriptors } = require('./test/helpers');

const TIMEOUT_MS = 100000;
// How long the server keeps a session whose page has gone.
const KEEP_S = 5;
// Each misbehaving client: so many at once, for so long.
const BAD_CLIENTS = 8;
const BAD_CLIENT_MS = 4000;
// The server's RSS may grow by this much while they run, and stay this much
// above its start once they have gone (the bounds are generous: the buffers
// come to about 2 MiB a session).
const PEAK_BOUND_KIB = 64 * 1024;
const LEFT_BOUND_KIB = 32 * 1024;
// A flood stops here, in case the server takes it all.
const FLOOD_LIMIT = 256 * 1024 * 1024;

function parseArgs(argv) {
  const opts = { sessions: 100 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--kova' && i + 1 < argv.length) process.env.KOVA_LAUNCHER = argv[++i];
    else if (argv[i] === '--sessions' && /^[1-9][0-9]*$/.test(argv[i + 1] || '')) opts.sessions = Number(argv[++i]);
    else throw new Error(`usage: node load.js [--kova PATH] [--sessions N] (not '${argv[i]}')`);
  }
  return opts;
}

function kib(pid, file, field) {
  const text = fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  return Number(text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);
}

const mib = (k) => (k / 1024).toFixed(2);

/// The server's children and descriptors, with its spare launcher's apart:
/// kova-pty keeps one started ahead of the next session, a child of the
/// server holding five of its descriptors, replaced at each launch.
function serverState(pid) {
  const spares = spareLaunchers(pid);
  const spareFds = spares.flatMap((spare) => spareDescriptors(pid, spare));
  return {
    spares,
    spareFds,
    children: childPids(pid).filter((child) => !spares.includes(child)),
    fds: openDescriptors(pid).filter((line) => !spareFds.includes(line)),
  };
}

/// What is wrong with the spare launchers of `state`: more than one, or
/// one whose descriptors in the server are not its five (its pidfd, the
/// pipes of its output and error, and its two sockets' other ends).
function spareFaults(state, when) {
  if (state.spares.length > 1) return [`${when}: ${state.spares.length} spare launchers under the server: ${state.spares.join(' ')}`];
  if (state.spares.length === 1 && state.spareFds.length !== 5) {
    return [`${when}: the spare launcher ${state.spares[0]} holds ${state.spareFds.length} of the server's descriptors, not 5: ${state.spareFds.join(', ')}`];
  }
  return [];
}

/// One session, or with `back` the one its page had: resolves with its
/// socket, pid and secret once the program's answer arrives.
function openSession(server, secret, i, back = null) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal`,
      [...protocols(secret), ...(back ? [`session.${back.session}`] : [])]);
    const answer = `answer-${i * 7}${back ? '-back' : ''}`;
    let ready = null;
    let output = '';
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        output += data.toString('utf8');
        // The shell's echo of the typed line holds "$((", not the number.
        if (output.includes(`${answer}\r\n`)) resolve({ ws, pid: ready.pid, session: ready.session });
        return;
      }
      const msg = JSON.parse(data);
      if (msg.type !== 'ready') return;
      ready = msg;
      if (back && (!msg.reattached || msg.pid !== back.pid)) {
        reject(new Error(`session ${i}: pid ${msg.pid} came back, not ${back.pid}`));
        return;
      }
      ws.send(JSON.stringify({ type: 'input', data: `echo answer-$((${i}*7))${back ? '-back' : ''}\n` }));
    });
    ws.on('close', (code, reason) => reject(new Error(`session ${i} closed (${code} ${reason}) before answering`)));
    ws.on('error', reject);
  });
}

function closeAll(sockets) {
  return Promise.all(sockets.map((ws) => new Promise((resolve) => {
    if (ws.readyState === WebSocket.CLOSED) resolve();
    else { ws.once('close', resolve); ws.close(); }
  })));
}

// A client that misbehaves: `start(ws, stats)` once the shell is ready.
const BAD_CLIENT_CASES = [
  {
    name: 'input flood',
    what: 'types without end into a program that does not read',
    start: (ws, stats) => {
      ws.send(JSON.stringify({ type: 'input', data: 'exec sleep 600\n' }));
      // Whole lines: the terminal keeps them all for the reader, and once
      // its buffer is full it takes no more.
      const chunk = JSON.stringify({ type: 'input', data: `${'y'.repeat(99)}\n`.repeat(600) });
      let received = 0;
      ws.on('message', (data, isBinary) => {
        if (!isBinary) return;
        received += data.length;
        ws.send(JSON.stringify({ type: 'ack', bytes: received }));
      });
      const pump = () => {
        while (ws.readyState === WebSocket.OPEN && ws.bufferedAmount < 1024 * 1024 && stats.offered < FLOOD_LIMIT) {
          ws.send(chunk);
          stats.offered += chunk.length;
        }
        if (ws.readyState === WebSocket.OPEN) stats.timer = setTimeout(pump, 5);
      };
      stats.timer = setTimeout(pump, 200);
      stats.figure = () => `${mib((stats.offered - ws.bufferedAmount) / 1024)} MiB of input taken`;
    },
  },
  {
    name: 'never reads',
    what: 'never reads the output of a program that writes without end',
    start: (ws) => {
      ws.send(JSON.stringify({ type: 'input', data: 'exec cat /dev/zero\n' }));
      ws.pause();
    },
  },
  {
    name: 'fake acks',
    what: 'acknowledges all output and never reads it',
    start: (ws, stats) => {
      ws.send(JSON.stringify({ type: 'input', data: 'exec cat /dev/zero\n' }));
      ws.pause();
      const ack = JSON.stringify({ type: 'ack', bytes: Number.MAX_SAFE_INTEGER });
      stats.timer = setInterval(() => ws.send(ack), 5);
    },
  },
];

/// Runs one misbehaving client BAD_CLIENTS times at once, then cuts them
/// off as a closed tab would; returns the server's RSS figures.
async function badClients(server, secret, c, failures) {
  const pid = server.child.pid;
  const rss = () => kib(pid, 'status', 'VmRSS');
  const start = rss();
  const clients = await Promise.all(Array.from({ length: BAD_CLIENTS }, () => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal`, protocols(secret));
    const stats = { ws, offered: 0, timer: null, pid: null, figure: null };
    ws.on('message', (data, isBinary) => {
      if (isBinary || stats.pid) return;
      const msg = JSON.parse(data);
      if (msg.type !== 'ready') return;
      stats.pid = msg.pid;
      c.start(ws, stats);
      resolve(stats);
    });
    ws.on('error', () => {});
    ws.once('close', (code) => reject(new Error(`${c.name}: closed (${code}) before the program started`)));
  })));
  let peak = start;
  const deadline = Date.now() + BAD_CLIENT_MS;
  // Cut short when over the bound: the figure is already a failure.
  while (Date.now() < deadline && peak - start <= PEAK_BOUND_KIB) {
    await new Promise((r) => setTimeout(r, 50));
    peak = Math.max(peak, rss());
  }
  const figure = clients[0].figure ? `, ${clients[0].figure()} each` : '';
  for (const client of clients) {
    clearTimeout(client.timer);
    clearInterval(client.timer);
    client.ws.terminate();
  }
  const programs = clients.map((client) => client.pid);
  // Kept for their pages meanwhile, the programs run on until the replay is full.
  const ended = await eventually(() => {
    peak = Math.max(peak, rss());
    return programs.every((p) => !fs.existsSync(`/proc/${p}`));
  }, 20000 + KEEP_S * 1000, 50);
  if (!ended) failures.push(`${c.name}: programs still running after their clients went: ${programs.join(' ')}`);
  // What the sessions held is garbage now; give the collector a moment.
  await new Promise((r) => setTimeout(r, 1500));
  const after = rss();
  if (peak - start > PEAK_BOUND_KIB) failures.push(`${c.name}: server RSS grew by ${mib(peak - start)} MiB, more than ${mib(PEAK_BOUND_KIB)}`);
  if (after - start > LEFT_BOUND_KIB) failures.push(`${c.name}: server RSS ${mib(after - start)} MiB above its start after the clients went`);
  const signed = (k) => `${k < 0 ? '-' : '+'}${mib(Math.abs(k))}`;
  console.log(`${c.name.padEnd(18)}${BAD_CLIENTS} clients that each ${c.what}, ${BAD_CLIENT_MS / 1000} s${figure}: ` +
    `server RSS from ${mib(start)} MiB, ${signed(peak - start)} MiB at most until their programs ended, ` +
    `${signed(after - start)} MiB 1.5 s later`);
}

async function main() {
  const { sessions } = parseArgs(process.argv.slice(2));
  const server = await startServer(['--max-sessions', String(Math.max(sessions, BAD_CLIENTS)),
    '--keep-session', String(KEEP_S), '--', '/bin/sh'], { env: { PS1: '$ ' } });
  const pid = server.child.pid;
  const failures = [];
  try {
    const secret = await pageSecret(server);
    // One session first, so that what the server loads once is not counted.
    const warm = await openSession(server, secret, 1);
    await closeAll([warm.ws]);
    await closeAll([(await openSession(server, secret, 1, warm)).ws]);
    await eventually(() => serverState(pid).children.length === 0, 10000 + KEEP_S * 1000);
    const stateBefore = serverState(pid);
    failures.push(...spareFaults(stateBefore, 'before'));
    const fdsBefore = stateBefore.fds;
    const rssBefore = kib(pid, 'status', 'VmRSS');

    const start = process.hrtime.bigint();
    const opened = await Promise.all(Array.from({ length: sessions }, (_, i) => openSession(server, secret, i + 1)));
    const openMs = Number(process.hrtime.bigint() - start) / 1e6;
    const rssOpen = kib(pid, 'status', 'VmRSS');
    const children = new Set(childPids(pid));
    const programs = opened.map((s) => s.pid);
    // Each program's parent is its launcher, a child of the server.
    const strays = programs.filter((p) => !children.has(parentPid(p)));
    if (strays.length) failures.push(`not children of the server's launchers: ${strays.join(' ')}`);
    const pss = programs.reduce((sum, p) => sum + kib(p, 'smaps_rollup', 'Pss'), 0);

    // Their pages gone and back: each the same program, answering again.
    await closeAll(opened.map((s) => s.ws));
    const backStart = process.hrtime.bigint();
    const back = await Promise.all(opened.map((s, i) => openSession(server, secret, i + 1, s)));
    const backMs = Number(process.hrtime.bigint() - backStart) / 1e6;

    const closeStart = process.hrtime.bigint();
    await closeAll(back.map((s) => s.ws));
    const ended = await eventually(() => programs.every((p) => !fs.existsSync(`/proc/${p}`)), 20000 + KEEP_S * 1000);
    const closeMs = Number(process.hrtime.bigint() - closeStart) / 1e6 - KEEP_S * 1000;
    if (!ended) failures.push(`programs still running: ${programs.filter((p) => fs.existsSync(`/proc/${p}`)).join(' ')}`);
    // Each launcher ends a moment after its program, and is collected then.
    await eventually(() => serverState(pid).children.length === 0, 10000);
    const left = serverState(pid).children;
    if (left.length) failures.push(`processes left under the server: ${left.join(' ')}`);
    // A file the server is reading at that moment (its walk of /proc) is
    // not a leak: one that stays 10 s is.
    let extra = [];
    let stateAfter = null;
    await eventually(() => {
      stateAfter = serverState(pid);
      extra = stateAfter.fds.filter((fd) => !fdsBefore.includes(fd));
      return extra.length === 0;
    }, 10000);
    if (extra.length) failures.push(`descriptors left open in the server: ${extra.join(', ')}`);
    failures.push(...spareFaults(stateAfter, 'after closing'));
    const spare = stateAfter.spares.length
      ? `kova-pty's spare launcher for the next session (pid ${stateAfter.spares[0]}, ${stateAfter.spareFds.length} descriptors) apart`
      : 'no spare launcher';

    console.log(`sessions          ${sessions} at once, each running /bin/sh`);
    console.log(`opened, answered  in ${openMs.toFixed(0)} ms: ${(sessions / (openMs / 1000)).toFixed(0)} sessions/s`);
    console.log(`server memory     ${mib((rssOpen - rssBefore) / sessions)} MiB RSS per session ` +
      `(${mib(rssBefore)} MiB before, ${mib(rssOpen)} MiB with ${sessions} open)`);
    console.log(`program memory    ${mib(pss / sessions)} MiB PSS per session`);
    console.log(`back              ${sessions} pages gone and back in ${backMs.toFixed(0)} ms, each to the same program, answering`);
    console.log(`closed            every program ended ${closeMs.toFixed(0)} ms after the ${KEEP_S} s the server keeps ` +
      `a session for its page; ${left.length} processes and ${extra.length} descriptors left, ${spare}`);
    console.log(`bounds            server RSS at most ${mib(PEAK_BOUND_KIB)} MiB above its start with clients that ` +
      `misbehave, at most ${mib(LEFT_BOUND_KIB)} MiB once they have gone`);
    for (const c of BAD_CLIENT_CASES) await badClients(server, secret, c, failures);
    const stateAtEnd = serverState(pid);
    if (stateAtEnd.children.length) failures.push(`processes left under the server: ${stateAtEnd.children.join(' ')}`);
    failures.push(...spareFaults(stateAtEnd, 'at the end'));
  } finally {
    await server.stop();
  }
  if (failures.length) {
    for (const f of failures) console.error(`load.js: ${f}`);
    process.exit(1);
  }
}

const watchdog = setTimeout(() => {
  console.error(`load.js: not done after ${TIMEOUT_MS / 1000} s`);
  process.exit(1);
}, TIMEOUT_MS);
watchdog.unref();

main().catch((err) => {
  console.error(`load.js: ${err.message}`);
  process.exit(1);
});

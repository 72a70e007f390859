#!/usr/bin/env node
// Opens many sessions at once over WebSockets (no browser), checks that each
// one's program answers, closes them all and checks that the server is left
// with no program and no descriptor more than before. Prints its figures.
//
//   node load.js [--kova PATH] [--sessions N]
'use strict';

const fs = require('node:fs');
const WebSocket = require('ws');
const { startServer, eventually, childPids, openDescriptors } = require('./test/helpers');

const TIMEOUT_MS = 60000;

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

/// One session: resolves with its pid once the program's answer arrives.
function openSession(server, i) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/terminal?token=${server.token}`);
    const answer = `answer-${i * 7}`;
    let pid = null;
    let output = '';
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        output += data.toString('utf8');
        // The shell's echo of the typed line holds "$((", not the number.
        if (output.includes(answer)) resolve({ ws, pid });
        return;
      }
      const msg = JSON.parse(data);
      if (msg.type === 'ready') {
        pid = msg.pid;
        ws.send(JSON.stringify({ type: 'input', data: `echo answer-$((${i}*7))\n` }));
      }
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

async function main() {
  const { sessions } = parseArgs(process.argv.slice(2));
  const server = await startServer(['--max-sessions', String(sessions), '--', '/bin/sh'], { env: { PS1: '$ ' } });
  const pid = server.child.pid;
  const failures = [];
  try {
    // One session first, so that what the server loads once is not counted.
    const warm = await openSession(server, 1);
    await closeAll([warm.ws]);
    await eventually(() => childPids(pid).length === 0, 10000);
    const fdsBefore = openDescriptors(pid);
    const rssBefore = kib(pid, 'status', 'VmRSS');

    const start = process.hrtime.bigint();
    const opened = await Promise.all(Array.from({ length: sessions }, (_, i) => openSession(server, i + 1)));
    const openMs = Number(process.hrtime.bigint() - start) / 1e6;
    const rssOpen = kib(pid, 'status', 'VmRSS');
    const children = new Set(childPids(pid));
    const programs = opened.map((s) => s.pid);
    const strays = programs.filter((p) => !children.has(p));
    if (strays.length) failures.push(`not the server's children: ${strays.join(' ')}`);
    const pss = programs.reduce((sum, p) => sum + kib(p, 'smaps_rollup', 'Pss'), 0);

    const closeStart = process.hrtime.bigint();
    await closeAll(opened.map((s) => s.ws));
    const ended = await eventually(() => programs.every((p) => !fs.existsSync(`/proc/${p}`)), 20000);
    const closeMs = Number(process.hrtime.bigint() - closeStart) / 1e6;
    if (!ended) failures.push(`programs still running: ${programs.filter((p) => fs.existsSync(`/proc/${p}`)).join(' ')}`);
    const left = childPids(pid);
    if (left.length) failures.push(`processes left under the server: ${left.join(' ')}`);
    let fdsAfter = [];
    await eventually(() => {
      fdsAfter = openDescriptors(pid);
      return fdsAfter.length <= fdsBefore.length;
    }, 10000);
    const extra = fdsAfter.filter((fd) => !fdsBefore.includes(fd));
    if (extra.length) failures.push(`descriptors left open in the server: ${extra.join(', ')}`);

    console.log(`sessions          ${sessions} at once, each running /bin/sh`);
    console.log(`opened, answered  in ${openMs.toFixed(0)} ms: ${(sessions / (openMs / 1000)).toFixed(0)} sessions/s`);
    console.log(`server memory     ${mib((rssOpen - rssBefore) / sessions)} MiB RSS per session ` +
      `(${mib(rssBefore)} MiB before, ${mib(rssOpen)} MiB with ${sessions} open)`);
    console.log(`program memory    ${mib(pss / sessions)} MiB PSS per session`);
    console.log(`closed            in ${closeMs.toFixed(0)} ms; ${left.length} processes and ` +
      `${extra.length} descriptors left`);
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

'use strict';
// Launch cost of kova-pty against node-pty, from Node processes holding more
// and more memory. Each size runs in a process of its own that fills and
// touches a Buffer of that size, then interleaves, per round: kova-pty's
// spawn() (on the calling thread), kova-pty's launch() (on the thread pool)
// and node-pty's spawn(), each of /bin/true, waiting for each program's end.
//
// Measured per launch: how long it holds the event loop (for spawn(), the
// call itself; for launch(), see loopBusyDuring) and, for launch(), the time
// to its resolution. Printed: medians per size, and the ratios; for the
// busiest turn also the least over the rounds, the launch's own cost with
// the least of other processes' in it.
//
//   node launch-bench.js [--sizes 0,500,2048] [--rounds 40] [--kova PATH]
//
// kova-pty is taken from KOVA_PTY (a built package directory), else from
// ../../node; the launcher from --kova, else KOVA_LAUNCHER, else the one
// built with the package.
// node-pty comes from this folder's devDependencies (npm install here, with
// npm_config_nodedir=/usr); without it its columns stay empty.
const { fork } = require('node:child_process');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

function parseArgs(argv) {
  const args = { sizes: [0, 500, 2048], rounds: 40, kova: undefined, child: undefined };
  for (let i = 0; i < argv.length; ++i) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case '--sizes': args.sizes = value.split(',').map(Number); ++i; break;
      case '--rounds': args.rounds = Number(value); ++i; break;
      case '--kova': args.kova = value; ++i; break;
      case '--child': args.child = Number(value); ++i; break;
      default: throw new Error(`unknown argument: ${argv[i]}`);
    }
  }
  return args;
}

function median(values) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function ended(term, ms = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`pid ${term.pid} did not end within ${ms} ms`)), ms);
    term.onExit((exit) => {
      clearTimeout(timer);
      resolve(exit);
    });
  });
}

// Runs `start()`, which returns a Promise (or, with `start` null, waits
// `idleMs` on an idle loop). Gives the time the call took to return and the
// loop's busy time (performance.eventLoopUtilization) summed from the call
// until the Promise has resolved and one more turn has run: every callback
// the launch caused (the call, the resolution and the new terminal's
// setup). With `probe`, a setImmediate chain takes
// performance.now() at every turn instead: the longest time between two of
// its callbacks is the busiest single turn, everything the loop ran in it
// included (the sum then counts the probe's turns too). An idle loop's
// busiest turn over the same time is the floor of that figure on this
// machine (the scheduler, garbage collection), measured the same way.
async function loopBusyDuring(start, { idleMs = 0, probe: probing = false } = {}) {
  const before = performance.eventLoopUtilization();
  let previous = performance.now();
  let busiest = 0;
  let watching = true;
  const probe = () => {
    const now = performance.now();
    busiest = Math.max(busiest, now - previous);
    previous = now;
    if (watching) setImmediate(probe);
  };
  if (probing) setImmediate(probe);
  const began = performance.now();
  let result = null;
  let callMs = 0;
  if (start) {
    const promise = start();
    callMs = performance.now() - began;
    result = await promise;
  } else {
    await new Promise((resolve) => setTimeout(resolve, idleMs));
  }
  const latency = performance.now() - began;
  await new Promise((resolve) => setImmediate(resolve));
  watching = false;
  probe();
  const busyMs = performance.eventLoopUtilization(before).active;
  return { result, latency, callMs, busyMs, busiest };
}

async function child(sizeMb, rounds, kova) {
  const hold = Buffer.alloc(sizeMb * 1024 * 1024);
  hold.fill(1); // touch every page, so that it is resident
  const kovaPty = require(process.env.KOVA_PTY || path.join(__dirname, '..', '..', 'node'));
  let nodePty = null;
  try {
    nodePty = require('node-pty');
  } catch {
    // No comparison without it.
  }
  const options = { launcher: kova, env: { PATH: process.env.PATH } };
  // launch() as most callers use it: the program gets this process's
  // environment (its TERM set), which the addon reads without copying
  // process.env on the loop.
  const asyncOptions = { launcher: kova };
  const samples = { spawn: [], launchCall: [], launchBusy: [], launchTurn: [], idleTurn: [], launchLatency: [], nodePty: [] };
  // A first round of each, not measured: loading and first-use costs.
  await ended(kovaPty.spawn('/bin/true', [], options));
  await ended(await kovaPty.launch('/bin/true', [], asyncOptions));
  if (nodePty) await ended(nodePty.spawn('/bin/true', [], { env: options.env }));
  for (let i = 0; i < rounds; ++i) {
    let began = performance.now();
    const a = kovaPty.spawn('/bin/true', [], options);
    samples.spawn.push(performance.now() - began);
    await ended(a);

    const launched = await loopBusyDuring(() => kovaPty.launch('/bin/true', [], asyncOptions));
    samples.launchLatency.push(launched.latency);
    samples.launchCall.push(launched.callMs);
    samples.launchBusy.push(launched.busyMs);
    await ended(launched.result);
    const probed = await loopBusyDuring(() => kovaPty.launch('/bin/true', [], asyncOptions), { probe: true });
    samples.launchTurn.push(probed.busiest);
    await ended(probed.result);
    samples.idleTurn.push((await loopBusyDuring(null, { idleMs: probed.latency, probe: true })).busiest);

    if (nodePty) {
      began = performance.now();
      const c = nodePty.spawn('/bin/true', [], { env: options.env });
      samples.nodePty.push(performance.now() - began);
      await ended(c);
    }
  }
  hold[0] = 2; // keep the Buffer alive to the end
  const rss = process.memoryUsage().rss;
  process.send({
    sizeMb,
    rssMb: Math.round(rss / 1048576),
    spawn: median(samples.spawn),
    launchLatency: median(samples.launchLatency),
    launchCall: median(samples.launchCall),
    launchBusy: median(samples.launchBusy),
    launchTurn: median(samples.launchTurn),
    idleTurn: median(samples.idleTurn),
    // The round least disturbed by the rest of the machine.
    launchTurnLeast: Math.min(...samples.launchTurn),
    idleTurnLeast: Math.min(...samples.idleTurn),
    nodePty: nodePty ? median(samples.nodePty) : NaN,
  });
}

function runChild(sizeMb, args) {
  return new Promise((resolve, reject) => {
    const childArgs = ['--child', String(sizeMb), '--rounds', String(args.rounds)];
    if (args.kova) childArgs.push('--kova', args.kova);
    const worker = fork(__filename, childArgs, { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    let result = null;
    // NaN (no node-pty) crosses the IPC channel as null.
    worker.on('message', (message) => { result = { ...message, nodePty: message.nodePty ?? NaN }; });
    worker.on('error', reject);
    worker.on('exit', (code) => {
      if (code === 0 && result) resolve(result);
      else reject(new Error(`the ${sizeMb} MB run failed (exit ${code})`));
    });
  });
}

// A figure, or '-' where there is none (NaN comes through process.send as null).
const missing = (value) => value === null || Number.isNaN(value);
const ms = (value) => (missing(value) ? '-' : value.toFixed(3));
const ratio = (value) => (missing(value) ? '-' : `${value.toFixed(1)}x`);

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.child !== undefined) {
    await child(args.child, args.rounds, args.kova);
    return;
  }
  const rows = [];
  for (const size of args.sizes) rows.push(await runChild(size, args));
  const small = rows[0];
  console.log(`medians of ${args.rounds} rounds per size, in ms; each launch of /bin/true`);
  console.log('| process RSS | kova spawn() | vs smallest | node-pty spawn() | node-pty / kova | ' +
              'launch() resolves | launch() call | loop busy per launch() | busiest turn: launch() / idle | ' +
              'least of them: launch() / idle |');
  console.log('|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const row of rows) {
    console.log(`| ${row.rssMb} MB | ${ms(row.spawn)} | ${ratio(row.spawn / small.spawn)} | ${ms(row.nodePty)} | ` +
                `${ratio(missing(row.nodePty) ? NaN : row.nodePty / row.spawn)} | ${ms(row.launchLatency)} | ${ms(row.launchCall)} | ` +
                `${ms(row.launchBusy)} | ${ms(row.launchTurn)} / ${ms(row.idleTurn)} | ` +
                `${ms(row.launchTurnLeast)} / ${ms(row.idleTurnLeast)} |`);
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});

'use strict';
// Launch cost of kova-pty against node-pty, from Node processes holding more
// and more memory. Each size runs in a process of its own that fills and
// touches a Buffer of that size, then interleaves, per round: kova-pty's
// spawn() (on the calling thread), kova-pty's launch() (on the thread pool)
// and node-pty's spawn(), each of /bin/true, waiting for each program's end.
//
// Measured per launch: the time the call holds the event loop (for spawn(),
// the call itself; for launch(), the longest gap between turns of the loop,
// seen by a setImmediate chain running meanwhile) and, for launch(), the
// time to its resolution. Printed: medians per size, and the ratios.
//
//   node launch-bench.js [--sizes 0,500,2048] [--rounds 40] [--kova PATH]
//
// kova-pty is taken from KOVA_PTY (a built package directory), else from
// ../../node; the launcher from --kova, else KOVA_LAUNCHER, else PATH.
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

// Runs `start()` (which returns a Promise) while a setImmediate chain keeps
// turning the loop; the longest gap between two turns is the loop's
// longest block during the launch.
async function withLoopWatch(start) {
  let last = performance.now();
  let longest = 0;
  let watching = true;
  const spin = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (watching) setImmediate(spin);
  };
  setImmediate(spin);
  const began = performance.now();
  const result = await start();
  const latency = performance.now() - began;
  watching = false;
  // One more turn, so that a block while the result was handled counts.
  await new Promise((resolve) => setImmediate(resolve));
  spin();
  return { result, latency, longest };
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
  const samples = { spawn: [], launchBlock: [], launchLatency: [], nodePty: [] };
  // A first round of each, not measured: loading and first-use costs.
  await ended(kovaPty.spawn('/bin/true', [], options));
  await ended(await kovaPty.launch('/bin/true', [], options));
  if (nodePty) await ended(nodePty.spawn('/bin/true', [], { env: options.env }));
  for (let i = 0; i < rounds; ++i) {
    let began = performance.now();
    const a = kovaPty.spawn('/bin/true', [], options);
    samples.spawn.push(performance.now() - began);
    await ended(a);

    const { result: b, latency, longest } = await withLoopWatch(() => kovaPty.launch('/bin/true', [], options));
    samples.launchLatency.push(latency);
    samples.launchBlock.push(longest);
    await ended(b);

    if (nodePty) {
      began = performance.now();
      const c = nodePty.spawn('/bin/true', [], { env: options.env });
      samples.nodePty.push(performance.now() - began);
      await ended(c).catch(() => {}); // its exit status may be taken by the reaper
    }
  }
  hold[0] = 2; // keep the Buffer alive to the end
  const rss = process.memoryUsage().rss;
  process.send({
    sizeMb,
    rssMb: Math.round(rss / 1048576),
    spawn: median(samples.spawn),
    launchLatency: median(samples.launchLatency),
    launchBlock: median(samples.launchBlock),
    launchBlockMax: Math.max(...samples.launchBlock),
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

const ms = (value) => (Number.isNaN(value) ? '-' : value.toFixed(3));
const ratio = (value) => (Number.isNaN(value) ? '-' : `${value.toFixed(1)}x`);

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
  console.log('| process RSS | kova spawn() | vs smallest | kova launch() resolves | loop block per launch() (median / max) | node-pty spawn() | node-pty / kova spawn() |');
  console.log('|---:|---:|---:|---:|---:|---:|---:|');
  for (const row of rows) {
    console.log(`| ${row.rssMb} MB | ${ms(row.spawn)} | ${ratio(row.spawn / small.spawn)} | ${ms(row.launchLatency)} | ` +
                `${ms(row.launchBlock)} / ${ms(row.launchBlockMax)} | ${ms(row.nodePty)} | ${ratio(row.nodePty / row.spawn)} |`);
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});

'use strict';
// Launch cost of kova-pty against node-pty, from Node processes of several
// sizes. For each size, each library runs in a Node process of its own
// (a peer's forks slow whatever runs next in its process) that fills and
// touches a Buffer of that size; the two take turns round by round, the
// one to go first alternating, so that the rest of the machine weighs on
// both alike. Per round and library:
//
//   spawn() call   the time spawn() takes to return, which the event loop
//                  waits for (the mean of the two launches below), and
//                  for kova-pty, of it, the addon's start (the C++
//                  client's launch and the terminal's native object; the
//                  rest is JavaScript: the options, the request, the
//                  terminal);
//   first byte     from the call to the first output of `printf x`;
//   exit event     from the call to the exit event of `/bin/true`;
//   longest turn   the longest single turn of the event loop from just
//                  before a spawn() of /bin/true to its exit event, timed
//                  by a setImmediate chain (the spawn() call's turn, and
//                  whatever else the launch makes the loop run), with the
//                  same measure over an idle loop beside it: its floor on
//                  this machine.
//
// kova-pty's launches are timed on two paths: cold (spare: false, a
// launcher started for the launch) and through the spare launcher that the
// process keeps by default (no spare option; waited for until it is ready,
// as it is but for launches back to back); and for the spare, the loop's
// busy time (performance.eventLoopUtilization) from a launch's return
// until its next spare is ready, beside the same over an idle loop for as
// long: what starting the spare costs the event loop. For kova-pty's launch(), on the
// thread pool: the call, the time to its resolution, the loop's busy time
// for the launch and its longest turn. The first launch of each process
// (its loading and first-use costs in it, cold) is printed on its own line
// and left out of the medians, and beside it the first launch of a process
// that called prepare() first.
//
//   node launch-bench.js [--sizes 0,500,2048] [--rounds 40] [--kova PATH]
//
// kova-pty is taken from KOVA_PTY (a built package directory), else from
// ../../node; the launcher from --kova, else KOVA_LAUNCHER, else the one
// built with the package. node-pty comes from this folder's devDependencies
// (npm install here, with npm_config_nodedir=/usr); without it its lines
// are left out.
const { fork } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

function parseArgs(argv) {
  const args = { sizes: [0, 500, 2048], rounds: 40, kova: undefined, child: undefined, size: 0 };
  for (let i = 0; i < argv.length; ++i) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case '--sizes': args.sizes = value.split(',').map(Number); ++i; break;
      case '--rounds': args.rounds = Number(value); ++i; break;
      case '--kova': args.kova = value; ++i; break;
      case '--child': args.child = value; ++i; break;
      case '--size': args.size = Number(value); ++i; break;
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls `start()` and resolves once `until(term, done)` calls done, with
// the call's time and the time to done, both from just before the call;
// with `probe`, also the longest turn of the loop meanwhile.
function timed(start, until, { probe = false } = {}) {
  return new Promise((resolve, reject) => {
    let busiest = 0;
    let previous = performance.now();
    let watching = probe;
    const tick = () => {
      const now = performance.now();
      busiest = Math.max(busiest, now - previous);
      previous = now;
      if (watching) setImmediate(tick);
    };
    const go = () => {
      const began = performance.now();
      let term;
      try {
        term = start();
      } catch (error) {
        reject(error);
        return;
      }
      const call = performance.now() - began;
      const timer = setTimeout(() => reject(new Error('no end within 10 s')), 10000);
      until(term, () => {
        const total = performance.now() - began;
        clearTimeout(timer);
        watching = false;
        resolve({ call, total, busiest, term });
      });
    };
    if (probe) {
      setImmediate(tick);
      // The call in a turn of its own, the probe's turns around it.
      setImmediate(() => setImmediate(go));
    } else {
      go();
    }
  });
}

const firstData = (term, done) => {
  const listener = term.onData(() => {
    listener.dispose();
    done();
  });
  term.onExit(() => {});
};
const exited = (term, done) => {
  term.onData(() => {});
  term.onExit(() => done());
};
const ended = (term) => new Promise((resolve) => term.onExit(resolve));

// The longest turn of an idle loop over `ms`, measured as above.
function idleTurn(ms) {
  return new Promise((resolve) => {
    let busiest = 0;
    let previous = performance.now();
    const end = previous + ms;
    const tick = () => {
      const now = performance.now();
      busiest = Math.max(busiest, now - previous);
      previous = now;
      if (now < end) setImmediate(tick);
      else resolve(busiest);
    };
    setImmediate(tick);
  });
}

// Resolves once kova-pty's spare is ready (at most 100 ms).
async function spareReady(native) {
  for (let waited = 0; native.sparePid() <= 0 && waited < 100; waited += 1) await sleep(1);
}

// The loop's busy time from now until the spare is ready, polling every
// millisecond, and the same polling over an idle loop for as long.
async function spareStartBusy(native) {
  const began = performance.now();
  const before = performance.eventLoopUtilization();
  await spareReady(native);
  const busy = performance.eventLoopUtilization(before).active;
  const took = performance.now() - began;
  const idleBefore = performance.eventLoopUtilization();
  for (const end = performance.now() + took; performance.now() < end;) await sleep(1);
  return { busy, idle: performance.eventLoopUtilization(idleBefore).active };
}

// One round of one library's measures, for each of its paths.
async function round(library, pty, options, native) {
  const sample = {};
  const paths = library === 'kova-pty' ? ['cold', 'spare'] : ['fork'];
  for (const how of paths) {
    const spare = how === 'spare';
    const opts = library === 'kova-pty' && !spare ? { ...options, spare: false } : options;
    const ready = () => (spare ? spareReady(native) : undefined);
    await ready();
    const x = await timed(() => pty.spawn('printf', ['x'], opts), firstData);
    const xStart = native?.lastStart;
    await ended(x.term);
    await ready();
    const t = await timed(() => pty.spawn('/bin/true', [], opts), exited);
    if (native) sample[`${how}.addonStart`] = (xStart + native.lastStart) / 2;
    if (spare) {
      const cost = await spareStartBusy(native);
      sample[`${how}.spareStartBusy`] = cost.busy;
      sample[`${how}.spareStartIdle`] = cost.idle;
    }
    await ready();
    const p = await timed(() => pty.spawn('/bin/true', [], opts), exited, { probe: true });
    sample[`${how}.spawnCall`] = (x.call + t.call) / 2;
    sample[`${how}.firstByte`] = x.total;
    sample[`${how}.exitEvent`] = t.total;
    sample[`${how}.turn`] = p.busiest;
    sample[`${how}.idleTurn`] = await idleTurn(p.total);
  }
  if (library === 'kova-pty') {
    // launch() as most callers use it: the program gets this process's
    // environment, which the addon reads without copying process.env;
    // through the spare, as by default.
    const launchOptions = { launcher: options.launcher };
    await spareReady(native);
    const before = performance.eventLoopUtilization();
    const l = await timed(() => pty.launch('/bin/true', [], launchOptions), (promise, done) => promise.then(done));
    sample.launchCall = l.call;
    sample.launchResolves = l.total;
    await new Promise((resolve) => setImmediate(resolve));
    sample.launchBusy = performance.eventLoopUtilization(before).active;
    await ended(await l.term);
    await spareReady(native);
    const lp = await timed(() => pty.launch('/bin/true', [], launchOptions), (promise, done) => promise.then(done), { probe: true });
    sample.launchTurn = lp.busiest;
    await ended(await lp.term);
  }
  return sample;
}

async function child(library, sizeMb, kova) {
  const hold = Buffer.alloc(sizeMb * 1024 * 1024);
  hold.fill(1); // every page touched, so that it is resident
  const kovaPty = process.env.KOVA_PTY || path.join(__dirname, '..', '..', 'node');
  const pty = library === 'node-pty' ? require('node-pty') : require(kovaPty);
  const native = library === 'node-pty' ? null : require(path.join(kovaPty, 'lib', 'native'));
  if (native) {
    // How much of a spawn() call is the addon's start: the C++ client's
    // launch and the terminal's native object; the rest is JavaScript.
    const start = native.start;
    native.start = (request) => {
      const began = performance.now();
      try {
        return start(request);
      } finally {
        native.lastStart = performance.now() - began;
      }
    };
  }
  // Each launch with an environment of PATH alone, as node-pty's callers
  // often pass one; kova-pty's launch() below takes this process's.
  const options = library === 'node-pty' ? { env: { PATH: process.env.PATH } } : { launcher: kova, env: { PATH: process.env.PATH } };
  // The first launch of the process, loading included, on a line of its
  // own; with prepare() first (awaited), through the spare it starts.
  if (library === 'kova-pty, prepare() first') await pty.prepare({ launcher: kova });
  const x = await timed(() => pty.spawn('printf', ['x'], options), firstData);
  await ended(x.term);
  if (library === 'kova-pty, prepare() first') {
    // One process's first launch is all it measures.
    process.send({ first: { spawnCall: x.call, firstByte: x.total } });
    process.disconnect();
    return;
  }
  const t = await timed(() => pty.spawn('/bin/true', [], options), exited);
  process.send({ first: { spawnCall: x.call, firstByte: x.total, exitEvent: t.total } });
  process.on('message', async (message) => {
    if (message !== 'round') {
      hold[0] = 2; // the Buffer kept to the end
      process.send({ rssMb: Math.round(process.memoryUsage().rss / 1048576) });
      process.disconnect();
      return;
    }
    process.send({ sample: await round(library, pty, options, native) });
  });
}

// A library's process for one size, driven round by round.
function startChild(library, sizeMb, args) {
  const childArgs = ['--child', library, '--size', String(sizeMb)];
  if (args.kova) childArgs.push('--kova', args.kova);
  const worker = fork(__filename, childArgs, { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const waiting = [];
  const failed = new Promise((_, reject) => {
    worker.on('exit', (code) => code !== 0 && reject(new Error(`the ${library} process for ${sizeMb} MB failed (exit ${code})`)));
    worker.on('error', reject);
  });
  failed.catch(() => {});
  worker.on('message', (message) => waiting.shift()?.(message));
  const next = () => Promise.race([new Promise((resolve) => waiting.push(resolve)), failed]);
  return {
    library,
    first: next(),
    round: () => {
      worker.send('round');
      return next().then((m) => m.sample);
    },
    end: () => {
      worker.send('end');
      return next().then((m) => m.rssMb);
    },
  };
}

const missing = (value) => value === undefined || value === null || Number.isNaN(value);
const ms = (value) => (missing(value) ? '-' : value.toFixed(3));
const ratio = (value) => (missing(value) ? '-' : `${value.toFixed(2)}x`);

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.child) {
    await child(args.child, args.size, args.kova);
    return;
  }
  let libraries = ['kova-pty', 'node-pty'];
  try {
    require.resolve('node-pty');
  } catch {
    libraries = ['kova-pty'];
  }
  const load = os.loadavg();
  const results = [];
  for (const size of args.sizes) {
    // A process's first launch after prepare(), in a process of its own.
    const prepared = startChild('kova-pty, prepare() first', size, args);
    const preparedFirst = (await prepared.first).first;
    const children = libraries.map((library) => startChild(library, size, args));
    const firsts = [];
    for (const c of children) firsts.push((await c.first).first);
    const samples = children.map(() => []);
    for (let r = 0; r < args.rounds; ++r) {
      // The one to go first alternates.
      for (let k = 0; k < children.length; ++k) {
        const i = (r + k) % children.length;
        samples[i].push(await children[i].round());
      }
      await sleep(5);
    }
    const rss = [];
    for (const c of children) rss.push(await c.end());
    results.push(...children.map((c, i) => {
      const medians = {};
      for (const name of Object.keys(samples[i][0])) medians[name] = median(samples[i].map((s) => s[name]));
      return { size, library: c.library, rssMb: rss[i], first: firsts[i], preparedFirst, medians };
    }));
  }
  const loadAfter = os.loadavg();
  console.log(`${os.cpus().length} CPUs, load average ${load[0].toFixed(2)} at the start, ${loadAfter[0].toFixed(2)} at the end; `
    + `medians of ${args.rounds} rounds, in ms`);
  console.log('| caller RSS | library | launch | spawn() call | of it, the addon\'s start | first byte | exit event | longest turn / idle |');
  console.log('|---:|---|---|---:|---:|---:|---:|---:|');
  for (const r of results) {
    const m = r.medians;
    const line = (how, v) => console.log(`| ${r.rssMb} MB | ${r.library} | ${how} | ${ms(v.spawnCall)} | ${ms(v.addonStart)} | ${ms(v.firstByte)} | ${ms(v.exitEvent)} | ${v.turn === undefined ? '' : `${ms(v.turn)} / ${ms(v.idleTurn)}`} |`);
    const path = (how) => ({
      spawnCall: m[`${how}.spawnCall`], addonStart: m[`${how}.addonStart`], firstByte: m[`${how}.firstByte`], exitEvent: m[`${how}.exitEvent`],
      turn: m[`${how}.turn`], idleTurn: m[`${how}.idleTurn`],
    });
    line('first of the process', r.first);
    if (r.library === 'kova-pty') {
      line('first of the process, after prepare()', r.preparedFirst);
      line('cold', path('cold'));
      line('spare', path('spare'));
    } else {
      line('fork', path('fork'));
    }
  }
  const kova = results.filter((r) => r.library === 'kova-pty');
  const peer = results.filter((r) => r.library === 'node-pty');
  if (peer.length > 0) {
    console.log('\nkova-pty against node-pty (node-pty\'s time / kova-pty\'s: above 1 is kova-pty faster)');
    console.log('| caller RSS | kova-pty path | spawn() call | first byte | exit event | longest turn |');
    console.log('|---:|---|---:|---:|---:|---:|');
    kova.forEach((k, i) => {
      const p = peer[i];
      for (const how of ['cold', 'spare']) {
        const of = (name) => p.medians[`fork.${name}`] / k.medians[`${how}.${name}`];
        console.log(`| ${k.rssMb} MB | ${how} | ${ratio(of('spawnCall'))} | ${ratio(of('firstByte'))} | ${ratio(of('exitEvent'))} | ${ratio(of('turn'))} |`);
      }
    });
  }
  console.log('\nkova-pty: the loop busy while the next spare starts (idle loop beside it); launch(), on the thread pool, through the spare');
  console.log('| caller RSS | loop busy: spare start / idle | launch() call | resolves | loop busy per launch | longest turn |');
  console.log('|---:|---:|---:|---:|---:|---:|');
  for (const k of kova) {
    const m = k.medians;
    console.log(`| ${k.rssMb} MB | ${ms(m['spare.spareStartBusy'])} / ${ms(m['spare.spareStartIdle'])} | ${ms(m.launchCall)} | `
      + `${ms(m.launchResolves)} | ${ms(m.launchBusy)} | ${ms(m.launchTurn)} |`);
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});

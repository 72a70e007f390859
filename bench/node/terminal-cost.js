'use strict';
// What a live terminal costs its caller, kova-pty beside node-pty: each
// library in a Node process of its own starts COUNT terminals of
// `sleep 60`, and the figures are the differences from before, per
// terminal: descriptors, processes beside the program (kova-pty's
// launcher, which waits for it), threads in the caller, the caller's RSS,
// and the proportional set size (PSS) of the processes beside the program.
//
//   node terminal-cost.js [--count 100] [--kova PATH]
//
// kova-pty is taken from KOVA_PTY (a built package directory), else from
// ../../node; the launcher from --kova, else KOVA_LAUNCHER, else the one
// built with the package. node-pty comes from this folder's devDependencies
// (npm install here); without it its row is left out.
const { fork } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function parseArgs(argv) {
  const args = { count: 100, kova: undefined, child: undefined };
  for (let i = 0; i < argv.length; ++i) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case '--count': args.count = Number(value); ++i; break;
      case '--kova': args.kova = value; ++i; break;
      case '--child': args.child = value; ++i; break;
      default: throw new Error(`unknown argument: ${argv[i]}`);
    }
  }
  return args;
}

const read = (file) => {
  try {
    return fs.readFileSync(file, 'latin1');
  } catch {
    return '';
  }
};
const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN);

// Every process below this one but the programs (sleep), with their PSS in kB.
function helpers() {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    const stat = read(`/proc/${entry}/stat`);
    if (stat) parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const found = [];
  for (const pid of parents.keys()) {
    let p = parents.get(pid);
    while (p !== undefined && p > 1 && p !== process.pid) p = parents.get(p);
    if (p === process.pid && !read(`/proc/${pid}/cmdline`).startsWith('sleep\0')) {
      found.push(field(read(`/proc/${pid}/smaps_rollup`), 'Pss'));
    }
  }
  return found;
}

function snapshot() {
  const status = read('/proc/self/status');
  const kids = helpers();
  return {
    fds: fs.readdirSync('/proc/self/fd').length,
    threads: field(status, 'Threads'),
    rss: field(status, 'VmRSS'),
    processes: kids.length,
    pss: kids.reduce((a, b) => a + b, 0),
  };
}

async function child(library, count, kova) {
  const pty = library === 'kova-pty'
    ? require(process.env.KOVA_PTY || path.join(__dirname, '..', '..', 'node'))
    : require('node-pty');
  // kova-pty's launched cold: the spare that a process keeps by default is
  // one for all its terminals (docs/node.md says what it holds), and its
  // pages, shared with every launcher's, would blur the PSS per terminal.
  const options = library === 'kova-pty' ? { launcher: kova, spare: false } : {};
  // One first, ended, for what a first use loads for good.
  await new Promise((resolve) => pty.spawn('/bin/true', [], options).onExit(resolve));
  global.gc?.();
  const before = snapshot();
  const terms = [];
  for (let i = 0; i < count; ++i) {
    const term = pty.spawn('sleep', ['60'], options);
    term.onData(() => {});
    terms.push(term);
  }
  await new Promise((resolve) => setTimeout(resolve, 500));
  global.gc?.();
  const after = snapshot();
  const per = (name) => (after[name] - before[name]) / count;
  process.send({
    library, count,
    fds: per('fds'), processes: per('processes'), threads: per('threads'), rss: per('rss'), pss: per('pss'),
  });
  await Promise.all(terms.map((term) => new Promise((resolve) => {
    term.onExit(resolve);
    term.kill('SIGKILL');
  })));
}

function runChild(library, args) {
  return new Promise((resolve, reject) => {
    const childArgs = ['--child', library, '--count', String(args.count)];
    if (args.kova) childArgs.push('--kova', args.kova);
    const worker = fork(__filename, childArgs, { execArgv: ['--expose-gc'], stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    let result = null;
    worker.on('message', (message) => { result = message; });
    worker.on('error', reject);
    worker.on('exit', (code) => (code === 0 && result ? resolve(result) : reject(new Error(`${library}: exit ${code}`))));
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.child) {
    await child(args.child, args.count, args.kova);
    return;
  }
  let hasNodePty = true;
  try {
    require.resolve('node-pty');
  } catch {
    hasNodePty = false;
  }
  const rows = [await runChild('kova-pty', args)];
  if (hasNodePty) rows.push(await runChild('node-pty', args));
  console.log(`per live terminal, ${args.count} terminals of sleep 60 in one Node process; load average ${os.loadavg()[0].toFixed(2)}`);
  console.log('| library | descriptors | processes beside the program | threads in the caller | caller RSS (kB) | PSS beside the program (kB) |');
  console.log('|---|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    console.log(`| ${r.library} | ${r.fds.toFixed(2)} | ${r.processes.toFixed(2)} | ${r.threads.toFixed(2)} | ${r.rss.toFixed(0)} | ${r.pss.toFixed(0)} |`);
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});

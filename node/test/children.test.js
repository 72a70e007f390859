'use strict';
// This process's own children beside terminals: each keeps its status, and
// nothing of the process changes. A terminal's program is the child of its
// launcher, which this process waits for, never anyone else.
const childProcess = require('node:child_process');
// Node's own, taken before kova-pty is loaded.
const nodeSpawn = childProcess.ChildProcess.prototype.spawn;
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { promisify } = require('node:util');
const { Worker } = require('node:worker_threads');
const pty = require('..');
const { finish, procFile, zombies, eventually, TIMEOUT_MS } = require('./helpers');

const opts = { timeout: TIMEOUT_MS * 6 };
const peer = process.env.KOVA_PTY_PEER || path.join(__dirname, 'peer');
const nodePtyPath = path.join(peer, 'node_modules', 'node-pty');
const hasNodePty = fs.existsSync(nodePtyPath);
const ROUNDS = 15;

// kova-pty copied elsewhere, its addon loaded a second time, as two
// dependencies that each bring one would load it.
let second = null;
function secondCopy() {
  if (second) return second;
  const root = path.join(__dirname, '..');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-copy-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  for (const part of ['package.json', 'lib', 'build']) {
    fs.cpSync(path.join(root, part), path.join(dir, part), { recursive: true, filter: (file) => !file.includes(`${path.sep}obj.target`) });
  }
  // Its dependencies (node-gyp-build, which finds the addon) are this copy's.
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
  second = require(dir);
  return second;
}

function exitOf(child) {
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
}

// A worker thread starts children of its own, and a terminal: their
// statuses, as it saw them.
const WORKER = `
const { parentPort, workerData } = require('node:worker_threads');
const childProcess = require('node:child_process');
const pty = require(workerData.kovaPty);
const code = workerData.code;
const sync = childProcess.spawnSync('/bin/sh', ['-c', 'exit ' + code]).status;
const child = childProcess.spawn('/bin/sh', ['-c', 'sleep 0.05 & exit ' + (code + 1)]);
child.on('exit', (spawned) => {
  const term = pty.spawn('/bin/sh', ['-c', 'exit ' + (code + 2)]);
  term.onExit(({ exitCode }) => parentPort.postMessage({ sync, spawned, terminal: exitCode }));
});
`;

// Each kind of child, started with code `i`, resolves to what it reported.
const kinds = [
  { name: 'spawnSync', run: (i) => childProcess.spawnSync('/bin/sh', ['-c', `exit ${i}`]).status, expected: (i) => i },
  {
    name: 'execSync',
    run: (i) => {
      try {
        childProcess.execSync(`sleep 0.01 & exit ${i}`);
        return 0;
      } catch (error) {
        return error.status;
      }
    },
    expected: (i) => i,
  },
  { name: 'exec', run: (i) => promisify(childProcess.exec)(`exit ${i}`).then(() => 0, (error) => error.code), expected: (i) => i },
  { name: 'spawn leaving a job', run: (i) => exitOf(childProcess.spawn('/bin/sh', ['-c', `sleep 0.05 & exit ${i}`])), expected: (i) => ({ code: i, signal: null }) },
  { name: 'spawn killed', run: () => { const c = childProcess.spawn('sleep', ['5']); c.kill('SIGTERM'); return exitOf(c); }, expected: () => ({ code: null, signal: 'SIGTERM' }) },
  {
    name: 'a worker thread: spawnSync, spawn and a terminal',
    run: (i) => new Promise((resolve, reject) => {
      const worker = new Worker(WORKER, { eval: true, workerData: { kovaPty: path.join(__dirname, '..'), code: i } });
      worker.once('message', resolve);
      worker.once('error', reject);
    }),
    expected: (i) => ({ sync: i, spawned: i + 1, terminal: i + 2 }),
  },
  {
    name: 'a second copy of kova-pty',
    run: (i) => finish(secondCopy().spawn('/bin/sh', ['-c', `exit ${i}`])).then(({ exit }) => exit.exitCode),
    expected: (i) => i,
  },
  {
    name: "node-pty's spawn",
    skip: !hasNodePty,
    run: (i) => new Promise((resolve) => {
      // eslint-disable-next-line global-require
      const term = require(nodePtyPath).spawn('/bin/sh', ['-c', `exit ${i}`], {});
      term.onExit(({ exitCode }) => resolve(exitCode));
    }),
    expected: (i) => i,
  },
];

test("this process's own children keep their statuses beside launches", opts, async (t) => {
  for (const kind of kinds) {
    await t.test(kind.name, { skip: kind.skip && process.env.CI !== 'true' && 'node-pty is not installed in test/peer' }, async () => {
      // Terminals started and ended all the while, each with its own code.
      let launching = true;
      const launches = (async () => {
        const wrong = [];
        for (let n = 0; launching || n < 5; ++n) {
          const code = 100 + (n % 50);
          const { exit } = await finish(await pty.launch('/bin/sh', ['-c', `exit ${code}`]));
          if (exit.exitCode !== code) wrong.push({ code, exit });
        }
        return wrong;
      })();
      try {
        const results = await Promise.all(Array.from({ length: ROUNDS }, async (_, i) => kind.run(i + 1)));
        results.forEach((result, i) => assert.deepEqual(result, kind.expected(i + 1)));
      } finally {
        launching = false;
      }
      assert.deepEqual(await launches, []);
    });
  }
});

test('nothing of this process changes', opts, async () => {
  const jobs = [];
  try {
    const term = pty.spawn('/bin/sh', ['-c', 'trap "" HUP; sleep 20 >/dev/null 2>&1 & echo "job $!"']);
    const { output } = await finish(term);
    jobs.push(Number(/job (\d+)/.exec(output)[1]));
    // A child_process child's orphan.
    const { stdout } = await promisify(childProcess.exec)('sleep 20 >/dev/null 2>&1 & echo "job $!"');
    jobs.push(Number(/job (\d+)/.exec(stdout)[1]));

    assert.equal(childProcess.ChildProcess.prototype.spawn, nodeSpawn);
    assert.equal(process.listenerCount('SIGCHLD'), 0);
    // Not a subreaper: neither orphan became this process's child.
    for (const job of jobs) {
      const stat = procFile(job, 'stat');
      assert.ok(stat, `job ${job} runs`);
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      assert.notEqual(ppid, process.pid);
    }
    // Every launcher has been waited for.
    await eventually(() => zombies().length === 0, 'no zombie children');
  } finally {
    for (const job of jobs) {
      try { process.kill(job, 'SIGKILL'); } catch { /* gone */ }
    }
  }
});

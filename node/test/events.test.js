'use strict';
// When a terminal's output and exit come and when it closes: listeners
// attached late, a paused terminal whose program ends, a job its program
// leaves behind.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before } = require('node:test');
const pty = require('..');
const { finish, waitForOutput, openFds, settledFds, eventually, procFile, sleep, TIMEOUT_MS } = require('./helpers');

const opts = { timeout: TIMEOUT_MS * 4 };
// Long enough for every program below to have ended before its listeners come.
const LATE_MS = 300;
const COUNT = 20;

const ended = (pid) => {
  const stat = procFile(pid, 'stat');
  return stat === null || stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z';
};

before(async () => {
  // What the first launch of a process opens for good is not a terminal's.
  await finish(pty.spawn('/bin/true'));
});

test('listeners attached late lose nothing', opts, async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-late-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const cases = [
    {
      name: 'output and exit',
      script: (i) => `echo "terminal ${i}"; exit ${i}`,
      listen: (term) => finish(term),
      expected: (i) => ({ output: `terminal ${i}\r\n`, exit: { exitCode: i, signal: 0 } }),
    },
    {
      name: 'the exit alone',
      script: (i) => `echo "terminal ${i}"; exit ${i}`,
      listen: (term) => new Promise((resolve) => term.onExit(resolve)),
      expected: (i) => ({ exitCode: i, signal: 0 }),
    },
    {
      name: 'the exit later than the output',
      script: (i) => `echo "terminal ${i}"; exit ${i}`,
      listen: async (term) => {
        let output = '';
        term.on('data', (data) => { output += data; });
        await sleep(LATE_MS);
        const exitCode = await new Promise((resolve) => term.on('exit', resolve));
        return { output, exitCode };
      },
      expected: (i) => ({ output: `terminal ${i}\r\n`, exitCode: i }),
    },
    {
      // Unread, the output holds the program back: nothing piles up meanwhile.
      name: 'more output than the terminal holds, the program held back meanwhile',
      heldBack: true,
      script: (i, tag) => `head -c 300000 /dev/zero | tr '\\0' a; touch ${scratch}/${tag}-${i}; exit ${i}`,
      listen: async (term, i, tag) => {
        assert.equal(fs.existsSync(path.join(scratch, `${tag}-${i}`)), false);
        const { output, exit } = await finish(term);
        return { length: output.length, all: output === 'a'.repeat(300000), exit };
      },
      expected: (i) => ({ length: 300000, all: true, exit: { exitCode: i, signal: 0 } }),
    },
  ];
  const starts = { 'spawn()': async (...args) => pty.spawn(...args), 'launch(), many at once': pty.launch };
  for (const c of cases) {
    for (const [tag, [how, start]] of Object.entries(starts).entries()) {
      await t.test(`${c.name}, ${how}`, async () => {
        const fds = await settledFds();
        const terms = await Promise.all(Array.from({ length: COUNT }, (_, i) => start('/bin/sh', ['-c', c.script(i, tag)])));
        await sleep(LATE_MS);
        // An ended program's terminal has let go of its descriptors, its
        // output kept for the listener to come.
        if (!c.heldBack) {
          await pty.prepare();
          await eventually(() => openFds() === fds, 'the descriptors closed');
        }
        const results = await Promise.all(terms.map((term, i) => c.listen(term, i, tag)));
        results.forEach((result, i) => assert.deepEqual(result, c.expected(i)));
      });
    }
  }
});

test('a paused terminal still ends: its exit comes and its descriptors go', opts, async (t) => {
  const cases = [
    { name: 'kill()', script: 'echo ready; exec sleep 30', end: (term) => term.kill(), exit: { exitCode: 0, signal: 1 } },
    { name: "kill('SIGKILL')", script: 'echo ready; exec sleep 30', end: (term) => term.kill('SIGKILL'), exit: { exitCode: 0, signal: 9 } },
    {
      name: "kill('SIGKILL') of a program held back by its full terminal",
      script: 'echo ready; while :; do echo aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; done',
      end: (term) => term.kill('SIGKILL'),
      exit: { exitCode: 0, signal: 9 },
    },
    {
      // What it wrote while paused comes, then the exit.
      name: 'the program exiting on its own',
      script: 'stty -echo; echo ready; read line; printf "last words"; exit 3',
      end: (term) => term.write('go\r'),
      exit: { exitCode: 3, signal: 0 },
      last: 'last words',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const fds = await settledFds();
      const term = pty.spawn('/bin/sh', ['-c', c.script]);
      const done = finish(term);
      await waitForOutput(term, 'ready');
      term.pause();
      c.end(term);
      const { output, exit } = await done;
      assert.deepEqual(exit, c.exit);
      if (c.last) assert.ok(output.endsWith(c.last), JSON.stringify(output.slice(-40)));
      assert.equal(await settledFds(), fds);
    });
  }
});

test('a job the program leaves writes to its terminal no more once the program has ended', opts, async () => {
  const fds = await settledFds();
  // The job is deaf to the hang-up and ends when a write fails.
  const term = pty.spawn('/bin/sh', ['-c', 'trap "" HUP; (while echo job; do sleep 0.05; done) & echo "pid $!"; sleep 0.3; exit 0']);
  let output = '';
  let afterExit = '';
  let exited = false;
  term.onData((data) => {
    if (exited) afterExit += data;
    else output += data;
  });
  const exit = await new Promise((resolve) => term.onExit(resolve));
  exited = true;
  const job = Number(/pid (\d+)/.exec(output)[1]);
  try {
    assert.deepEqual(exit, { exitCode: 0, signal: 0 });
    assert.match(output, /job\r\n/);
    // The terminal hung up: the job's next write fails and it ends.
    await eventually(() => ended(job), 'the job ended');
    assert.equal(afterExit, '');
    assert.equal(await settledFds(), fds);
  } finally {
    if (!ended(job)) process.kill(job, 'SIGKILL');
  }
});

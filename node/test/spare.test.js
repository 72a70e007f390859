'use strict';
// The spare launcher each process (each worker thread) keeps: a launch
// through it gives the program what a cold one gives, at the moment of the
// call; it is not held up by another process holding its channel; and it
// leaves nothing behind when the process or the worker ends.
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { promisify } = require('node:util');
const pty = require('..');
const native = require('../lib/native');
const { finish, procFile, eventually, TIMEOUT_MS } = require('./helpers');

const opts = { timeout: TIMEOUT_MS * 3 };
const probe = path.join(__dirname, 'fixtures', 'probe.py');

// The launcher the program's parent is: the spare when the launch used it.
const parentOf = (pid) => {
  const stat = procFile(pid, 'stat');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
};

// Starts `probe` with `options` (with a spare ready beforehand when
// `ready`), and gives what it saw, and whether the spare launched it.
async function probed(start, options, ready) {
  if (ready) {
    await pty.prepare();
    assert.ok(native.sparePid() > 0, 'a spare is ready');
  }
  const before = native.sparePid();
  const term = await start('python3', [probe, 'a b', ''], options);
  // The program runs until its line is read, and its parent is the launcher.
  const launcher = await eventually(() => procFile(term.pid, 'stat') && parentOf(term.pid), 'the program started');
  const { output, exit } = await finish(term);
  assert.equal(exit.exitCode, 0, output);
  return { seen: JSON.parse(output), throughSpare: launcher === before };
}

test('a launch through the spare gives the program what a cold launch gives', opts, async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-spare-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const cases = [
    { name: 'defaults', options: {} },
    { name: 'env, cwd, size and modes named', options: { env: { PATH: process.env.PATH, A: 'b c' }, cwd: scratch, cols: 132, rows: 7, modes: { echo: false, intr: 7 } } },
    { name: 'encoding null: node-pty\'s modes without iutf8', options: { encoding: null } },
  ];
  for (const c of cases) {
    for (const [how, start] of [['spawn()', async (...args) => pty.spawn(...args)], ['launch()', pty.launch]]) {
      await t.test(`${c.name}, ${how}`, async () => {
        const cold = await probed(start, { ...c.options, spare: false }, false);
        const spare = await probed(start, c.options, true);
        assert.equal(cold.throughSpare, false);
        assert.equal(spare.throughSpare, true);
        assert.deepEqual(spare.seen, cold.seen);
        assert.deepEqual(cold.seen.argv, ['a b', '']);
        assert.deepEqual(cold.seen.stdio, [true, true, true]);
        assert.deepEqual([cold.seen.session, cold.seen.group, cold.seen.foreground], ['pid', 'pid', 'pid']);
      });
    }
  }
});

test("the environment and directory of the moment of the call, not of the spare's start", opts, async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-spare-'));
  const saved = { cwd: process.cwd(), value: process.env.KOVA_SPARE_TEST };
  t.after(() => {
    process.chdir(saved.cwd);
    if (saved.value === undefined) delete process.env.KOVA_SPARE_TEST;
    else process.env.KOVA_SPARE_TEST = saved.value;
    fs.rmSync(scratch, { recursive: true, force: true });
  });
  for (const [how, start] of [['spawn()', async (...args) => pty.spawn(...args)], ['launch()', pty.launch]]) {
    await t.test(how, async () => {
      process.env.KOVA_SPARE_TEST = 'before';
      process.chdir(saved.cwd);
      await pty.prepare();
      // Changed once the spare has started.
      process.env.KOVA_SPARE_TEST = `after, ${how}`;
      process.chdir(scratch);
      const { seen, throughSpare } = await probed(start, {}, true);
      assert.equal(seen.env.KOVA_SPARE_TEST, `after, ${how}`);
      assert.equal(seen.cwd, scratch);
      assert.equal(seen.env.PWD, scratch);
      assert.equal(throughSpare, true);
    });
  }
});

test('a launch through the spare is not held up by another process holding its channel', opts, async () => {
  // A launch leaves the next spare starting: the descriptors that come
  // with it are its own, its channel among them.
  await pty.prepare();
  // Each descriptor with what it names (socket:[inode], pipe:[inode]...).
  const open = () => fs.readdirSync('/proc/self/fd').flatMap((fd) => {
    try {
      return [[Number(fd), fs.readlinkSync(`/proc/self/fd/${fd}`)]];
    } catch {
      return []; // the directory's own, closed by now
    }
  });
  const before = new Set(open().map(([, target]) => target));
  await finish(pty.spawn('/bin/true'));
  await eventually(() => native.sparePid() > 0, 'the next spare ready');
  const spareFds = open().filter(([, target]) => !before.has(target)).map(([fd]) => fd);
  assert.ok(spareFds.length > 0);
  const spare = native.sparePid();
  const holder = childProcess.spawn('sleep', ['30'], { stdio: ['ignore', 'ignore', 'ignore', ...spareFds] });
  try {
    await eventually(() => procFile(holder.pid, 'cmdline')?.startsWith('sleep\0'), 'the holder runs');
    // Were the request's end its channel's close, the launch would wait
    // for the holder's copy and fail at its timeout.
    const term = pty.spawn('/bin/sh', ['-c', 'echo $PPID'], { timeout: 5000 });
    const { output, exit } = await finish(term);
    assert.deepEqual(exit, { exitCode: 0, signal: 0 });
    assert.equal(Number(output.trim()), spare);
  } finally {
    holder.kill('SIGKILL');
  }
});

test('a spare by default, after the first launch or from prepare() on; none where turned off', opts, async (t) => {
  // Each in a process of its own, which has launched nothing before: its
  // children once the package is loaded, what its first launch went
  // through, and whether a spare waits after it.
  const script = (asked, options, expected) => `
    const pty = require(${JSON.stringify(path.join(__dirname, '..'))});
    const native = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const { children } = require(${JSON.stringify(path.join(__dirname, 'helpers'))});
    (async () => {
      await new Promise((resolve) => setTimeout(resolve, 100));
      const atLoad = children();
      ${asked}
      const before = native.sparePid();
      const term = pty.spawn('/bin/sh', ['-c', 'echo $PPID'], ${options});
      let output = '';
      term.onData((data) => { output += data; });
      await new Promise((resolve) => term.onExit(resolve));
      // The next spare starts on a thread of its own: awaited where it is
      // to come, a moment given where it is not.
      for (let i = 0; i < (${expected} ? 500 : 15) && native.sparePid() <= 0; ++i) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      const first = before > 0 && Number(output.trim()) === before ? 'spare' : 'cold';
      process.stdout.write(JSON.stringify({ atLoad, first, after: native.sparePid() > 0 }));
    })();`;
  const cases = [
    { name: 'by default', asked: '', options: '{}', env: {}, first: 'cold', after: true },
    { name: 'prepare() first', asked: 'await pty.prepare();', options: '{}', env: {}, first: 'spare', after: true },
    { name: 'spare: false', asked: '', options: '{ spare: false }', env: {}, first: 'cold', after: false },
    { name: 'KOVA_SPARE=0', asked: '', options: '{}', env: { KOVA_SPARE: '0' }, first: 'cold', after: false },
    { name: 'KOVA_SPARE=0, spare: true', asked: '', options: '{ spare: true }', env: { KOVA_SPARE: '0' }, first: 'cold', after: false },
    { name: 'prepare() with KOVA_SPARE=0', asked: 'await pty.prepare();', options: '{}', env: { KOVA_SPARE: '0' }, first: 'cold', after: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = { ...process.env, ...c.env };
      if (!('KOVA_SPARE' in c.env)) delete env.KOVA_SPARE;
      const { stdout } = await promisify(childProcess.execFile)(process.execPath,
        ['-e', script(c.asked, c.options, c.after)], { env, timeout: TIMEOUT_MS });
      assert.deepEqual(JSON.parse(stdout), { atLoad: [], first: c.first, after: c.after });
    });
  }
});

test('spares turned off: spare false, KOVA_SPARE=0', opts, async (t) => {
  const saved = process.env.KOVA_SPARE;
  t.after(() => {
    if (saved === undefined) delete process.env.KOVA_SPARE;
    else process.env.KOVA_SPARE = saved;
  });
  const cases = [
    { name: 'spare: false', options: { spare: false }, env: undefined },
    { name: 'KOVA_SPARE=0', options: {}, env: '0' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await pty.prepare();
      const spare = native.sparePid();
      if (c.env === undefined) delete process.env.KOVA_SPARE;
      else process.env.KOVA_SPARE = c.env;
      const { seen, throughSpare } = await probed(async (...args) => pty.spawn(...args), c.options, false);
      assert.equal(throughSpare, false);
      assert.equal(seen.argv.length, 2);
      // The spare there is neither used nor replaced.
      assert.equal(native.sparePid(), spare);
    });
  }
});

test('prepare(): a launcher that cannot be started is said so', opts, async () => {
  await assert.rejects(pty.prepare({ launcher: path.join(os.tmpdir(), 'kova-pty-no-launcher') }), {
    code: 'ERR_KOVA_LAUNCHER_NOT_FOUND', errno: -os.constants.errno.ENOENT,
  });
  await assert.rejects(pty.prepare({ launcher: 5 }), { code: 'ERR_INVALID_ARG_TYPE' });
});

test('no trace of a spare however the process or a worker ends', opts, async (t) => {
  const fixture = path.join(__dirname, 'fixtures', 'spare-exit.js');
  // The launcher under a name of this test's own, which its processes bear
  // (comm), zombies too, wherever they have gone.
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-spare-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const name = `kova-end-${process.pid % 100000}`;
  const launcher = path.join(scratch, name);
  fs.symlinkSync(path.resolve(process.env.KOVA_LAUNCHER || native.launcher), launcher);
  const named = () => fs.readdirSync('/proc').filter((pid) => /^\d+$/.test(pid) && procFile(pid, 'comm') === `${name}\n`);
  // The name is seen: a launcher of it here, waiting for its program.
  const term = pty.spawn('/bin/sh', ['-c', 'sleep 10'], { launcher, spare: false });
  assert.deepEqual(named(), [String(parentOf(term.pid))]);
  term.kill('SIGKILL');
  await finish(term);
  const cases = [
    { how: 'exit', code: 0 },
    { how: 'end', code: 0 },
    { how: 'once', code: 0 },
    { how: 'uncaught', code: 1, stderr: /^Error: the end$/m },
    { how: 'worker', code: 0 },
  ];
  for (const c of cases) {
    await t.test(c.how, async () => {
      // Bounded: a spare that kept the event loop alive would never end.
      const { code, stdout, stderr } = await new Promise((resolve) => {
        childProcess.execFile(process.execPath, [fixture, c.how], { env: { ...process.env, KOVA_LAUNCHER: launcher }, timeout: TIMEOUT_MS },
          (error, out, err) => resolve({ code: error ? error.code : 0, stdout: out, stderr: err }));
      });
      assert.equal(code, c.code, stderr);
      const [first, second] = stdout.trim().split('\n').map((line) => JSON.parse(line));
      if (c.how !== 'once') assert.ok(first.spare > 0, stdout);
      // Nothing of a launcher's (its outcome line, JSON) beside Node's own report.
      if (c.stderr) {
        assert.match(stderr, c.stderr);
        assert.doesNotMatch(stderr, /"ok"/);
      } else {
        assert.equal(stderr, '');
      }
      if (second) assert.deepEqual(second, { left: [], zombies: [] });
      // Gone: killed and collected, or, its caller gone, ended on its own
      // and collected by whoever took it in.
      await eventually(() => named().length === 0, `the spare gone (${named().join(' ')})`);
    });
  }
});

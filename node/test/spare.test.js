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

test('a spare only where asked for: prepare(), KOVA_SPARE=1, spare true', opts, async (t) => {
  // Each in a process of its own, which has launched nothing before.
  const script = (asked) => `
    const pty = require(${JSON.stringify(path.join(__dirname, '..'))});
    const native = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    (async () => {
      ${asked}
      await new Promise((resolve) => pty.spawn('/bin/true', [], OPTIONS).onExit(resolve));
      await new Promise((resolve) => setTimeout(resolve, 300));
      process.stdout.write(String(native.sparePid() > 0));
    })();`;
  const cases = [
    { name: 'not asked for', asked: '', options: '{}', env: {}, spare: false },
    { name: 'prepare()', asked: 'await pty.prepare();', options: '{}', env: {}, spare: true },
    { name: 'KOVA_SPARE=1', asked: '', options: '{}', env: { KOVA_SPARE: '1' }, spare: true },
    { name: 'spare: true', asked: '', options: '{ spare: true }', env: {}, spare: true },
    { name: 'prepare() with KOVA_SPARE=0', asked: 'await pty.prepare();', options: '{}', env: { KOVA_SPARE: '0' }, spare: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const env = { ...process.env, ...c.env };
      if (!('KOVA_SPARE' in c.env)) delete env.KOVA_SPARE;
      const { stdout } = await promisify(childProcess.execFile)(process.execPath,
        ['-e', script(c.asked).replace('OPTIONS', c.options)], { env, timeout: TIMEOUT_MS });
      assert.equal(stdout, String(c.spare));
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

test('no trace of a spare when the process or a worker ends', opts, async (t) => {
  const fixture = path.join(__dirname, 'fixtures', 'spare-exit.js');
  for (const how of ['exit', 'end', 'worker']) {
    await t.test(how, async () => {
      const { stdout, stderr } = await promisify(childProcess.execFile)(process.execPath, [fixture, how], { timeout: TIMEOUT_MS });
      const [first, second] = stdout.trim().split('\n').map((line) => JSON.parse(line));
      assert.ok(first.spare > 0);
      assert.equal(stderr, '');
      if (second) assert.deepEqual(second, { left: [], zombies: [] });
      // Gone: killed and collected, or, its caller gone, ended on its own.
      await eventually(() => procFile(first.spare, 'stat') === null, `the spare ${first.spare} gone`);
    });
  }
});

'use strict';
// launch(): the start on the thread pool, its errors as child_process's,
// and many at once.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const pty = require('..');
const { launchError } = require('../lib/errors');
const native = require('../lib/native');
const { version } = require('../package.json');
const { finish, children, zombies, TIMEOUT_MS } = require('./helpers');

const opts = { timeout: TIMEOUT_MS * 3 };

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-'));
const notExecutable = path.join(scratch, 'plain-file');
// A launcher from before the wait mode, which it answers as an unknown key.
const olderLauncher = path.join(scratch, 'older-kova');
fs.writeFileSync(olderLauncher, '#!/bin/sh\ncat >/dev/null\necho \'{"ok":false,"error":"unknown key","errno":0}\' >&2\nexit 1\n', { mode: 0o755 });
fs.writeFileSync(notExecutable, 'echo never\n', { mode: 0o644 });
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// Each row: the call, and the fields of the error it must fail with.
const failures = [
  {
    name: 'program not found', inProgram: true,
    file: 'kova-pty-no-such-program', args: ['a', 'b'],
    error: {
      message: 'execvp kova-pty-no-such-program ENOENT', code: 'ENOENT', errno: -2, syscall: 'execvp',
      path: 'kova-pty-no-such-program', spawnargs: ['a', 'b'], kind: 'ProgramNotFound',
    },
  },
  {
    name: 'working directory not found', inProgram: true,
    file: '/bin/sh', args: [], options: { cwd: path.join(scratch, 'missing') },
    error: {
      message: `chdir ${path.join(scratch, 'missing')} ENOENT`, code: 'ENOENT', errno: -2, syscall: 'chdir',
      path: path.join(scratch, 'missing'), spawnargs: [], kind: 'CwdNotFound',
    },
  },
  {
    name: 'working directory not a directory', inProgram: true,
    file: '/bin/sh', args: [], options: { cwd: notExecutable },
    error: { code: 'ENOTDIR', errno: -20, syscall: 'chdir', path: notExecutable, kind: 'CwdNotFound' },
  },
  {
    name: 'program not executable', inProgram: true,
    file: notExecutable, args: ['x'],
    error: {
      message: `execvp ${notExecutable} EACCES`, code: 'EACCES', errno: -13, syscall: 'execvp',
      path: notExecutable, spawnargs: ['x'], kind: 'SystemError',
    },
  },
  {
    name: 'launcher not found',
    file: '/bin/sh', args: [], options: { launcher: path.join(scratch, 'no-launcher') },
    error: {
      message: `the kova launcher ${path.join(scratch, 'no-launcher')} cannot be started (ENOENT): `
        + 'name its path in the launcher option or in KOVA_LAUNCHER',
      code: 'ERR_KOVA_LAUNCHER_NOT_FOUND', errno: -2, syscall: 'posix_spawn',
      path: path.join(scratch, 'no-launcher'), kind: 'LocalError',
    },
  },
  {
    name: 'launcher not found along PATH',
    file: '/bin/sh', args: [], options: { launcher: 'kova-pty-no-such-launcher' },
    error: { code: 'ERR_KOVA_LAUNCHER_NOT_FOUND', errno: -2, path: 'kova-pty-no-such-launcher' },
  },
  {
    name: 'a launcher older than the package',
    file: '/bin/sh', args: [], options: { launcher: olderLauncher },
    error: {
      message: `the kova launcher ${olderLauncher} is older than kova-pty ${version}: it answered "unknown key" `
        + 'to "wait" or "modes"; leave out the launcher option and KOVA_LAUNCHER to use the one built with the package, or install a newer kova',
      code: 'ERR_KOVA_LAUNCHER_TOO_OLD', path: olderLauncher, kind: 'LauncherTooOld',
    },
  },
  {
    name: 'NUL in an argument',
    file: '/bin/sh', args: ['a\0b'],
    error: { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', kind: 'Refused' },
  },
  {
    name: 'more arguments than the launcher takes',
    file: '/bin/sh', args: Array.from({ length: 64 }, String),
    error: { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', kind: 'Refused' },
  },
];

test('launch errors are rejections shaped like child_process errors', opts, async (t) => {
  for (const c of failures) {
    await t.test(c.name, async () => {
      await assert.rejects(pty.launch(c.file, c.args, c.options), c.error);
    });
  }
});

// Rows with inProgram failed once the program was being started: as with
// node-pty, spawn() gives a terminal that shows the error and exits with 1.
test('spawn: a program that cannot be started ends its terminal with the error; the rest throw', opts, async (t) => {
  for (const c of failures) {
    await t.test(c.name, async () => {
      if (!c.inProgram) {
        assert.throws(() => pty.spawn(c.file, c.args, c.options), c.error);
        return;
      }
      const term = pty.spawn(c.file, c.args, c.options);
      assert.equal(term.pid, undefined);
      assert.throws(() => { throw term.launchError; }, c.error);
      const { output, exit } = await finish(term);
      assert.equal(output, `${term.launchError.message}\r\n`);
      assert.deepEqual(exit, { exitCode: 1, signal: 0 });
      term.kill();
      term.resize(100, 30);
      assert.equal(term.write('ignored'), true);
    });
  }
});

test('system errors that libuv has no name for are named', () => {
  const cases = [
    { errorNumber: os.constants.errno.ECHILD, code: 'ECHILD' },
    { errorNumber: os.constants.errno.ENOENT, code: 'ENOENT' },
    { errorNumber: 999, code: 'Unknown system error -999' },
  ];
  for (const c of cases) {
    const native = { kind: 'SystemError', label: 'waitid', errorNumber: c.errorNumber };
    const error = launchError(native, { file: 'sh', args: [], launcher: 'kova' });
    assert.equal(error.code, c.code);
    assert.equal(error.message, `waitid sh ${c.code}`);
    assert.equal(error.errno, -c.errorNumber);
  }
});

test('arguments checked before anything starts', opts, async (t) => {
  const cases = [
    { name: 'file a number', call: () => pty.launch(5, []), error: TypeError },
    { name: 'args as a string', call: () => pty.launch('/bin/sh', '-c true'), error: TypeError },
    { name: 'cols negative', call: () => pty.launch('/bin/sh', [], { cols: -3 }), error: RangeError },
    { name: 'rows too large', call: () => pty.launch('/bin/sh', [], { rows: 70000 }), error: RangeError },
    { name: 'cwd a number', call: () => pty.launch('/bin/sh', [], { cwd: 5 }), error: TypeError },
    { name: 'name an object', call: () => pty.launch('/bin/sh', [], { name: {} }), error: TypeError },
    { name: 'env a string', call: () => pty.launch('/bin/sh', [], { env: 'A=1' }), error: TypeError },
    { name: 'options a string', call: () => pty.launch('/bin/sh', [], 'x'), error: TypeError },
    { name: 'uid', call: () => pty.launch('/bin/sh', [], { uid: 0 }), error: TypeError },
    { name: 'encoding unknown', call: () => pty.launch('/bin/sh', [], { encoding: 'utf9' }), error: TypeError },
  ];
  // The spare settled first: a launch with the default launcher replaces
  // any spare that the earlier tests' other launchers may still have
  // coming, and prepare() waits until the next one is ready.
  await finish(pty.spawn('/bin/true'));
  await pty.prepare();
  for (const c of cases) {
    await t.test(c.name, async () => {
      await assert.rejects(c.call(), c.error);
      // No launcher was started, none waits for a shell (the spare that
      // earlier launches left waits for a request).
      const live = children().filter((pid) => !zombies().includes(pid) && pid !== native.sparePid());
      assert.deepEqual(live, []);
    });
  }
});

test('launch resolves to a terminal like spawn', opts, async () => {
  const term = await pty.launch('/bin/sh', ['-c', 'echo "$0 $1"; exit 4', 'zero', 'one'], { cols: 50, rows: 10 });
  assert.equal(term.cols, 50);
  const { output, exit } = await finish(term);
  assert.equal(output, 'zero one\r\n');
  assert.deepEqual(exit, { exitCode: 4, signal: 0 });
});

test('the event loop runs while launches are in progress', opts, async () => {
  let ticks = 0;
  const timer = setInterval(() => { ticks += 1; }, 0);
  const launched = Array.from({ length: 20 }, () => pty.launch('true', []).then((term) => {
    const ended = finish(term);
    return { ticks, ended };
  }));
  const seen = await Promise.all(launched);
  clearInterval(timer);
  await Promise.all(seen.map(({ ended }) => ended));
  // Launched on the calling thread, every launch would be done before the
  // first tick.
  assert.ok(seen.some((s) => s.ticks > 0));
});

test('100 concurrent launches, each with its own output and exit code', opts, async () => {
  const count = 100;
  const results = await Promise.all(Array.from({ length: count }, async (_, i) => {
    const term = await pty.launch('/bin/sh', ['-c', `echo "terminal ${i}"; exit ${i}`]);
    return { pid: term.pid, ...(await finish(term)) };
  }));
  results.forEach(({ output, exit }, i) => {
    assert.equal(output, `terminal ${i}\r\n`);
    assert.deepEqual(exit, { exitCode: i, signal: 0 });
  });
  assert.equal(new Set(results.map((r) => r.pid)).size, count);
});

test('the launcher: the option, else KOVA_LAUNCHER, else the package\'s own, before PATH', opts, async (t) => {
  // A `kova` that only records that it was given a request: once it has
  // read it, since one started ahead as a spare waits for its request.
  const fakeDir = path.join(scratch, 'fake-bin');
  const marker = path.join(scratch, 'fake-ran');
  fs.mkdirSync(fakeDir, { recursive: true });
  const fake = path.join(fakeDir, 'kova');
  fs.writeFileSync(fake, `#!/bin/sh\ncat >/dev/null\necho ran > '${marker}'\nexit 3\n`, { mode: 0o755 });
  const real = process.env.KOVA_LAUNCHER;
  const saved = { PATH: process.env.PATH, KOVA_LAUNCHER: real };
  const setEnv = (values) => {
    for (const [name, value] of Object.entries(values)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  };
  t.after(() => setEnv(saved));
  const cases = [
    { name: "the package's own, though PATH has another", env: { PATH: `${fakeDir}:${saved.PATH}`, KOVA_LAUNCHER: undefined }, fakeRuns: false },
    { name: 'KOVA_LAUNCHER before the package\'s own', env: { KOVA_LAUNCHER: fake }, fakeRuns: true },
    { name: 'the option before KOVA_LAUNCHER', env: { KOVA_LAUNCHER: real }, options: { launcher: fake }, fakeRuns: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      fs.rmSync(marker, { force: true });
      setEnv({ ...saved, ...c.env });
      try {
        for (const start of [pty.spawn, pty.launch]) {
          if (c.fakeRuns) {
            await assert.rejects(async () => start('/bin/sh', ['-c', 'exit 0'], c.options));
          } else {
            const { exit } = await finish(await start('/bin/sh', ['-c', 'exit 6'], c.options));
            assert.deepEqual(exit, { exitCode: 6, signal: 0 });
          }
          assert.equal(fs.existsSync(marker), c.fakeRuns);
        }
      } finally {
        setEnv(saved);
      }
    });
  }
});

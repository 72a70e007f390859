'use strict';
// The node-pty-shaped terminal: what the program sees, its output, exit
// codes, signals, size, input and flow control.
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { promisify } = require('node:util');
const { Worker } = require('node:worker_threads');
const pty = require('..');
const { finish, waitForOutput, eventually, procState, TIMEOUT_MS } = require('./helpers');

const opts = { timeout: TIMEOUT_MS * 2 };

test('exit codes and signals, as node-pty reports them', opts, async (t) => {
  const cases = [
    { name: 'exit 0', script: 'exit 0', exit: { exitCode: 0, signal: 0 } },
    { name: 'exit 3', script: 'exit 3', exit: { exitCode: 3, signal: 0 } },
    { name: 'exit 255', script: 'exit 255', exit: { exitCode: 255, signal: 0 } },
    { name: 'killed by itself', script: 'kill -KILL $$', exit: { exitCode: 0, signal: 9 } },
    { name: 'ended by SIGTERM', script: 'kill -TERM $$; sleep 5', exit: { exitCode: 0, signal: 15 } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { exit } = await finish(pty.spawn('/bin/sh', ['-c', c.script]));
      assert.deepEqual(exit, c.exit);
    });
  }
});

test('a launcher killed on its own while its program runs: the status is lost, and said so', opts, async (t) => {
  // How the program is ended then: its pidfd still reaches it, the terminal closed or not.
  const cases = [
    { name: 'kill()', end: (term) => term.kill('SIGKILL') },
    { name: 'destroy(), then kill()', end: (term) => { term.destroy(); term.kill('SIGKILL'); } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      // Deaf to the hang-up: only the signal ends it.
      const term = pty.spawn('/bin/sh', ['-c', 'trap "" HUP; echo ready; exec sleep 30']);
      await waitForOutput(term, 'ready');
      const exited = new Promise((resolve) => term.onExit(resolve));
      // The program's parent is the launcher that waits for it.
      const stat = fs.readFileSync(`/proc/${term.pid}/stat`, 'latin1');
      const launcher = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      assert.notEqual(launcher, process.pid);
      process.kill(launcher, 'SIGKILL');
      const exit = await exited;
      assert.equal(exit.exitCode, -1);
      assert.equal(exit.error.code, 'ERR_KOVA_LAUNCHER_KILLED');
      assert.equal(exit.error.signal, 9);
      assert.match(exit.error.message, /^the launcher was killed by signal 9 while its program \(pid \d+\) ran: its status is lost$/);
      // The program runs on.
      assert.ok(fs.existsSync(`/proc/${term.pid}`));
      // Gone once its new parent has collected it.
      const ended = () => [null, 'Z'].includes(procState(term.pid));
      try {
        c.end(term);
        await eventually(ended, 'the program ended');
      } finally {
        if (!ended()) process.kill(term.pid, 'SIGKILL');
      }
    });
  }
});

test('a launcher exiting on its own while its program runs: the status is lost, and said so', opts, async () => {
  const launcher = path.join(__dirname, 'fixtures', 'launcher-exiting-first.py');
  const term = pty.spawn('ignored', [], { launcher });
  const exited = new Promise((resolve) => term.onExit(resolve));
  await waitForOutput(term, 'ready');
  const exit = await exited;
  assert.equal(exit.exitCode, -1);
  assert.equal(exit.error.code, 'ERR_KOVA_LAUNCHER_EXITED');
  assert.equal(exit.error.exitCode, 5);
  assert.match(exit.error.message, /^the launcher exited with status 5 while its program \(pid \d+\) ran: its status is lost$/);
  assert.ok(fs.existsSync(`/proc/${term.pid}`));
  term.kill('SIGKILL');
  await eventually(() => [null, 'Z'].includes(procState(term.pid)), 'the program ended');
});

test('statuses where the kernel has no pidfds', opts, async () => {
  const fixtures = path.join(__dirname, 'fixtures');
  const { stdout } = await promisify(childProcess.execFile)('python3',
    [path.join(fixtures, 'without-pidfd.py'), process.execPath, path.join(fixtures, 'statuses.js')],
    { timeout: TIMEOUT_MS });
  assert.deepEqual(JSON.parse(stdout), {
    exited: { exitCode: 3, signal: 0 },
    killed: { exitCode: 0, signal: 15 },
    launched: { exitCode: 0, signal: 9 },
    seccomp: 2,
  });
});

test('kill() sends the signal through the pidfd', opts, async (t) => {
  const cases = [
    { name: 'default SIGHUP', signal: undefined, number: 1 },
    { name: 'SIGTERM', signal: 'SIGTERM', number: 15 },
    { name: 'SIGKILL', signal: 'SIGKILL', number: 9 },
    { name: 'SIGINT', signal: 'SIGINT', number: 2 },
    { name: 'a number', signal: 9, number: 9 },
    // node-pty's kill() sends SIGHUP for any falsy signal.
    { name: '0, as node-pty: SIGHUP', signal: 0, number: 1 },
    { name: 'null, as node-pty: SIGHUP', signal: null, number: 1 },
    { name: "'', as node-pty: SIGHUP", signal: '', number: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const term = pty.spawn('sleep', ['30']);
      const done = finish(term);
      term.kill(c.signal);
      const { exit } = await done;
      assert.deepEqual(exit, { exitCode: 0, signal: c.number });
      term.kill('SIGTERM'); // after the end: nothing, no throw
    });
  }
  await t.test('an unknown signal name throws', () => {
    const term = pty.spawn('sleep', ['30']);
    assert.throws(() => term.kill('SIGNOPE'), { name: 'TypeError', code: 'ERR_UNKNOWN_SIGNAL' });
    term.kill('SIGKILL');
    return finish(term);
  });
});

test('what the program sees', opts, async (t) => {
  const env = { PATH: process.env.PATH, FOO: 'bar baz' };
  const cases = [
    { name: 'TERM from name', options: { name: 'vt100', env }, script: 'echo "$TERM"', output: 'vt100\r\n' },
    { name: 'TERM from env', options: { env: { ...env, TERM: 'dumb' } }, script: 'echo "$TERM"', output: 'dumb\r\n' },
    { name: 'TERM default', options: { env }, script: 'echo "$TERM"', output: 'xterm\r\n' },
    { name: 'env', options: { env }, script: 'echo "$FOO"', output: 'bar baz\r\n' },
    { name: 'cwd', options: { cwd: os.tmpdir() }, script: 'pwd', output: `${os.tmpdir()}\r\n` },
    { name: 'PWD from cwd', options: { cwd: os.tmpdir() }, script: 'echo "$PWD"', output: `${os.tmpdir()}\r\n` },
    { name: 'PWD from cwd, with env', options: { cwd: os.tmpdir(), env }, script: 'echo "$PWD"', output: `${os.tmpdir()}\r\n` },
    { name: 'PWD without cwd', options: { env: { ...env, PWD: '/elsewhere' } }, script: 'echo "$PWD"', output: `${process.cwd()}\r\n` },
    { name: 'size', options: { cols: 132, rows: 43 }, script: 'stty size', output: '43 132\r\n' },
    { name: 'default size', options: {}, script: 'stty size', output: '24 80\r\n' },
    { name: 'a terminal on stdin, stdout, stderr', options: {}, script: 'test -t 0 && test -t 1 && test -t 2 && echo yes', output: 'yes\r\n' },
    { name: 'session leader', options: {}, script: 'echo $(cut -d" " -f6 /proc/$$/stat) $$', output: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const term = pty.spawn('/bin/sh', ['-c', c.script], c.options);
      const { output, exit } = await finish(term);
      assert.equal(exit.exitCode, 0);
      if (c.output !== null) {
        assert.equal(output, c.output);
      } else {
        const [sid, pid] = output.trim().split(' ');
        assert.equal(sid, pid);
        assert.equal(Number(pid), term.pid);
      }
    });
  }
});

test('without env, the environment of this process as it is now', opts, async (t) => {
  const saved = { TERM: process.env.TERM, PWD: process.env.PWD, KOVA_PTY_TEST: process.env.KOVA_PTY_TEST };
  t.after(() => {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  });
  const cases = [
    { name: 'a variable set at run time', set: { KOVA_PTY_TEST: 'a b=c', TERM: 'screen' }, options: {}, script: 'echo "$KOVA_PTY_TEST $TERM"', output: 'a b=c screen\r\n' },
    { name: 'a variable set at run time, TERM from name', set: { KOVA_PTY_TEST: 'd' }, options: { name: 'vt100' }, script: 'echo "$KOVA_PTY_TEST $TERM"', output: 'd vt100\r\n' },
    { name: 'a variable deleted at run time', set: { KOVA_PTY_TEST: undefined }, options: {}, script: 'echo "${KOVA_PTY_TEST-unset}"', output: 'unset\r\n' },
    { name: 'a variable deleted at run time, TERM from name', set: { KOVA_PTY_TEST: undefined }, options: { name: 'vt100' }, script: 'echo "${KOVA_PTY_TEST-unset}"', output: 'unset\r\n' },
    { name: 'TERM from the environment', set: { TERM: 'screen' }, options: {}, script: 'echo "$TERM"', output: 'screen\r\n' },
    { name: 'TERM from name', set: { TERM: 'screen' }, options: { name: 'vt220' }, script: 'echo "$TERM"', output: 'vt220\r\n' },
    { name: 'TERM default', set: { TERM: undefined }, options: {}, script: 'echo "$TERM"', output: 'xterm\r\n' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      for (const [name, value] of Object.entries(c.set)) {
        if (value === undefined) delete process.env[name];
        else process.env[name] = value;
      }
      for (const start of [pty.spawn, async (...args) => pty.launch(...args)]) {
        const { output } = await finish(await start('/bin/sh', ['-c', c.script], c.options));
        assert.equal(output, c.output);
      }
    });
  }
  await t.test('launch() takes it at the call, however long the thread pool takes to start it', async () => {
    // TERM and PWD as they are, so that nothing needs setting in the environment.
    Object.assign(process.env, { TERM: 'screen', PWD: process.cwd(), KOVA_PTY_TEST: 'at the call' });
    // Every thread of the pool busy for a while: the launch waits its turn.
    const pool = Number(process.env.UV_THREADPOOL_SIZE) || 4;
    const busy = Array.from({ length: pool }, () => promisify(crypto.pbkdf2)('p', 's', 300000, 32, 'sha256'));
    const launched = pty.launch('/bin/sh', ['-c', 'echo "$KOVA_PTY_TEST"']);
    process.env.KOVA_PTY_TEST = 'changed after';
    const { output } = await finish(await launched);
    await Promise.all(busy);
    assert.equal(output, 'at the call\r\n');
  });
});

test('an environment of any size reaches the program', opts, async (t) => {
  // 400 variables of 300 bytes: more than a request can carry.
  const big = Object.fromEntries(Array.from({ length: 400 }, (_, i) => [`KOVA_BIG_${i}`, `${i}:${'v'.repeat(296)}`]));
  const script = 'env | grep -c "^KOVA_BIG_"; printf %s "$KOVA_BIG_399" | wc -c; echo "$TERM"';
  t.after(() => { for (const name of Object.keys(big)) delete process.env[name]; });
  const cases = [
    { name: 'options.env', before: () => {}, options: { env: { ...process.env, ...big } }, term: process.env.TERM || 'xterm' },
    { name: "this process's, as it is", before: () => Object.assign(process.env, big), options: {}, term: process.env.TERM || 'xterm' },
    { name: "this process's, TERM from name", before: () => Object.assign(process.env, big), options: { name: 'xterm-256color' }, term: 'xterm-256color' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      c.before();
      for (const start of [pty.spawn, async (...args) => pty.launch(...args)]) {
        const { output, exit } = await finish(await start('/bin/sh', ['-c', script], c.options));
        assert.equal(exit.exitCode, 0);
        assert.equal(output, `400\r\n300\r\n${c.term}\r\n`);
      }
    });
  }
});

test('modes are set before the program starts', opts, async (t) => {
  // The program's first act is to print its modes.
  const cases = [
    { name: 'echo off, intr ^G', modes: { echo: false, intr: 7 }, seen: [/(^| )-echo( |$)/m, /intr = \^G;/] },
    { name: 'icanon off, min 1, erase disabled', modes: { icanon: false, min: 1, erase: 0 }, seen: [/-icanon/, /min = 1;/, /erase = <undef>;/] },
    { name: "none: node-pty's", modes: {}, seen: [/(^| )echo( |$)/m, /intr = \^C;/, / brkint /, / ixany imaxbel iutf8\b/, /eol = M-\^\?; eol2 = M-\^\?;/] },
    { name: "one of node-pty's changed", modes: { imaxbel: false }, seen: [/ ixany -imaxbel iutf8\b/] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      for (const start of [pty.spawn, async (...args) => pty.launch(...args)]) {
        const { output, exit } = await finish(await start('stty', ['-a'], { modes: c.modes }));
        assert.equal(exit.exitCode, 0);
        for (const pattern of c.seen) assert.match(output, pattern);
      }
    });
  }
  await t.test('modes refused before anything starts', () => {
    const refused = [
      { modes: { nosuchmode: true }, error: { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', kind: 'Refused' } },
      { modes: { intr: 256 }, error: { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', kind: 'Refused' } },
      { modes: { echo: 'no' }, error: { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' } },
      { modes: { intr: 1.5 }, error: { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' } },
    ];
    for (const r of refused) {
      assert.throws(() => pty.spawn('/bin/true', [], { modes: r.modes }), r.error, JSON.stringify(r.modes));
    }
  });
});

test("typed input is taken as in node-pty's terminal: an erase takes back a whole UTF-8 character", opts, async (t) => {
  // é, an erase, x and the end of the input, into od -c.
  const cases = [
    { name: 'output as UTF-8, the default: iutf8, as node-pty', options: {}, seen: '0000000   x  \\n' },
    { name: 'output as Buffers: no iutf8, as node-pty', options: { encoding: null }, seen: '0000000 303   x  \\n' },
    { name: 'iutf8 turned off in options.modes', options: { modes: { iutf8: false } }, seen: '0000000 303   x  \\n' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const term = pty.spawn('od', ['-c'], c.options);
      const done = finish(term);
      term.write('\u00e9\x7fx\r\x04');
      const { output } = await done;
      assert.ok(String(output).includes(`${c.seen}\r\n`), JSON.stringify(String(output)));
    });
  }
});

const nodePtyPath = path.join(process.env.KOVA_PTY_PEER || path.join(__dirname, 'peer'), 'node_modules', 'node-pty');
test("the terminal's modes are node-pty's", {
  ...opts,
  skip: !fs.existsSync(nodePtyPath) && process.env.CI !== 'true' && 'node-pty is not installed in test/peer',
}, async (t) => {
  // eslint-disable-next-line global-require
  const nodePty = require(nodePtyPath);
  for (const encoding of ['utf8', null]) {
    await t.test(`encoding ${encoding}`, async () => {
      const seen = [];
      for (const library of [pty, nodePty]) {
        const { output } = await finish(library.spawn('stty', ['-a'], { encoding, env: { PATH: process.env.PATH } }));
        seen.push(String(output));
      }
      // The one difference: no control flags can be set (hupcl, which a
      // pseudo-terminal does nothing with).
      assert.equal(seen[0], seen[1].replace(' hupcl ', ' -hupcl '));
    });
  }
});

test('pid, cols, rows and process', opts, async (t) => {
  const term = pty.spawn('sleep', ['30'], { cols: 90, rows: 20 });
  assert.ok(term.pid > 0);
  assert.equal(term.cols, 90);
  assert.equal(term.rows, 20);
  assert.equal(term.process, 'sleep');
  const done = finish(term);
  term.kill('SIGKILL');
  await done;
  await t.test("process is the foreground program's first argument, as node-pty gives it", async () => {
    const shell = pty.spawn('/bin/sh', ['-c', 'echo ready; exec /bin/sleep 30']);
    await waitForOutput(shell, 'ready');
    const ended = finish(shell);
    await eventually(() => shell.process === '/bin/sleep', 'the foreground program is /bin/sleep');
    shell.kill('SIGKILL');
    await ended;
  });
});

test('without a file, sh is started, as node-pty does', opts, async () => {
  for (const file of [undefined, null, '']) {
    const { output } = await finish(pty.spawn(file, ['-c', 'echo "$0"']));
    assert.equal(output, 'sh\r\n');
  }
  // No arguments at all: an interactive sh.
  const term = pty.spawn();
  const done = finish(term);
  term.write('exit 7\r');
  const { exit } = await done;
  assert.deepEqual(exit, { exitCode: 7, signal: 0 });
});

test('resize is seen by the program', opts, async (t) => {
  // The program prints its window size (rows, cols, width, height in
  // pixels) once a line has been typed.
  const script = 'stty -echo; echo ready; read line; python3 -c \'import fcntl, struct, termios; '
    + 'print(*struct.unpack("4H", fcntl.ioctl(0, termios.TIOCGWINSZ, bytes(8))))\'';
  const cases = [
    { name: 'whole numbers', args: [120, 40], seen: '40 120 0 0', cols: 120, rows: 40 },
    { name: 'fractions cut, as node-pty does', args: [80.7, 24.2], seen: '24 80 0 0', cols: 80, rows: 24 },
    { name: 'a pixel size', args: [100, 30, { width: 800, height: 600 }], seen: '30 100 800 600', cols: 100, rows: 30 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const term = pty.spawn('/bin/sh', ['-c', script], { cols: 10, rows: 5 });
      const done = finish(term);
      await waitForOutput(term, 'ready');
      term.resize(...c.args);
      assert.equal(term.cols, c.cols);
      assert.equal(term.rows, c.rows);
      term.write('\r');
      const { output } = await done;
      assert.equal(output, `ready\r\n${c.seen}\r\n`);
    });
  }
  await t.test('sizes out of range throw', async () => {
    const term = pty.spawn('sleep', ['30']);
    for (const args of [[0, 10], [10, 0], [0.5, 10], [65536, 10], [NaN, 10], [Infinity, 10], [10, 10, { width: -1, height: 0 }]]) {
      assert.throws(() => term.resize(...args), RangeError, String(args));
    }
    const done = finish(term);
    term.kill('SIGKILL');
    await done;
  });
});

test('input is typed into the terminal', opts, async (t) => {
  const cases = [
    { name: 'a string', input: 'hello\r', output: 'got:hello' },
    { name: 'a Buffer', input: Buffer.from('bytes\r'), output: 'got:bytes' },
    { name: 'unicode', input: 'é€😀\r', output: 'got:é€😀' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const term = pty.spawn('/bin/sh', ['-c', 'stty -echo; echo ready; read line; echo "got:$line"']);
      const done = finish(term);
      await waitForOutput(term, 'ready');
      term.write(c.input);
      const { output } = await done;
      assert.equal(output, `ready\r\n${c.output}\r\n`);
    });
  }
  await t.test('more input than the terminal holds at once', async () => {
    // 200 lines of 1000 bytes: the terminal takes about 4 KiB before the
    // program reads, so the rest waits in the queue.
    const line = 'x'.repeat(999);
    const term = pty.spawn('/bin/sh', ['-c', 'stty -echo -icanon; echo ready; head -c 200000 | wc -c']);
    const done = finish(term);
    await waitForOutput(term, 'ready');
    for (let i = 0; i < 200; ++i) term.write(`${line}\n`);
    const { output } = await done;
    assert.equal(output.replace(/\s+/g, ' ').trim(), 'ready 200000');
  });
});

test('write() holds back above the high-water mark and emits drain', opts, async (t) => {
  const cases = [
    { name: 'the default mark', options: {}, mark: 16384 },
    { name: 'a mark of its own', options: { writableHighWaterMark: 100000 }, mark: 100000 },
  ];
  const total = 200000;
  const chunk = 'y'.repeat(1000);
  for (const c of cases) {
    await t.test(c.name, async () => {
      // The program reads its input only once the file exists.
      const go = path.join(os.tmpdir(), `kova-pty-go-${process.pid}-${c.mark}`);
      fs.rmSync(go, { force: true });
      t.after(() => fs.rmSync(go, { force: true }));
      const script = `stty -echo -icanon; echo ready; while [ ! -e ${go} ]; do sleep 0.02; done; head -c ${total} | wc -c`;
      const term = pty.spawn('/bin/sh', ['-c', script], c.options);
      assert.equal(term.writableHighWaterMark, c.mark);
      const done = finish(term);
      await waitForOutput(term, 'ready');
      let drains = 0;
      term.onDrain(() => { drains += 1; });
      const drained = new Promise((resolve) => term.once('drain', resolve));
      const answers = [];
      for (let written = 0; written < total; written += chunk.length) {
        const queued = term.writableLength;
        answers.push([term.write(chunk), queued]);
      }
      // Each answer says whether the queue is below the mark after the write.
      assert.ok(answers.some(([ok]) => !ok));
      assert.ok(answers.every(([ok], i) => ok === ((answers[i + 1]?.[1] ?? term.writableLength) < c.mark)));
      assert.equal(term.writableNeedDrain, true);
      await new Promise((resolve) => setTimeout(resolve, 100));
      assert.equal(drains, 0);
      fs.writeFileSync(go, '');
      await drained;
      assert.equal(term.writableLength, 0);
      assert.equal(term.writableNeedDrain, false);
      const { output } = await done;
      assert.equal(output.replace(/\s+/g, ' ').trim(), `ready ${total}`);
      assert.equal(drains, 1);
    });
  }
  // Nothing left queued, nothing to wait for, whatever the mark (a Node stream's too).
  for (const [name, options] of [['the default mark', {}], ['a mark of 0', { writableHighWaterMark: 0 }]]) {
    await t.test(`a write the terminal takes at once: true and no drain, ${name}`, async () => {
      const term = pty.spawn('/bin/sh', ['-c', 'stty -echo; read line; echo "got:$line"'], options);
      const done = finish(term);
      let drains = 0;
      term.on('drain', () => { drains += 1; });
      assert.equal(term.write('short\r'), true);
      assert.equal(term.writableLength, 0);
      assert.equal(term.writableNeedDrain, false);
      const { output } = await done;
      assert.match(output, /got:short\r\n$/);
      assert.equal(drains, 0);
    });
  }
});

test('output kept whole, and exit only after the last of it', opts, async (t) => {
  const node = process.execPath;
  const cases = [
    {
      name: 'many lines',
      file: 'seq', args: ['1', '100000'],
      expected: Array.from({ length: 100000 }, (_, i) => `${i + 1}\r\n`).join(''),
    },
    {
      name: 'unicode split across reads',
      file: node, args: ['-e', "process.stdout.write('é€😀'.repeat(50000))"],
      expected: 'é€😀'.repeat(50000),
    },
    {
      name: 'a last write right before exit',
      file: '/bin/sh', args: ['-c', 'printf last; exit 7'],
      expected: 'last', exitCode: 7,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { output, exit } = await finish(pty.spawn(c.file, c.args));
      assert.equal(exit.exitCode, c.exitCode ?? 0);
      assert.equal(output.length, c.expected.length);
      assert.ok(output === c.expected, 'the output differs from what was written');
    });
  }
  await t.test('worker threads reading at once each get their own output', async () => {
    // Each worker's terminal writes one letter, 4 MB of it, while the others write theirs.
    const reader = `
const { parentPort, workerData } = require('node:worker_threads');
const pty = require(workerData.kovaPty);
const term = pty.spawn('/bin/sh', ['-c', 'head -c 4000000 /dev/zero | tr "\\\\0" ' + workerData.letter]);
let length = 0;
let foreign = 0;
term.onData((data) => {
  length += data.length;
  for (const ch of data) if (ch !== workerData.letter) foreign += 1;
});
term.onExit(() => parentPort.postMessage({ length, foreign }));
`;
    const results = await Promise.all(['a', 'b', 'c', 'd'].map((letter) => new Promise((resolve, reject) => {
      const worker = new Worker(reader, { eval: true, workerData: { kovaPty: path.join(__dirname, '..'), letter } });
      worker.once('message', resolve);
      worker.once('error', reject);
    })));
    assert.deepEqual(results, Array(4).fill({ length: 4000000, foreign: 0 }));
  });
  await t.test('encoding null gives Buffers, bytes as they are', async () => {
    const { output } = await finish(pty.spawn('printf', ['\\377\\376\\001'], { encoding: null }));
    assert.ok(Buffer.isBuffer(output));
    assert.deepEqual([...output], [0xff, 0xfe, 0x01]);
  });
});

test('pause holds the program back, resume lets it finish', opts, async () => {
  const total = 300000;
  const term = pty.spawn('/bin/sh', ['-c', `head -c ${total} /dev/zero | tr '\\0' a; echo; echo end`]);
  term.pause();
  let exited = false;
  const done = finish(term).then((result) => {
    exited = true;
    return result;
  });
  // Paused, the terminal fills up and the program blocks in its writes.
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(exited, false);
  term.resume();
  const { output, exit } = await done;
  assert.equal(exit.exitCode, 0);
  assert.equal(output.length, total + 7);
  assert.ok(output === `${'a'.repeat(total)}\r\nend\r\n`, 'the output differs from what was written');
});

test('handleFlowControl: XOFF and XON pause and resume', opts, async () => {
  const term = pty.spawn('/bin/sh', ['-c', 'head -c 300000 /dev/zero | tr "\\0" b'], { handleFlowControl: true });
  let exited = false;
  const done = finish(term).then((result) => {
    exited = true;
    return result;
  });
  term.write('\x13');
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(exited, false);
  term.write('\x11');
  const { output } = await done;
  assert.equal(output.length, 300000);
  assert.ok(output === 'b'.repeat(300000), 'the output differs from what was written');
});

test('destroy hangs the terminal up', opts, async () => {
  const term = pty.spawn('sleep', ['30']);
  const done = finish(term);
  term.destroy();
  const { exit } = await done;
  assert.deepEqual(exit, { exitCode: 0, signal: 1 });
});

test('on("data") and on("exit") as with node-pty', opts, async () => {
  const term = pty.spawn('/bin/sh', ['-c', 'echo hi; exit 5']);
  const result = await new Promise((resolve) => {
    let data = '';
    term.on('data', (chunk) => { data += chunk; });
    term.on('exit', (code, signal) => resolve({ data, code, signal }));
  });
  assert.deepEqual(result, { data: 'hi\r\n', code: 5, signal: 0 });
});

test('a disposed listener hears nothing more', opts, async () => {
  const term = pty.spawn('/bin/sh', ['-c', 'echo one; read x; echo two']);
  let heard = '';
  const listener = term.onData((chunk) => { heard += chunk; });
  await waitForOutput(term, 'one');
  listener.dispose();
  const done = finish(term);
  term.write('\r');
  const { output } = await done;
  assert.match(output, /two/);
  assert.doesNotMatch(heard, /two/);
});

test('a launcher held up after its program has ended holds the event loop up no more than any other wait', opts, async () => {
  const term = pty.spawn('/bin/sh', ['-c', 'echo ready; exec sleep 30']);
  const done = finish(term);
  await waitForOutput(term, 'ready');
  const stat = fs.readFileSync(`/proc/${term.pid}/stat`, 'latin1');
  const launcher = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  // Stopped, the launcher cannot collect its program nor exit: once it is
  // (a launcher that has not run since the signal came would still collect
  // a program that ends first).
  process.kill(launcher, 'SIGSTOP');
  try {
    await eventually(() => /\) T/.test(fs.readFileSync(`/proc/${launcher}/stat`, 'latin1')), 'the launcher stopped');
    term.kill('SIGTERM');
    await eventually(() => /\) Z/.test(fs.readFileSync(`/proc/${term.pid}/stat`, 'latin1')), 'the program ended');
    // Turns of the loop meanwhile: each took a wait of milliseconds for the
    // launcher when its end was looked for in every turn.
    let turns = 0;
    const until = Date.now() + 500;
    await new Promise((resolve) => {
      const turn = () => {
        turns += 1;
        if (Date.now() < until) setImmediate(turn);
        else resolve();
      };
      setImmediate(turn);
    });
    assert.ok(turns > 200, `${turns} turns in 500 ms`);
  } finally {
    process.kill(launcher, 'SIGCONT');
  }
  const { exit } = await done;
  assert.deepEqual(exit, { exitCode: 0, signal: 15 });
});

'use strict';
// Terminals beside child_process's children: each keeps its exit code, and
// the orphans they leave go to init, never to this process.
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { promisify } = require('node:util');
const pty = require('..');
const { finish, children, procFile, zombies, eventually, TIMEOUT_MS } = require('./helpers');

const opts = { timeout: TIMEOUT_MS * 3 };

function exitOf(child) {
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
}

test.before(async () => {
  await finish(pty.spawn('true', []));
});

test('orphans of child_process children are reaped, their exit codes stay right', opts, async (t) => {
  const cases = [
    { name: 'spawn leaving a background job', run: (i) => exitOf(childProcess.spawn('/bin/sh', ['-c', `sleep 0.2 & exit ${i}`])), code: (i) => i },
    { name: 'exec', run: (i) => new Promise((resolve) => childProcess.exec(`sleep 0.2 & exit ${i}`, (error) => resolve({ code: error.code, signal: null }))), code: (i) => i },
    { name: 'spawn killed', run: () => { const c = childProcess.spawn('sleep', ['5']); c.kill('SIGTERM'); return exitOf(c); }, code: () => null, signal: 'SIGTERM' },
    { name: 'execSync', run: (i) => { try { childProcess.execSync(`sleep 0.1 & exit ${i}`); return { code: 0, signal: null }; } catch (e) { return { code: e.status, signal: null }; } }, code: (i) => i },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const results = await Promise.all(Array.from({ length: 10 }, (_, i) => c.run(i + 1)));
      results.forEach((result, i) => {
        assert.deepEqual(result, { code: c.code(i + 1), signal: c.signal ?? null });
      });
      // The background sleeps end after 0.2 s, as orphans of this process.
      await eventually(() => zombies().length === 0 && noSleepChildren(), 'orphans reaped');
    });
  }
});

test('a background job left in the terminal is reaped once it ends', opts, async () => {
  const term = pty.spawn('/bin/sh', ['-c', 'sleep 0.3 & echo started']);
  const { output, exit } = await finish(term);
  assert.equal(output, 'started\r\n');
  assert.equal(exit.exitCode, 0);
  await eventually(() => zombies().length === 0 && noSleepChildren(), 'background job reaped');
});

test('a child started before kova-pty was loaded keeps its exit code', opts, async () => {
  const fixture = path.join(__dirname, 'fixtures', 'child-before-load.js');
  const { stdout } = await promisify(childProcess.execFile)(process.execPath, [fixture], { timeout: TIMEOUT_MS });
  assert.deepEqual(JSON.parse(stdout), { code: 7, signal: null });
});

// No child of this process is running sleep (every adopted one has ended).
function noSleepChildren() {
  return !children().some((pid) => procFile(pid, 'comm')?.trim() === 'sleep');
}

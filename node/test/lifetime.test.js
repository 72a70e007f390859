'use strict';
// A terminal's memory once it has ended: the addon lets go of it, so the
// collector takes what its user has dropped; a running one stays alive.
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { promisify } = require('node:util');
const { procFile, TIMEOUT_MS } = require('./helpers');

test('ended terminals are collected, a running one is not', { timeout: TIMEOUT_MS * 3 }, async () => {
  const fixture = path.join(__dirname, 'fixtures', 'collect.js');
  const { stdout } = await promisify(childProcess.execFile)(process.execPath, ['--expose-gc', fixture],
    { timeout: TIMEOUT_MS * 2 });
  const result = JSON.parse(stdout);
  assert.equal(result.collected, result.total);
  assert.deepEqual(result.late, { output: 'late\r\n', exit: { exitCode: 4, signal: 0 } });
});

test("a job left holding the terminal does not keep Node running after the program's exit", { timeout: TIMEOUT_MS * 2 }, async () => {
  const fixture = path.join(__dirname, 'fixtures', 'background-job.js');
  const { stdout } = await promisify(childProcess.execFile)(process.execPath, [fixture], { timeout: TIMEOUT_MS });
  const { exitCode, job } = JSON.parse(stdout);
  assert.equal(exitCode, 0);
  try {
    // Node ended while the job (a 20 s sleep) still ran.
    assert.match(procFile(job, 'cmdline') ?? '', /^sleep\0/);
  } finally {
    try { process.kill(job, 'SIGKILL'); } catch { /* already gone */ }
  }
});

test('a worker thread ended while its terminals launch or run', { timeout: TIMEOUT_MS * 3 }, async (t) => {
  const fixture = path.join(__dirname, 'fixtures', 'worker-ended.js');
  for (const when of ['launching', 'running']) {
    await t.test(when, async () => {
      const { stdout } = await promisify(childProcess.execFile)(process.execPath, [fixture, when], { timeout: TIMEOUT_MS });
      assert.deepEqual(JSON.parse(stdout), { left: [] });
    });
  }
});

test('two descriptors per live terminal: 480 and more under a limit of 1024, each signalled and waited for, and a clean EMFILE past them', { timeout: TIMEOUT_MS * 3 }, async (t) => {
  const fixture = path.join(__dirname, 'fixtures', 'many-terminals.js');
  for (const how of ['cold', 'spare']) {
    await t.test(how, async () => {
      const { stdout } = await promisify(childProcess.execFile)('/bin/sh',
        ['-c', 'ulimit -n 1024 && exec "$0" "$1" "$2"', process.execPath, fixture, how], { timeout: TIMEOUT_MS * 2 });
      const result = JSON.parse(stdout);
      assert.ok(result.terminals >= 480, `${result.terminals} terminals`);
      // The spare's own descriptors come and go beside the terminals'.
      if (how === 'cold') assert.equal(result.perTerminal, 2);
      assert.equal(result.failure.code, 'EMFILE');
      assert.deepEqual({ strays: result.strays, wrong: result.wrong, left: result.left, zombies: result.zombies },
        { strays: 0, wrong: [], left: [], zombies: [] });
      if (how === 'cold') assert.equal(result.descriptorsLeft, 0);
    });
  }
});

'use strict';
// node-pty's own unix tests, as its npm package ships them compiled
// (lib/unixTerminal.test.js), run by mocha against kova-pty: an adapter
// stands where they load node-pty's UnixTerminal and, in the programs they
// start, its index. node-pty and mocha come from test/peer (npm ci there).
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { TIMEOUT_MS } = require('./helpers');

const peer = path.join(__dirname, 'peer');
const installed = fs.existsSync(path.join(peer, 'node_modules', 'node-pty', 'lib', 'unixTerminal.test.js'));

// The tests left out, and why.
const LEFT_OUT = {
  'should set a valid pts name': "reads UnixTerminal's own ptsName and fd: kova-pty keeps the master inside its addon",
  'should open a pty with access to a master and slave socket': 'open(), a bare pty pair without a program, is not part of kova-pty',
};

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

test("node-pty's unix tests pass on kova-pty", {
  timeout: TIMEOUT_MS * 6,
  skip: !installed && process.env.CI !== 'true' && 'node-pty is not installed in test/peer',
}, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-peer-'));
  try {
    const lib = path.join(dir, 'lib');
    fs.mkdirSync(lib);
    for (const file of ['unixTerminal.test.js', 'testUtils.test.js']) {
      fs.copyFileSync(path.join(peer, 'node_modules', 'node-pty', 'lib', file), path.join(lib, file));
    }
    for (const file of ['unixTerminal.js', 'index.js']) {
      fs.copyFileSync(path.join(peer, 'adapter', 'lib', file), path.join(lib, file));
    }
    // The fixture of node-pty's repository, which its package leaves out.
    fs.mkdirSync(path.join(dir, 'fixtures'));
    fs.writeFileSync(path.join(dir, 'fixtures', 'utf8-character.txt'), '\u00e6');

    const mocha = path.join(peer, 'node_modules', 'mocha', 'bin', 'mocha.js');
    const grep = Object.keys(LEFT_OUT).map(escape).join('|');
    // Its signal tests give the programs they start 200 ms to set their
    // handlers; a loaded machine can take longer to start a Node: mocha
    // runs a failed test again, up to twice.
    const run = childProcess.spawnSync(process.execPath, [
      mocha, '--reporter', 'json', '--exit', '--timeout', String(TIMEOUT_MS), '--retries', '2',
      '--invert', '--grep', grep, 'lib/unixTerminal.test.js',
    ], {
      cwd: dir,
      env: { ...process.env, KOVA_PTY_PATH: path.join(__dirname, '..') },
      encoding: 'utf8',
      timeout: TIMEOUT_MS * 5,
    });
    assert.equal(run.error, undefined);
    const report = JSON.parse(run.stdout.slice(run.stdout.indexOf('{')));
    const failed = report.failures.map((f) => `${f.fullTitle}: ${f.err.message}`);
    assert.deepEqual(failed, []);
    const passed = report.passes.map((p) => p.title).sort();
    assert.deepEqual(passed, [
      'SIGHUP default (child only)',
      'SIGINT - custom in parent and child',
      'SIGINT - custom in parent, default in child',
      'SIGUSR1 - custom in parent and child',
      'should default to utf8',
      'should exit when terminal is destroyed programmatically',
      'should handle chdir() errors',
      'should handle exec() errors',
      'should not leak child process',
      'should return a Buffer when encoding is null',
      'should support other encodings',
    ]);
    assert.equal(run.status, 0);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("code written against node-pty's typings compiles against kova-pty's", {
  timeout: TIMEOUT_MS * 6,
  skip: !installed && process.env.CI !== 'true' && 'typescript is not installed in test/peer',
}, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-tsc-'));
  try {
    const tsc = path.join(peer, 'node_modules', 'typescript', 'bin', 'tsc');
    const compile = (paths) => {
      const config = path.join(dir, `tsconfig-${Object.keys(paths).length}.json`);
      fs.writeFileSync(config, JSON.stringify({
        compilerOptions: {
          strict: true, noEmit: true, module: 'commonjs', target: 'es2020',
          types: ['node'], typeRoots: [path.join(peer, 'node_modules', '@types')],
          baseUrl: peer, paths,
        },
        files: [path.join(peer, 'uses-node-pty.ts')],
      }));
      return childProcess.spawnSync(process.execPath, [tsc, '-p', config], { encoding: 'utf8', timeout: TIMEOUT_MS * 2 });
    };
    // The code is node-pty's users' own: its declarations accept it.
    const own = compile({});
    assert.equal(own.status, 0, own.stdout);
    const kova = compile({ 'node-pty': [path.join(__dirname, '..', 'lib', 'index.d.ts')] });
    assert.equal(kova.status, 0, kova.stdout);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

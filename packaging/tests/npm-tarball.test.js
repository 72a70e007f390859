'use strict';
// The tarball with its prebuilt addon and launcher (KOVA_PTY_TARBALL),
// installed from the npm registry's dependencies into empty projects with
// no compiler and no make: PATH holds node, npm and a few core tools, CC
// and CXX are `false`, and no `kova` is anywhere. Each project then starts
// a program and checks what it wrote and its exit status.
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const TIMEOUT_MS = 120000;
const tarball = process.env.KOVA_PTY_TARBALL;
const TOOLS = ['sh', 'env', 'cat', 'cp', 'ls', 'mkdir', 'mv', 'rm', 'chmod', 'uname', 'true', 'false'];

// A folder of links to node, npm and the core tools, the whole PATH.
function barePath(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  for (const tool of TOOLS) fs.symlinkSync(path.join('/bin', tool), path.join(bin, tool));
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync(childProcess.execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim(),
    path.join(bin, 'npm'));
  for (const compiler of ['cc', 'c++', 'gcc', 'g++', 'clang', 'make', 'kova']) {
    assert.ok(!fs.existsSync(path.join(bin, compiler)), `${compiler} is not on PATH`);
  }
  return bin;
}

function run(command, args, options) {
  const result = childProcess.spawnSync(command, args, { encoding: 'utf8', timeout: TIMEOUT_MS / 3, ...options });
  assert.equal(result.error, undefined);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}\n${result.stderr}`);
  return result;
}

// The program waits for a line, so that the output is read from its start.
const program = ['/bin/sh', ['-c', 'read x; echo "$0 $x"; exit 5']];
const kovaPty = `const t = require('kova-pty').spawn(...${JSON.stringify(program)});
let out = ''; t.onData((d) => { out += d; }); t.write('ok\\r');
t.onExit((e) => console.log(JSON.stringify({ out, exitCode: e.exitCode })));`;
const ptyManager = `const { PTYManager, createAdapter } = require('pty-manager');
const manager = new PTYManager({ logger: { debug() {}, info() {}, warn() {}, error() {} } });
manager.registerAdapter(createAdapter({ command: ${JSON.stringify(program[0])}, args: ${JSON.stringify(program[1])} }));
manager.spawn({ name: 'check', type: '-bin-sh' }).then((handle) => {
  let out = ''; const t = manager.attachTerminal(handle.id); t.onData((d) => { out += d; }); t.write('ok\\r');
  manager.on('session_stopped', (h, reason) => console.log(JSON.stringify({ out, reason })));
});`;

const cases = [
  {
    name: 'install script allowed',
    as: 'kova-pty',
    manifest: (file) => ({ dependencies: { 'kova-pty': `file:${file}` }, allowScripts: { 'kova-pty': true } }),
    script: kovaPty,
    expected: { out: 'ok\r\n/bin/sh ok\r\n', exitCode: 5 },
  },
  {
    name: 'with --ignore-scripts',
    as: 'kova-pty',
    manifest: (file) => ({ dependencies: { 'kova-pty': `file:${file}` } }),
    npmArgs: ['--ignore-scripts'],
    script: kovaPty,
    expected: { out: 'ok\r\n/bin/sh ok\r\n', exitCode: 5 },
  },
  {
    // pty-manager starts only where it finds node-pty's binary,
    // prebuilds/<platform>-<arch>/pty.node or build/Release/pty.node.
    name: 'in place of node-pty under pty-manager 1.12',
    as: 'node-pty',
    manifest: (file) => ({
      dependencies: { 'pty-manager': '1.12.1', 'node-pty': `file:${file}` },
      overrides: { 'node-pty': '$node-pty' },
      allowScripts: { 'node-pty': true },
    }),
    script: ptyManager,
    expected: { out: 'ok\r\n/bin/sh ok\r\n', reason: 'exit code 5' },
  },
];

test('the tarball carries the prebuilt files, the LICENSE and what its README links to', {
  timeout: TIMEOUT_MS,
  skip: !tarball && process.env.CI !== 'true' && 'KOVA_PTY_TARBALL is not set',
}, () => {
  const listing = new Map(run('tar', ['tzvf', tarball]).stdout.trim().split('\n')
    .map((line) => [line.split(/\s+/).pop(), line.split(/\s+/)[0]]));
  const prebuilds = `package/prebuilds/${process.platform}-${process.arch}`;
  assert.equal(listing.get(`${prebuilds}/pty.node`), '-rwxr-xr-x');
  assert.equal(listing.get(`${prebuilds}/kova`), '-rwxr-xr-x');
  const readme = run('tar', ['xzOf', tarball, 'package/README.md']).stdout;
  const links = [...readme.matchAll(/\]\(([^)#:]+)(#[^)]*)?\)/g)].map((m) => path.posix.join('package', m[1]));
  assert.ok(links.includes('package/docs/node.md'));
  assert.deepEqual([...links, 'package/LICENSE'].filter((file) => !listing.has(file)), []);
});

for (const c of cases) {
  test(`the prebuilt tarball installed with no compiler, ${c.name}, starts programs`, {
    timeout: TIMEOUT_MS,
    skip: !tarball && process.env.CI !== 'true' && 'KOVA_PTY_TARBALL is not set',
  }, () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-prebuilt-'));
    try {
      const env = { PATH: barePath(dir), HOME: process.env.HOME, CC: 'false', CXX: 'false' };
      for (const name of Object.keys(process.env)) if (/^npm_config_/i.test(name)) env[name] = process.env[name];
      const app = path.join(dir, 'app');
      fs.mkdirSync(app);
      fs.writeFileSync(path.join(app, 'package.json'),
        JSON.stringify({ name: 'app', version: '1.0.0', private: true, ...c.manifest(tarball) }));
      run('npm', ['install', '--no-audit', '--no-fund', '--prefer-offline', ...(c.npmArgs ?? [])],
        { cwd: app, env });
      const used = run(process.execPath, ['-e', c.script], { cwd: app, env });
      assert.deepEqual(JSON.parse(used.stdout), c.expected);
      // Nothing was built: the prebuilt addon served.
      assert.ok(!fs.existsSync(path.join(app, 'node_modules', c.as, 'build')), 'no build/ in the installed package');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

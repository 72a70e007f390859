'use strict';
// kova-pty as its users get it: packed with `npm pack` from a copy of the
// sources, installed into an empty project, built by node-gyp with no
// `kova` along PATH and nothing from the system's -dev packages, then used.
// KOVA_SOURCE_DIR names the repository.
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const TIMEOUT_MS = 240000;
const source = process.env.KOVA_SOURCE_DIR;

// PATH without any directory that holds a `kova`.
function pathWithoutKova() {
  return process.env.PATH.split(':').filter((dir) => !fs.existsSync(path.join(dir, 'kova'))).join(':');
}

function run(command, args, options) {
  const result = childProcess.spawnSync(command, args, { encoding: 'utf8', timeout: TIMEOUT_MS / 3, ...options });
  assert.equal(result.error, undefined);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}\n${result.stderr}`);
  return result;
}

test('the packed tarball installs, builds its launcher and starts programs with no kova on PATH', {
  timeout: TIMEOUT_MS,
  skip: !source && process.env.CI !== 'true' && 'KOVA_SOURCE_DIR is not set',
}, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kova-pty-package-'));
  try {
    // The package's directory beside the client's and the launcher's, as in
    // the repository, without what a build leaves.
    const copy = path.join(dir, 'repository');
    const skip = new Set(['node_modules', 'build', 'deps', 'test']);
    fs.cpSync(path.join(source, 'node'), path.join(copy, 'node'), {
      recursive: true, filter: (file) => !skip.has(path.basename(file)),
    });
    fs.cpSync(path.join(source, 'client'), path.join(copy, 'client'), { recursive: true });
    fs.cpSync(path.join(source, 'src'), path.join(copy, 'src'), { recursive: true });
    fs.copyFileSync(path.join(source, 'LICENSE'), path.join(copy, 'LICENSE'));
    fs.mkdirSync(path.join(copy, 'docs'));
    fs.copyFileSync(path.join(source, 'docs', 'node.md'), path.join(copy, 'docs', 'node.md'));
    const env = { ...process.env, PATH: pathWithoutKova(), npm_config_nodedir: process.env.npm_config_nodedir || '/usr' };
    delete env.KOVA_LAUNCHER;
    delete env.KOVA_CLIENT_DIR;
    delete env.KOVA_LAUNCHER_SOURCES;

    const packed = run('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: path.join(copy, 'node'), env });
    const tarball = path.join(dir, packed.stdout.trim().split('\n').pop());
    const listing = run('tar', ['tzf', tarball]).stdout.split('\n');
    for (const file of ['package/README.md', 'package/LICENSE', 'package/docs/node.md', 'package/binding.gyp', 'package/deps/kova-launcher/kova.cpp',
      'package/deps/kova-client/include/kova/client.h', 'package/deps/kova-client/include/nlohmann/json.hpp']) {
      assert.ok(listing.includes(file), `${file} is in the tarball`);
    }
    assert.ok(!listing.some((file) => file.startsWith('package/test/')), 'no tests in the tarball');
    // The copies made for the tarball are gone again from the sources.
    assert.deepEqual(['deps', 'LICENSE', 'docs'].filter((name) => fs.existsSync(path.join(copy, 'node', name))), []);

    const app = path.join(dir, 'app');
    fs.mkdirSync(app);
    // kova-pty's install script allowed, as npm 11 asks a project to.
    fs.writeFileSync(path.join(app, 'package.json'),
      '{"name": "app", "version": "1.0.0", "private": true, "allowScripts": {"kova-pty": true}}\n');
    run('npm', ['install', '--no-audit', '--no-fund', '--prefer-offline', tarball], { cwd: app, env });

    // Every header the build read came from the tarball, the compiler or
    // Node: none from a -dev package under /usr/include beyond the C
    // library's and the compiler's own.
    const installed = path.join(app, 'node_modules', 'kova-pty');
    const depsDir = path.join(installed, 'build', 'Release', '.deps');
    const headers = new Set();
    for (const file of fs.readdirSync(depsDir, { recursive: true })) {
      if (!file.endsWith('.d')) continue;
      const text = fs.readFileSync(path.join(depsDir, file), 'utf8');
      for (const name of text.split(/[\s\\:]+/)) if (name.includes('nlohmann')) headers.add(name);
    }
    assert.ok(headers.size > 0, 'the JSON headers were read');
    assert.deepEqual([...headers].filter((name) => !name.includes(`${path.sep}deps${path.sep}kova-client${path.sep}`)), []);

    const script = "const pty = require('kova-pty'); const t = pty.spawn('sh', ['-c', 'echo \"$0 ok\"; exit 5']); "
      + "let out = ''; t.onData((d) => { out += d; }); "
      + 't.onExit((e) => console.log(JSON.stringify({ out, e })));';
    const used = run(process.execPath, ['-e', script], { cwd: app, env });
    assert.deepEqual(JSON.parse(used.stdout), { out: 'sh ok\r\n', e: { exitCode: 5, signal: 0 } });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

'use strict';
// Before `npm pack`: copies into the package what the tarball carries from
// the rest of the repository (KOVA_SOURCE_DIR, else the folder above this
// package), so that it builds with no more than a C++ toolchain and make:
// the client library's sources (deps/kova-client), the launcher's
// (deps/kova-launcher) and the one library from outside them, nlohmann's
// JSON for Modern C++ (its headers, MIT, each with its notice), as the
// compiler finds it here; and the LICENSE and docs/node.md, which the
// README points to. After it (--clean), removes those copies again, so
// that a build in the repository reads the repository's sources.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const repository = process.env.KOVA_SOURCE_DIR || path.join(root, '..');
const deps = path.join(root, 'deps');
const copies = [deps, path.join(root, 'LICENSE'), path.join(root, 'docs')];
for (const copy of copies) fs.rmSync(copy, { recursive: true, force: true });
if (process.argv[2] === '--clean') process.exit(0);

const client = path.join(deps, 'kova-client');
for (const dir of ['include', 'src']) {
  fs.cpSync(path.join(repository, 'client', dir), path.join(client, dir), { recursive: true });
}

const launcher = path.join(deps, 'kova-launcher');
fs.mkdirSync(launcher, { recursive: true });
const sources = path.join(repository, 'src');
for (const name of fs.readdirSync(sources).filter((file) => /\.(cpp|h)$/.test(file))) {
  fs.copyFileSync(path.join(sources, name), path.join(launcher, name));
}

// Its directory, from the compiler's own list of what it includes.
const rule = execFileSync(process.env.CXX || 'c++', ['-x', 'c++', '-M', '-'], {
  input: '#include <nlohmann/json.hpp>\n', encoding: 'utf8',
});
const json = rule.split(/[\s\\]+/).find((file) => file.endsWith('/nlohmann/json.hpp'));
if (!json) throw new Error('nlohmann/json.hpp not found by the compiler');
fs.cpSync(path.dirname(json), path.join(client, 'include', 'nlohmann'), { recursive: true });

fs.copyFileSync(path.join(repository, 'LICENSE'), path.join(root, 'LICENSE'));
fs.mkdirSync(path.join(root, 'docs'));
fs.copyFileSync(path.join(repository, 'docs', 'node.md'), path.join(root, 'docs', 'node.md'));

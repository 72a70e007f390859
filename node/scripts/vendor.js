'use strict';
// Before `npm pack`: copies into deps/ what the tarball builds from, so that
// it needs no more than a C++ toolchain and make: the client library's
// sources (deps/kova-client), the launcher's (deps/kova-launcher) and the
// one library from outside them, nlohmann's JSON for Modern C++ (its
// headers, MIT, each with its notice), as the compiler finds it here.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const deps = path.join(root, 'deps');
fs.rmSync(deps, { recursive: true, force: true });

const client = path.join(deps, 'kova-client');
for (const dir of ['include', 'src']) {
  fs.cpSync(path.join(root, '..', 'client', dir), path.join(client, dir), { recursive: true });
}

const launcher = path.join(deps, 'kova-launcher');
fs.mkdirSync(launcher, { recursive: true });
const sources = path.join(root, '..', 'src');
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

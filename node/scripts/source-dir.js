'use strict';
// Prints the directory of the sources that binding.gyp builds from, for
// `client` (the C++ client library, compiled into the addon) or `launcher`
// (the kova launcher, built as build/Release/kova); with --sources, their
// .cpp files instead. KOVA_CLIENT_DIR or KOVA_LAUNCHER_SOURCES when set,
// else the copy a packed tarball carries (deps/), else the repository's
// client/ or src/ beside this package.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const KINDS = {
  client: { env: 'KOVA_CLIENT_DIR', copy: 'kova-client', repository: 'client', marker: 'include/kova/client.h', sources: 'src' },
  launcher: { env: 'KOVA_LAUNCHER_SOURCES', copy: 'kova-launcher', repository: 'src', marker: 'kova.cpp', sources: '.' },
};

const kind = KINDS[process.argv[2]];
if (!kind) {
  process.stderr.write('usage: source-dir.js client|launcher [--sources]\n');
  process.exit(2);
}
const candidates = [
  process.env[kind.env],
  path.join(root, 'deps', kind.copy),
  path.join(root, '..', kind.repository),
].filter(Boolean);
const found = candidates.find((dir) => fs.existsSync(path.join(dir, kind.marker)));
if (!found) {
  process.stderr.write(`kova-pty: the ${process.argv[2]}'s sources are in none of: ${candidates.join(', ')}\n`);
  process.exit(1);
}
const dir = path.resolve(found);
if (process.argv[3] === '--sources') {
  const sources = fs.readdirSync(path.join(dir, kind.sources)).filter((name) => name.endsWith('.cpp'));
  // Relative to this package: gyp places objects by their sources' paths.
  const relative = (name) => path.relative(root, path.join(dir, kind.sources, name));
  process.stdout.write(sources.sort().map(relative).join(' '));
} else {
  process.stdout.write(dir);
}

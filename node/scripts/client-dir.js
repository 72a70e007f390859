'use strict';
// Prints the directory of the C++ client library's sources that the addon
// is built from (with --sources: its .cpp files): KOVA_CLIENT_DIR when set,
// the copy a packed tarball carries (deps/kova-client), else the
// repository's client/ beside this package.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const candidates = [
  process.env.KOVA_CLIENT_DIR,
  path.join(root, 'deps', 'kova-client'),
  path.join(root, '..', 'client'),
].filter(Boolean);
const found = candidates.find((dir) => fs.existsSync(path.join(dir, 'include', 'kova', 'client.h')));
if (!found) {
  process.stderr.write(`kova-pty: the client library's sources are in none of: ${candidates.join(', ')}\n`);
  process.exit(1);
}
const dir = path.resolve(found);
if (process.argv[2] === '--sources') {
  const sources = fs.readdirSync(path.join(dir, 'src')).filter((name) => name.endsWith('.cpp'));
    // Relative to this package: gyp places objects by their sources' paths.
  const relative = (name) => path.relative(root, path.join(dir, 'src', name));
  process.stdout.write(sources.sort().map(relative).join(' '));
} else {
  process.stdout.write(dir);
}

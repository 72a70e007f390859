'use strict';
// Before `npm pack`: copies the client library's sources from the repository
// into deps/kova-client, so that the tarball builds on its own.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const source = path.join(root, '..', 'client');
const target = path.join(root, 'deps', 'kova-client');
fs.rmSync(target, { recursive: true, force: true });
for (const dir of ['include', 'src']) {
  fs.cpSync(path.join(source, dir), path.join(target, dir), { recursive: true });
}

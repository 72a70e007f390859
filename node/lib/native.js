'use strict';
// The compiled addon, from a release build or, failing that, a debug one,
// and the launcher built beside it (null when there is none).
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const build = ['Release', 'Debug'].map((type) => path.join(root, 'build', type))
  .find((dir) => fs.existsSync(path.join(dir, 'kova_pty.node')));
if (build === undefined) {
  // npm skips the install script of a package it has not been told to
  // trust, or when run with --ignore-scripts.
  const error = new Error("kova-pty's addon is not built: its install script (node-gyp rebuild) has not run. "
    + 'Allow it (npm install-scripts approve kova-pty, or --allow-scripts=kova-pty), then npm rebuild kova-pty');
  error.code = 'ERR_KOVA_NOT_BUILT';
  throw error;
}
const native = require(path.join(build, 'kova_pty.node'));
const builtLauncher = path.join(build, 'kova');
native.launcher = fs.existsSync(builtLauncher) ? builtLauncher : null;
module.exports = native;

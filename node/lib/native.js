'use strict';
// The addon, found as node-gyp-build finds it: this package's own build
// (build/Release, else build/Debug), else the prebuilt one for this
// platform and architecture (prebuilds/linux-x64/pty.node); and the
// launcher built or shipped beside it (null when there is none).
const fs = require('node:fs');
const path = require('node:path');
const nodeGypBuild = require('node-gyp-build');

const root = path.join(__dirname, '..');
let file;
try {
  file = nodeGypBuild.resolve(root);
} catch {
  // npm skips the install script of a package it has not been told to
  // trust, or when run with --ignore-scripts.
  const error = new Error(`kova-pty's addon is not built and no prebuilt one is for ${process.platform}-${process.arch}: `
    + 'its install script (node-gyp-build, which builds it with node-gyp) has not run. '
    + 'Allow it (npm install-scripts approve kova-pty, or --allow-scripts=kova-pty), then npm rebuild kova-pty');
  error.code = 'ERR_KOVA_NOT_BUILT';
  throw error;
}
const native = require(file);
const launcher = path.join(path.dirname(file), 'kova');
native.launcher = fs.existsSync(launcher) ? launcher : null;
module.exports = native;

'use strict';
// The compiled addon, from a release build or, failing that, a debug one.
const path = require('node:path');

const root = path.join(__dirname, '..');
let native;
try {
  native = require(path.join(root, 'build', 'Release', 'kova_pty.node'));
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND') throw error;
  native = require(path.join(root, 'build', 'Debug', 'kova_pty.node'));
}
module.exports = native;

'use strict';
// What node-pty's tests load as `./lib/index` in the programs they start.
module.exports = require(process.env.KOVA_PTY_PATH);

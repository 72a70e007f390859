'use strict';
// node-pty's UnixTerminal as its tests construct it, made by kova-pty
// (KOVA_PTY_PATH names the package under test).
const pty = require(process.env.KOVA_PTY_PATH);

class UnixTerminal {
  constructor(file, args, options) {
    return pty.spawn(file, args, options);
  }
}

exports.UnixTerminal = UnixTerminal;

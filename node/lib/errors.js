'use strict';
// Launch failures as Node users know them from child_process: a system error
// has `code` ('ENOENT'...), a negative `errno`, `syscall` (the launcher's
// label for the call that failed, e.g. 'execvp'), `path` and `spawnargs`.
// `kind` names the failure as the client library does ('ProgramNotFound',
// 'CwdNotFound', 'SystemError'...).
const util = require('node:util');

// Kinds that carry a system error number, and what `path` names for each.
const PATH_OF = {
  ProgramNotFound: (request) => request.file,
  CwdNotFound: (request) => request.cwd,
  SystemError: (request) => request.file,
  LocalError: (request) => request.launcher,
};

// Kinds without a system error, and their codes.
const CODE_OF = {
  Refused: 'ERR_INVALID_ARG_VALUE',
  Rejected: 'ERR_KOVA_REJECTED',
  LauncherSignaled: 'ERR_KOVA_LAUNCHER_SIGNALED',
  ProtocolError: 'ERR_KOVA_PROTOCOL',
  Timeout: 'ERR_KOVA_TIMEOUT',
};

function errnoName(number) {
  try {
    return util.getSystemErrorName(-number);
  } catch {
    return `Unknown system error ${-number}`;
  }
}

/// The error to throw or reject with for the addon's `native` error.
function launchError(native, request) {
  const kind = native.kind;
  let error;
  if (PATH_OF[kind] && native.errorNumber > 0) {
    const code = errnoName(native.errorNumber);
    const where = PATH_OF[kind](request);
    error = new Error(`${native.label} ${where} ${code}`);
    error.errno = -native.errorNumber;
    error.code = code;
    error.syscall = native.label;
    error.path = where;
  } else {
    error = kind === 'Refused' ? new TypeError(native.message) : new Error(native.message);
    error.code = CODE_OF[kind] || 'ERR_KOVA_PROTOCOL';
    if (kind === 'LauncherSignaled') error.signal = native.launcherSignal;
  }
  error.kind = kind;
  error.spawnargs = request.args.slice();
  return error;
}

module.exports = { launchError };

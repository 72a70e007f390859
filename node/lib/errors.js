'use strict';
// Launch failures as Node users know them from child_process: a system error
// has `code` ('ENOENT'...), a negative `errno`, `syscall` (the launcher's
// label for the call that failed, e.g. 'execvp'), `path` and `spawnargs`.
// `kind` names the failure as the client library does ('ProgramNotFound',
// 'CwdNotFound', 'SystemError'...).
const os = require('node:os');
const util = require('node:util');
const { version } = require('../package.json');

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
  LauncherTooOld: 'ERR_KOVA_LAUNCHER_TOO_OLD',
  Cancelled: 'ERR_KOVA_CANCELLED',
};

// The errno's name: libuv's, else the system's (libuv has no ECHILD).
function errnoName(number) {
  const name = util.getSystemErrorMap().get(-number)?.[0];
  if (name) return name;
  return Object.keys(os.constants.errno).find((key) => os.constants.errno[key] === number)
    ?? `Unknown system error ${-number}`;
}

// A launcher that could not be started: neither a path to it nor one found
// along PATH.
function launcherMissing(native) {
  return native.kind === 'LocalError' && native.label === 'posix_spawn'
    && [os.constants.errno.ENOENT, os.constants.errno.EACCES, os.constants.errno.ENOTDIR].includes(native.errorNumber);
}

/// The error to throw or reject with for the addon's `native` error.
function launchError(native, request) {
  const kind = native.kind;
  let error;
  if (launcherMissing(native)) {
    const name = errnoName(native.errorNumber);
    error = new Error(`the kova launcher ${request.launcher} cannot be started (${name}): `
      + 'name its path in the launcher option or in KOVA_LAUNCHER');
    error.code = 'ERR_KOVA_LAUNCHER_NOT_FOUND';
    error.errno = -native.errorNumber;
    error.syscall = native.label;
    error.path = request.launcher;
  } else if (PATH_OF[kind] && native.errorNumber > 0) {
    const code = errnoName(native.errorNumber);
    const where = PATH_OF[kind](request);
    // The launcher's label for a failed chdir is its execvp's: Node's
    // callers know the call that failed by what it did.
    const syscall = kind === 'CwdNotFound' ? 'chdir' : native.label;
    error = new Error(`${syscall} ${where} ${code}`);
    error.errno = -native.errorNumber;
    error.code = code;
    error.syscall = syscall;
    error.path = where;
  } else {
    error = kind === 'Refused' ? new TypeError(native.message) : new Error(native.message);
    error.code = CODE_OF[kind] || 'ERR_KOVA_PROTOCOL';
    if (kind === 'LauncherSignaled') error.signal = native.launcherSignal;
    if (kind === 'LauncherTooOld') {
      error.message = `the kova launcher ${request.launcher} is older than kova-pty ${version}: it answered `
        + '"unknown key" to "wait" or "modes"; leave out the launcher option and KOVA_LAUNCHER to use the one built '
        + 'with the package, or install a newer kova';
      error.path = request.launcher;
    }
  }
  error.kind = kind;
  error.spawnargs = request.args.slice();
  return error;
}

module.exports = { launchError };

'use strict';
// kova-pty: programs in new pseudo-terminals, started through the kova
// launcher so that Node never forks. spawn() is node-pty's call; launch() is
// the same start on the thread pool, as a Promise.
const { isMainThread } = require('node:worker_threads');
const native = require('./native');
const { launchError } = require('./errors');
const { Terminal, FailedStart, checkSize } = require('./terminal');

const DEFAULT_FILE = 'sh';
const DEFAULT_NAME = 'xterm';
const DEFAULT_TIMEOUT_MS = 30000;

// The modes node-pty starts its terminals in where they differ from a new
// pseudo-terminal's (stty's names), so that applications written for it
// see the same: an erase takes back a whole UTF-8 character (iutf8, when
// output is decoded as UTF-8), any character restarts stopped output,
// a full input line rings the bell, a break interrupts, and eol and eol2
// are 255.
function nodePtyModes(encoding) {
  const modes = { brkint: true, ixany: true, imaxbel: true, eol: 255, eol2: 255 };
  if (/^utf-?8$/i.test(encoding ?? '')) modes.iutf8 = true;
  return modes;
}

// Each option's type, checked before anything starts; a falsy value is
// the default, as in node-pty.
const OPTION_TYPES = {
  name: 'string', cwd: 'string', env: 'object', encoding: 'string',
  cols: 'number', rows: 'number', launcher: 'string', timeout: 'number',
  writableHighWaterMark: 'number', modes: 'object', spare: 'boolean',
};

function checkOptions(options) {
  if (typeof options !== 'object' || options === null) {
    throw invalidType('options', 'object', options);
  }
  for (const [name, type] of Object.entries(OPTION_TYPES)) {
    const value = options[name];
    if (value !== undefined && value !== null && typeof value !== type) {
      throw invalidType(`options.${name}`, type, value);
    }
  }
  for (const option of ['uid', 'gid']) {
    if (options[option] !== undefined) {
      throw new TypeError(`the ${option} option is not supported`);
    }
  }
  for (const [name, value] of Object.entries(options.modes ?? {})) {
    if (typeof value !== 'boolean' && !Number.isInteger(value)) {
      const error = new TypeError(`options.modes.${name} must be a boolean (a flag) or an integer (a control character)`);
      error.code = 'ERR_INVALID_ARG_TYPE';
      throw error;
    }
  }
  // Else the terminal's decoder would throw it once the program runs.
  if (options.encoding && !Buffer.isEncoding(options.encoding)) {
    const error = new TypeError(`Unknown encoding: ${options.encoding}`);
    error.code = 'ERR_UNKNOWN_ENCODING';
    throw error;
  }
  if (options.writableHighWaterMark !== undefined && !(options.writableHighWaterMark >= 0)) {
    throw new RangeError('writableHighWaterMark must be a number, 0 or more');
  }
}

function invalidType(what, type, value) {
  const error = new TypeError(`${what} must be of type ${type}, not ${value === null ? 'null' : typeof value}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

// The checked request for the addon, and what the Terminal needs of it.
function buildRequest(file, args, options) {
  if (file === undefined || file === null || file === '') file = DEFAULT_FILE;
  if (typeof file !== 'string') throw invalidType('file', 'string', file);
  if (args === undefined || args === null) args = [];
  if (!Array.isArray(args)) {
    throw new TypeError('args must be an array of strings');
  }
  options = options ?? {};
  checkOptions(options);
  const cols = size(options.cols, 80);
  const rows = size(options.rows, 24);
  checkSize(cols, rows);
  const cwd = options.cwd || undefined;
  // As node-pty does, the program's PWD is its working directory.
  const set = { TERM: undefined, PWD: cwd ?? process.cwd() };
  // Without options.env the addon reads this process's environment itself,
  // far faster than a copy of process.env (a worker thread's process.env is
  // its own copy, so there it is copied).
  let entries;
  if (!options.env && isMainThread) {
    set.TERM = options.name || process.env.TERM || DEFAULT_NAME;
  } else {
    const env = { ...(options.env || process.env) };
    set.TERM = options.name || env.TERM || DEFAULT_NAME;
    Object.assign(env, set);
    entries = [];
    for (const [name, value] of Object.entries(env)) {
      if (value !== undefined) entries.push([name, String(value)]);
    }
  }
  const encoding = options.encoding === undefined ? 'utf8' : options.encoding;
  return {
    file,
    args: args.map(String),
    argv: [file, ...args.map(String)],
    cwd,
    env: entries,
    set: Object.entries(set),
    // The terminal's modes, set by the launcher before the program starts:
    // node-pty's, with those named in options.modes in their place.
    modes: Object.entries({ ...nodePtyModes(encoding), ...options.modes }),
    cols,
    rows,
    // The launcher named, else the package's own, else one along PATH.
    launcher: launcherOf(options),
    // Through the spare this process (or worker) keeps, unless turned off.
    spare: sparesFor(options),
    timeout: options.timeout ?? DEFAULT_TIMEOUT_MS,
    encoding,
    writableHighWaterMark: options.writableHighWaterMark ?? undefined,
    flowControl: {
      enabled: Boolean(options.handleFlowControl),
      pause: options.flowControlPause ?? '\x13',
      resume: options.flowControlResume ?? '\x11',
    },
  };
}

function launcherOf(options) {
  return options.launcher || process.env.KOVA_LAUNCHER || native.launcher || 'kova';
}

// Whether a launch with `options` goes through the spare that this
// environment (the main thread, each worker) keeps: yes, unless
// options.spare is false or KOVA_SPARE is 0 (looked at each call, a
// worker's own process.env included). A spare is a child of this process
// while it waits, which a caller that waits for all its children must
// turn off (docs/node.md).
function sparesFor(options) {
  return options.spare !== false && process.env.KOVA_SPARE !== '0';
}

// A size as node-pty takes it: falsy gives the default, a fraction is cut.
function size(value, fallback) {
  return value ? Math.trunc(value) : fallback;
}

// Whether a failed launch got as far as starting the program, which then
// could not be executed or could not enter its directory: node-pty shows
// those in the terminal, as a program that printed the error and exited 1.
function failedInProgram(native) {
  return native.kind === 'ProgramNotFound' || native.kind === 'CwdNotFound'
    || (native.kind === 'SystemError' && native.label === 'execvp');
}

/// Starts `file` with `args` in a new terminal and returns it. The launch
/// runs on the calling thread (about a millisecond, whatever this process's
/// size). A program that cannot be executed or a directory that cannot be
/// entered gives, as with node-pty, a terminal that shows the error and
/// exits with 1 (the error on its launchError); other failures throw.
function spawn(file, args, options) {
  const request = buildRequest(file, args, options);
  let handle;
  try {
    handle = native.start(request);
  } catch (error) {
    if (error.kind === undefined) throw error;
    const failure = launchError(error, request);
    if (!failedInProgram(error)) throw failure;
    return new Terminal(new FailedStart(`${failure.message}\r\n`), request, failure);
  }
  return new Terminal(handle, request);
}

/// The same as spawn(), the launch running on the thread pool: the event
/// loop goes on meanwhile. Rejects with the launch's error.
async function launch(file, args, options) {
  const request = buildRequest(file, args, options);
  let handle;
  try {
    handle = await native.startAsync(request);
  } catch (error) {
    if (error.kind === undefined) throw error;
    throw launchError(error, request);
  }
  return new Terminal(handle, request);
}

/// Starts this process's (or worker thread's) spare launcher now, on the
/// thread pool, unless it is there, so that even the next launch, the
/// first one included, is not cold; resolves once it is ready. Nothing
/// when spares are off (KOVA_SPARE=0, options.spare false).
async function prepare(options) {
  options = options ?? {};
  checkOptions(options);
  if (!sparesFor(options)) return;
  const launcher = launcherOf(options);
  const errorNumber = await native.prepare(launcher);
  if (errorNumber !== 0) {
    throw launchError({ kind: 'LocalError', label: 'posix_spawn', errorNumber }, { launcher, args: [] });
  }
}

module.exports = { spawn, launch, prepare, fork: spawn, createTerminal: spawn };

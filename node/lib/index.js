'use strict';
// kova-pty: programs in new pseudo-terminals, started through the kova
// launcher so that Node never forks. spawn() is node-pty's call; launch() is
// the same start on the thread pool, as a Promise.
const { isMainThread } = require('node:worker_threads');
const native = require('./native');
const reaper = require('./reaper');
const { launchError } = require('./errors');
const { Terminal, checkSize } = require('./terminal');

const DEFAULT_NAME = 'xterm';
const DEFAULT_TIMEOUT_MS = 30000;

// The checked request for the addon, and what the Terminal needs of it.
function buildRequest(file, args = [], options = {}) {
  if (typeof file !== 'string' || file === '') {
    throw new TypeError('file must be a non-empty string');
  }
  if (!Array.isArray(args)) {
    throw new TypeError('args must be an array of strings');
  }
  for (const option of ['uid', 'gid']) {
    if (options[option] !== undefined) {
      throw new TypeError(`the ${option} option is not supported`);
    }
  }
  const cols = options.cols ?? 80;
  const rows = options.rows ?? 24;
  checkSize(cols, rows);
  // Without options.env the addon reads this process's environment itself,
  // far faster than a copy of process.env (a worker thread's process.env is
  // its own copy, so there it is copied).
  let entries;
  let term;
  if (options.env === undefined && isMainThread) {
    term = options.name || process.env.TERM || DEFAULT_NAME;
  } else {
    const env = { ...(options.env ?? process.env) };
    env.TERM = options.name || env.TERM || DEFAULT_NAME;
    entries = [];
    for (const [name, value] of Object.entries(env)) {
      if (value !== undefined) entries.push([name, String(value)]);
    }
  }
  const encoding = options.encoding === undefined ? 'utf8' : options.encoding;
  const highWaterMark = options.writableHighWaterMark;
  if (highWaterMark !== undefined && !(typeof highWaterMark === 'number' && highWaterMark >= 0)) {
    throw new RangeError('writableHighWaterMark must be a number, 0 or more');
  }
  return {
    file,
    args: args.map(String),
    argv: [file, ...args.map(String)],
    cwd: options.cwd === undefined ? undefined : String(options.cwd),
    env: entries,
    term,
    cols,
    rows,
    launcher: options.launcher || process.env.KOVA_LAUNCHER || 'kova',
    timeout: options.timeout ?? DEFAULT_TIMEOUT_MS,
    encoding,
    writableHighWaterMark: highWaterMark,
    flowControl: {
      enabled: Boolean(options.handleFlowControl),
      pause: options.flowControlPause ?? '\x13',
      resume: options.flowControlResume ?? '\x11',
    },
  };
}

/// Starts `file` with `args` in a new terminal and returns it. The launch
/// runs on the calling thread (about a millisecond, whatever this process's
/// size); a failed launch throws.
function spawn(file, args, options) {
  const request = buildRequest(file, args, options);
  reaper.install();
  let handle;
  try {
    handle = native.start(request);
  } catch (error) {
    if (error.kind === undefined) throw error;
    throw launchError(error, request);
  }
  return new Terminal(handle, request);
}

/// The same as spawn(), the launch running on the thread pool: the event
/// loop goes on meanwhile. Rejects with the launch's error.
async function launch(file, args, options) {
  const request = buildRequest(file, args, options);
  reaper.install();
  reaper.launchBegan();
  try {
    let handle;
    try {
      handle = await native.startAsync(request);
    } catch (error) {
      if (error.kind === undefined) throw error;
      throw launchError(error, request);
    }
    return new Terminal(handle, request);
  } finally {
    reaper.launchEnded();
  }
}

module.exports = { spawn, launch, fork: spawn, createTerminal: spawn };

'use strict';
// A started program in its terminal, shaped like node-pty's IPty.
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tty = require('node:tty');

// How long 'exit' waits for the terminal's end once the program has ended:
// a background job may hold the terminal open, or reading may be paused.
const EXIT_GRACE_MS = 200;
// Retry delay for input the terminal cannot take yet.
const WRITE_RETRY_MS = 5;

function signalNumber(signal) {
  const number = os.constants.signals[signal];
  if (number === undefined) {
    const error = new TypeError(`Unknown signal: ${signal}`);
    error.code = 'ERR_UNKNOWN_SIGNAL';
    throw error;
  }
  return number;
}

function checkSize(cols, rows) {
  for (const [name, value] of [['cols', cols], ['rows', rows]]) {
    if (!Number.isInteger(value) || value < 1 || value > 65535) {
      throw new RangeError(`${name} must be an integer from 1 to 65535`);
    }
  }
}

/// An event in node-pty's shape: call it with a listener, get a disposable.
function eventOf(emitter, name) {
  return (listener) => {
    emitter.on(name, listener);
    return { dispose: () => emitter.off(name, listener) };
  };
}

class Terminal extends EventEmitter {
  constructor(handle, request) {
    super();
    this._handle = handle;
    this._file = request.file;
    this._flow = request.flowControl;
    this.pid = handle.pid;
    this.cols = request.cols;
    this.rows = request.rows;
    this._status = null; // { exitCode, signal } once the program has ended
    this._ended = false; // the terminal's output has been read to its end
    this._exited = false;
    this._graceTimer = null;
    this._writes = [];
    this._writing = false;

    // onData/onExit listeners; on('data')/on('exit') work too, as in
    // node-pty ('exit' with exitCode and signal as two arguments).
    this._listeners = new EventEmitter();
    this.onData = eventOf(this._listeners, 'data');
    this.onExit = eventOf(this._listeners, 'exit');

    this._fd = handle.dupMaster();
    this._socket = new tty.ReadStream(this._fd);
    if (request.encoding) this._socket.setEncoding(request.encoding);
    this._socket.on('data', (chunk) => {
      this._listeners.emit('data', chunk);
      this.emit('data', chunk);
    });
    // EIO is the master's end of file: no one holds the terminal any more.
    this._socket.on('error', (error) => {
      if (error.code !== 'EIO' && this.listenerCount('error') > 0) this.emit('error', error);
    });
    this._socket.on('close', () => this._onEnd());

    handle.watchExit((code, signal) => {
      // As node-pty reports it: a signalled program has exitCode 0.
      this._status = { exitCode: code < 0 ? 0 : code, signal };
      if (this._ended) {
        this._emitExit();
      } else {
        this._graceTimer = setTimeout(() => this._emitExit(), EXIT_GRACE_MS);
      }
    });
  }

  /// The name of the terminal's foreground process (the program at first).
  get process() {
    const group = this._handle.foreground();
    if (group > 0) {
      try {
        const argv0 = fs.readFileSync(`/proc/${group}/cmdline`, 'utf8').split('\0')[0];
        if (argv0) return path.basename(argv0);
      } catch {
        // The group's leader has gone: fall back to the program's name.
      }
    }
    return path.basename(this._file);
  }

  /// Types `data` (a string, as UTF-8, or a Buffer) into the terminal.
  write(data) {
    if (this._flow.enabled) {
      if (data === this._flow.pause) return this.pause();
      if (data === this._flow.resume) return this.resume();
    }
    if (this._ended) return;
    this._writes.push(typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data));
    if (!this._writing) this._drain();
  }

  // Writes the queue in order. The master is non-blocking (libuv made it
  // so for the reader), so a full terminal answers EAGAIN: retry later.
  _drain() {
    if (this._ended || this._writes.length === 0) {
      this._writing = false;
      return;
    }
    this._writing = true;
    const buffer = this._writes[0];
    fs.write(this._fd, buffer, 0, buffer.length, null, (error, written) => {
      if (error) {
        if (error.code === 'EAGAIN' || error.code === 'EINTR') {
          setTimeout(() => this._drain(), WRITE_RETRY_MS);
          return;
        }
        // EIO and the like: the terminal has gone, the input with it.
        this._writes = [];
        this._writing = false;
        return;
      }
      if (written < buffer.length) {
        this._writes[0] = buffer.subarray(written);
      } else {
        this._writes.shift();
      }
      this._drain();
    });
  }

  /// Sets the terminal's size; the program's foreground group gets SIGWINCH.
  resize(cols, rows) {
    checkSize(cols, rows);
    const error = this._handle.resize(cols, rows);
    if (error !== 0) throw new Error(`resize: ${errnoText(error)}`);
    this.cols = cols;
    this.rows = rows;
  }

  /// Sends `signal` (a name, default 'SIGHUP') to the program, through its
  /// pidfd; nothing once it has ended.
  kill(signal = 'SIGHUP') {
    const number = signalNumber(signal);
    if (this._status) return;
    const error = this._handle.signal(number);
    if (error !== 0 && error !== os.constants.errno.ESRCH) {
      throw new Error(`kill: ${errnoText(error)}`);
    }
  }

  /// Stops reading output: once the terminal's buffer is full, the program
  /// blocks in its writes.
  pause() {
    this._socket.pause();
  }

  resume() {
    this._socket.resume();
  }

  /// Does nothing: a terminal on Linux has no screen of its own to clear.
  clear() {}

  /// Closes the terminal: the program's session gets SIGHUP.
  destroy() {
    this._socket.destroy();
  }

  _onEnd() {
    if (this._ended) return;
    this._ended = true;
    this._writes = [];
    this._handle.close();
    if (this._status) this._emitExit();
  }

  _emitExit() {
    if (this._exited) return;
    this._exited = true;
    clearTimeout(this._graceTimer);
    this._listeners.emit('exit', this._status);
    this.emit('exit', this._status.exitCode, this._status.signal);
  }
}

function errnoText(number) {
  const name = Object.keys(os.constants.errno).find((key) => os.constants.errno[key] === number);
  return name || `errno ${number}`;
}

module.exports = { Terminal, checkSize, signalNumber };

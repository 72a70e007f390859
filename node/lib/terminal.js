'use strict';
// A started program in its terminal, shaped like node-pty's IPty.
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const { StringDecoder } = require('node:string_decoder');

// How often 'exit' checks for unread output once the program has ended
// while another process (a background job) still holds the terminal open.
const EXIT_DRAIN_MS = 10;

// Input queued beyond this makes write() return false, as a Node stream's
// does (its default high-water mark).
const DEFAULT_HIGH_WATER_MARK = 16384;

function signalNumber(signal) {
  // As node-pty's kill(): no signal (undefined, null, 0, '') is SIGHUP.
  if (!signal) return os.constants.signals.SIGHUP;
  // A number, as node-pty takes through process.kill(); the kernel judges it.
  if (typeof signal === 'number') return signal;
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
    this._drainTimer = null;
    this._writes = [];
    this._writableLength = 0;
    this._needDrain = false;
    this.writableHighWaterMark = request.writableHighWaterMark ?? DEFAULT_HIGH_WATER_MARK;

    // onData/onExit listeners; on('data')/on('exit') work too, as in
    // node-pty ('exit' with exitCode and signal as two arguments).
    this._listeners = new EventEmitter();
    this.onData = eventOf(this._listeners, 'data');
    this.onExit = eventOf(this._listeners, 'exit');
    this.onDrain = eventOf(this._listeners, 'drain');

    this._paused = false;
    this._decoder = request.encoding ? new StringDecoder(request.encoding) : null;
    handle.startIo((chunk) => this._onOutput(chunk), () => this._flush());

    handle.watchExit((code, signal, errorNumber, launcherSignal, launcherCode) => {
      if (errorNumber !== undefined && errorNumber !== 0) {
        // The status is lost: the program runs on, or ended unseen.
        this._status = { exitCode: -1, signal: 0, error: statusError(errorNumber, launcherSignal, launcherCode, this.pid) };
        this._emitExit();
        return;
      }
      // As node-pty reports it: a signalled program has exitCode 0.
      this._status = { exitCode: code < 0 ? 0 : code, signal };
      if (this._ended) {
        this._emitExit();
      } else if (!handle.hungUp()) {
        // The terminal outlives the program, so no end of its output can be
        // awaited: 'exit' comes once what the program wrote has been read.
        this._drainTimer = setTimeout(() => this._drainBeforeExit(), EXIT_DRAIN_MS);
      }
      // Otherwise the end of the output (EIO, after the last of it) is near.
    });
  }

  /// Whether writing the pause and resume characters pauses and resumes
  /// output instead of typing them; may be changed at any time.
  get handleFlowControl() {
    return this._flow.enabled;
  }

  set handleFlowControl(value) {
    this._flow.enabled = Boolean(value);
  }

  /// The terminal's foreground process as node-pty names it: its first
  /// argument (the program's `file` at first), else `file`.
  get process() {
    const group = this._handle.foreground();
    if (group > 0) {
      try {
        const argv0 = fs.readFileSync(`/proc/${group}/cmdline`, 'utf8').split('\0')[0];
        if (argv0) return argv0;
      } catch {
        // The group's leader has gone: fall back to the program's name.
      }
    }
    return this._file;
  }

  /// Types `data` (a string, as UTF-8, or a Buffer) into the terminal.
  /// What the terminal does not take at once is queued, in order; false
  /// when the queue has reached writableHighWaterMark: write more once
  /// 'drain' has come, as with a Node stream.
  write(data) {
    if (this._flow.enabled) {
      if (data === this._flow.pause || data === this._flow.resume) {
        if (data === this._flow.pause) this.pause();
        else this.resume();
        return true;
      }
    }
    // Once the terminal has ended its input goes nowhere: nothing to wait for.
    if (this._ended) return true;
    const buffer = typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data);
    if (buffer.length > 0) {
      this._writes.push(buffer);
      this._writableLength += buffer.length;
      if (this._writes.length === 1) this._flush();
    }
    // An empty queue awaits no 'drain', whatever the mark (0 included).
    const ok = this._writableLength === 0 || this._writableLength < this.writableHighWaterMark;
    if (!ok) this._needDrain = true;
    return ok;
  }

  /// Bytes written but not yet taken by the terminal.
  get writableLength() {
    return this._writableLength;
  }

  /// Whether a write() has returned false and 'drain' has not come yet.
  get writableNeedDrain() {
    return this._needDrain;
  }

  // Writes the queue in order, as far as the terminal takes it now; the
  // rest when the master is writable again. 'drain' once it is empty.
  _flush() {
    while (this._writes.length > 0 && !this._ended) {
      const buffer = this._writes[0];
      const written = this._handle.write(buffer);
      if (written === -os.constants.errno.EAGAIN) {
        this._handle.wantWrite(true);
        return;
      }
      if (written < 0) {
        // EIO and the like: the terminal has gone, the input with it.
        this._dropWrites();
        return;
      }
      this._writableLength -= written;
      if (written < buffer.length) {
        this._writes[0] = buffer.subarray(written);
      } else {
        this._writes.shift();
      }
    }
    if (this._writes.length === 0 && this._needDrain && !this._ended) {
      this._needDrain = false;
      this._listeners.emit('drain');
      this.emit('drain');
    }
  }

  _dropWrites() {
    this._writes = [];
    this._writableLength = 0;
  }

  _onOutput(chunk) {
    if (chunk === null) {
      // The terminal ends even when a listener throws at the last output.
      try {
        const rest = this._decoder ? this._decoder.end() : '';
        if (rest) this._emitData(rest);
      } finally {
        this._onEnd();
      }
      return;
    }
    this._emitData(this._decoder ? this._decoder.write(chunk) : chunk);
  }

  _emitData(data) {
    if (data.length === 0) return;
    this._listeners.emit('data', data);
    this.emit('data', data);
  }

  /// Sets the terminal's size, fractions cut as node-pty does, and the
  /// pixel size when given; the program's foreground group gets SIGWINCH.
  resize(cols, rows, pixelSize) {
    cols = Math.trunc(cols);
    rows = Math.trunc(rows);
    checkSize(cols, rows);
    const width = pixelSize ? Math.trunc(pixelSize.width) : 0;
    const height = pixelSize ? Math.trunc(pixelSize.height) : 0;
    for (const [name, value] of [['width', width], ['height', height]]) {
      if (!(value >= 0 && value <= 65535)) throw new RangeError(`pixelSize.${name} must be from 0 to 65535`);
    }
    const error = this._handle.resize(cols, rows, width, height);
    if (error !== 0) throw new Error(`resize: ${errnoText(error)}`);
    this.cols = cols;
    this.rows = rows;
  }

  /// Sends `signal` (a name or a number; none, as node-pty, is 'SIGHUP') to
  /// the program, through its pidfd; nothing once it has ended.
  kill(signal) {
    const number = signalNumber(signal);
    // A program whose status was lost may still run: its pidfd still
    // names it alone.
    if (this._status && !this._status.error) return;
    const error = this._handle.signal(number);
    if (error !== 0 && error !== os.constants.errno.ESRCH) {
      throw new Error(`kill: ${errnoText(error)}`);
    }
  }

  /// Stops reading output: once the terminal's buffer is full, the program
  /// blocks in its writes.
  pause() {
    this._paused = true;
    this._handle.setReading(false);
  }

  resume() {
    this._paused = false;
    if (!this._ended) this._handle.setReading(true);
  }

  /// Does nothing: a terminal on Linux has no screen of its own to clear.
  clear() {}

  /// Closes the terminal: the program's session gets SIGHUP.
  destroy() {
    this._onEnd();
  }

  _drainBeforeExit() {
    if (this._exited || this._ended) return;
    if (this._paused || this._handle.pendingOutput() > 0) {
      this._drainTimer = setTimeout(() => this._drainBeforeExit(), EXIT_DRAIN_MS);
      return;
    }
    this._emitExit();
  }

  _onEnd() {
    if (this._ended) return;
    this._ended = true;
    this._dropWrites();
    this._handle.close();
    if (this._status) this._emitExit();
  }

  _emitExit() {
    if (this._exited) return;
    this._exited = true;
    clearTimeout(this._drainTimer);
    // Output a background job writes still comes, but no longer keeps Node
    // running: it ends as it would once the program alone had ended.
    if (!this._ended) this._handle.unrefIo();
    this._listeners.emit('exit', this._status);
    this.emit('exit', this._status.exitCode, this._status.signal);
  }
}

// Why a program's status cannot be had.
function statusError(errorNumber, launcherSignal, launcherCode, pid) {
  let error;
  // The addon names the launcher's signal or exit code (with EOWNERDEAD,
  // which os.constants lacks) when it ended on its own.
  if (launcherSignal > 0) {
    error = new Error(`the launcher was killed by signal ${launcherSignal} while its program (pid ${pid}) ran: its status is lost`);
    error.code = 'ERR_KOVA_LAUNCHER_KILLED';
    error.signal = launcherSignal;
  } else if (launcherCode >= 0) {
    error = new Error(`the launcher exited with status ${launcherCode} while its program (pid ${pid}) ran: its status is lost`);
    error.code = 'ERR_KOVA_LAUNCHER_EXITED';
    error.exitCode = launcherCode;
  } else {
    error = new Error(`the status of the program (pid ${pid}) was taken by another wait in this process (${errnoText(errorNumber)})`);
    error.code = 'ERR_KOVA_STATUS_LOST';
  }
  error.errno = -errorNumber;
  return error;
}

function errnoText(number) {
  const name = Object.keys(os.constants.errno).find((key) => os.constants.errno[key] === number);
  return name || `errno ${number}`;
}

module.exports = { Terminal, checkSize, signalNumber };

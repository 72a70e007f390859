'use strict';
// A started program in its terminal, shaped like node-pty's IPty.
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const { StringDecoder } = require('node:string_decoder');

// How often the terminal looks again, once the program has ended, at what
// is left to read before it closes.
const END_CHECK_MS = 10;
// Once the program has ended the terminal closes, as node-pty's does: after
// the output waiting in it has been read, or, while another process (a
// background job) still writes to it, at the latest after this.
const DRAIN_LIMIT_MS = 200;
// A terminal paused when its program ends waits this long for resume();
// then what is left in it is delivered at once and it closes.
const PAUSED_END_MS = 200;
// The most output delivered at once that way; the terminal holds less.
const REST_LIMIT = 1 << 20;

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
  /// `handle`: the addon's Process, or a FailedStart. `launchError`: why
  /// the program could not be started, for a FailedStart.
  constructor(handle, request, launchError) {
    super();
    this._handle = handle;
    this._file = request.file;
    this._flow = request.flowControl;
    this.pid = handle.pid;
    this.cols = request.cols;
    this.rows = request.rows;
    if (launchError) this.launchError = launchError;
    this._status = null; // { exitCode, signal } once the program has ended
    this._ended = false; // the terminal is closed, its output read or dropped
    this._exited = false; // the exit event has been emitted
    this._listened = false; // a 'data' or 'exit' listener has come
    this._held = []; // output read before any listener came
    this._heldLength = 0;
    this._paused = false;
    this._endTimer = null;
    this._endSince = 0; // when the wait for the terminal's end began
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
    // Output and the exit wait for their first listener, as a paused
    // stream's data does, so that listeners attached late lose nothing;
    // the master is not read meanwhile while the program runs.
    this._listeners.on('newListener', (name) => this._onListener(name));
    this.on('newListener', (name) => this._onListener(name));

    this._decoder = request.encoding ? new StringDecoder(request.encoding) : null;
    handle.onData = (chunk) => this._onOutput(chunk);
    handle.onWritable = () => this._flush();
    handle.startIo();

    handle.watchExit((code, signal, errorNumber, launcherSignal, launcherCode) => {
      if (errorNumber !== undefined && errorNumber !== 0) {
        // The status is lost: the program runs on, or ended unseen; the
        // terminal stays open for it.
        this._status = { exitCode: -1, signal: 0, error: statusError(errorNumber, launcherSignal, launcherCode, this.pid) };
        this._emitExit();
        return;
      }
      // As node-pty reports it: a signalled program has exitCode 0.
      this._status = { exitCode: code < 0 ? 0 : code, signal };
      if (this._ended) {
        this._emitExit();
      } else {
        // The rest of the output is read now, listened to or not, and the
        // terminal closes; without a listener yet, the output waits in
        // memory (as much as the terminal held) and the descriptors go.
        this._updateReading();
        this._awaitEnd();
      }
    });
  }

  _onListener(name) {
    if (name !== 'data' && name !== 'exit') return;
    if (!this._listened) {
      this._listened = true;
      // Once the listener is added (and any other added with it): the
      // output held comes first, then output is read as it comes, to the
      // 'data' listeners there are or, with an 'exit' listener alone, to
      // none, so that output nobody listens to never holds the program back.
      process.nextTick(() => {
        const held = this._held;
        this._held = null;
        this._heldLength = 0;
        for (const chunk of held) this._emitData(chunk);
        this._updateReading();
        this._emitExit();
      });
    } else if (name === 'exit' && this._held === null) {
      // An exit that came before any listener of its own.
      process.nextTick(() => this._emitExit());
    }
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
      this._finish();
      return;
    }
    this._emitData(this._decoder ? this._decoder.write(chunk) : chunk);
  }

  _emitData(data) {
    if (data.length === 0) return;
    if (this._held !== null) {
      // No listener yet: only the rest of an ended program's output is read.
      this._held.push(data);
      this._heldLength += data.length;
      if (this._heldLength >= REST_LIMIT) this._finish();
      return;
    }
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
    this._updateReading();
  }

  resume() {
    this._paused = false;
    this._updateReading();
  }

  // Output is read once a listener has come, or to the end once the
  // program has ended; never while paused.
  _updateReading() {
    const programEnded = this._status !== null && this._status.error === undefined;
    if (!this._ended) this._handle.setReading((this._listened || programEnded) && !this._paused);
  }

  /// Does nothing: a terminal on Linux has no screen of its own to clear.
  clear() {}

  /// Closes the terminal: the program's session gets SIGHUP.
  destroy() {
    this._finish();
  }

  _awaitEnd() {
    this._endSince = Date.now();
    clearTimeout(this._endTimer);
    this._endTimer = setTimeout(() => this._checkEnd(), END_CHECK_MS);
  }

  // After the program's end: close the terminal once its output has been
  // read, as node-pty does, so that a job it left writes to it no more.
  _checkEnd() {
    this._endTimer = null;
    if (this._ended) return;
    const waited = Date.now() - this._endSince;
    if (this._paused) {
      if (waited >= PAUSED_END_MS) {
        // Paused for good: what is left comes now, and the terminal closes.
        const rest = this._handle.readNow(REST_LIMIT);
        if (rest.length > 0) this._onOutput(rest);
        this._finish();
        return;
      }
    } else if (!this._handle.hungUp() && (this._handle.pendingOutput() === 0 || waited >= DRAIN_LIMIT_MS)) {
      // Another process holds the terminal open, so no end of its output
      // comes: what the program wrote has been read.
      this._finish();
      return;
    }
    // Otherwise the end of the output (EIO, after the last of it) is near.
    this._endTimer = setTimeout(() => this._checkEnd(), END_CHECK_MS);
  }

  // Closes the terminal once, the decoder's rest delivered first; the exit
  // follows when the program's end is known.
  _finish() {
    if (this._ended) return;
    this._ended = true;
    try {
      const rest = this._decoder ? this._decoder.end() : '';
      if (rest) this._emitData(rest);
    } finally {
      clearTimeout(this._endTimer);
      this._dropWrites();
      this._handle.close();
      if (this._status) this._emitExit();
    }
  }

  // The program has ended and its output has been read or dropped; or its
  // status is lost, which no end of the output would change.
  _exitDue() {
    return this._status !== null && !this._exited && this._held === null
      && (this._ended || this._status.error !== undefined);
  }

  _emitExit() {
    if (!this._exitDue()) return;
    // The exit waits for a listener of its own.
    if (this._listeners.listenerCount('exit') === 0 && this.listenerCount('exit') === 0) return;
    this._exited = true;
    // A program whose status is lost may run on: output it writes still
    // comes, but no longer keeps Node running.
    if (!this._ended) this._handle.unrefIo();
    this._listeners.emit('exit', this._status);
    this.emit('exit', this._status.exitCode, this._status.signal);
  }
}

/// What stands for the terminal of a program that could not be started, as
/// node-pty shows it: the error's text as its output, then an exit with 1.
class FailedStart {
  constructor(text) {
    this.pid = undefined;
    this._rest = Buffer.from(text);
    this._reading = false;
    this._closed = false;
  }

  startIo() {}

  setReading(reading) {
    this._reading = reading;
    if (reading) setImmediate(() => this._deliver());
  }

  _deliver() {
    if (!this._reading || this._closed) return;
    const rest = this.readNow();
    if (rest.length > 0) this.onData(rest);
    this.onData(null);
  }

  readNow() {
    const rest = this._rest;
    this._rest = Buffer.alloc(0);
    return rest;
  }

  watchExit(callback) {
    callback(1, 0);
  }

  close() {
    this._closed = true;
  }

  write() {
    return -os.constants.errno.EIO;
  }

  wantWrite() {}

  unrefIo() {}

  hungUp() {
    return true;
  }

  pendingOutput() {
    return this._rest.length;
  }

  resize() {
    return 0;
  }

  signal() {
    return os.constants.errno.ESRCH;
  }

  foreground() {
    return -1;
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

module.exports = { Terminal, FailedStart, checkSize, signalNumber };

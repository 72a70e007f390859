// Type declarations for kova-pty: programs in new pseudo-terminals, started
// through the kova launcher.

/// A listener registration; dispose() removes the listener.
export interface IDisposable {
  dispose(): void;
}

/// An event: call it with a listener to subscribe.
export interface IEvent<T> {
  (listener: (event: T) => any): IDisposable;
}

/// The options of every platform, as node-pty names them, and kova-pty's own.
export interface IBasePtyForkOptions {
  /// The terminal's name: the program's TERM (default: env.TERM, else 'xterm').
  name?: string;
  /// The terminal's size, 1 to 65535 each (default 80 by 24).
  cols?: number;
  rows?: number;
  /// The program's working directory (default: this process's).
  cwd?: string;
  /// The program's whole environment (default: process.env), TERM set from `name`.
  env?: { [key: string]: string | undefined };
  /// Decoding of output, a Buffer encoding (default 'utf8'); null: output
  /// as Buffers.
  encoding?: string | null;
  /// When true, writing flowControlPause ('\x13') pauses output and
  /// flowControlResume ('\x11') resumes it, instead of typing them.
  handleFlowControl?: boolean;
  flowControlPause?: string;
  flowControlResume?: string;
  /// The terminal's modes, set before the program starts (so its first look
  /// sees them), by stty's names: true/false for a flag (echo, icanon,
  /// isig, icrnl, opost, onlcr...), 0 to 255 for a control character (intr,
  /// quit, erase, kill, eof, susp...; 0 disables it) or min and time. In
  /// place of node-pty's own modes, which the terminal starts in otherwise.
  modes?: { [name: string]: boolean | number };
  /// Input queued beyond this many bytes makes write() return false
  /// (default 16384, a Node stream's).
  writableHighWaterMark?: number;
  /// The launcher: a path or a name along PATH (default: $KOVA_LAUNCHER, else
  /// the one built with this package, else 'kova' along PATH).
  launcher?: string;
  /// Bound on the launch in milliseconds (default 30000; 0: none).
  timeout?: number;
  /// false: this launch is cold, the spare neither used nor replaced;
  /// else it goes through the spare launcher this process keeps, unless
  /// KOVA_SPARE is 0 (default true).
  spare?: boolean;
}

export interface IPtyForkOptions extends IBasePtyForkOptions {
  /// Not supported: the program runs as this process's user; set, they throw.
  uid?: number;
  gid?: number;
}

/// node-pty's options for Windows, taken so that code written for both
/// compiles; they do nothing on Linux, as with node-pty.
export interface IWindowsPtyForkOptions extends IBasePtyForkOptions {
  useConpty?: boolean;
  useConptyDll?: boolean;
  conptyInheritCursor?: boolean;
}

export interface IExitEvent {
  /// The program's exit code; 0 when a signal ended it; -1 when its status
  /// is lost (see error).
  exitCode: number;
  /// The signal that ended it, 0 when it exited.
  signal: number;
  /// Set when the status is lost: code 'ERR_KOVA_LAUNCHER_KILLED' (the
  /// launcher was killed on its own while the program ran; `signal` on the
  /// error), 'ERR_KOVA_LAUNCHER_EXITED' (it exited on its own then;
  /// `exitCode` on the error) or 'ERR_KOVA_STATUS_LOST' (another wait in
  /// this process took it).
  error?: Error & { code: string; errno: number; signal?: number; exitCode?: number };
}

/// A terminal as node-pty declares it: what code written for node-pty (a
/// test double among it) relies on. kova-pty's terminals are ITerminals.
export interface IPty {
  /// The program's process id.
  readonly pid: number;
  readonly cols: number;
  readonly rows: number;
  /// The first argument of the terminal's foreground process (the program's
  /// file at first), as node-pty gives it.
  readonly process: string;
  /// Whether writing flowControlPause/flowControlResume pauses/resumes output.
  handleFlowControl: boolean;
  /// Output, as strings (or Buffers with `encoding: null`).
  readonly onData: IEvent<string>;
  /// Once, after the program has ended and its output has been read.
  readonly onExit: IEvent<{ exitCode: number; signal?: number }>;
  /// Sets the size (fractions cut) and, when given, the size in pixels;
  /// the program's foreground group gets SIGWINCH.
  resize(columns: number, rows: number, pixelSize?: { width: number; height: number }): void;
  /// Does nothing: kept for code written for other platforms.
  clear(): void;
  /// Types into the terminal (strings as UTF-8).
  write(data: string | Buffer): void;
  /// Sends a signal (a name or a number; none is 'SIGHUP') to the program,
  /// through its pidfd; nothing once it has ended.
  kill(signal?: string | number): void;
  /// Stops and restarts reading output (flow control).
  pause(): void;
  resume(): void;
}

/// A kova-pty terminal: node-pty's IPty, and more.
export interface ITerminal extends IPty {
  /// The program's process id; undefined, as child_process's, for a
  /// program that could not be started (see launchError).
  readonly pid: number;
  /// Once, after the program has ended and its output has been read; the
  /// exit waits for its first listener, as the output does.
  readonly onExit: IEvent<IExitEvent>;
  /// Once the input queued after a write() that returned false has all
  /// been taken by the terminal.
  readonly onDrain: IEvent<void>;
  /// Types into the terminal (strings as UTF-8); what it does not take at
  /// once is queued. False when the queue has reached writableHighWaterMark:
  /// write more after 'drain', as with a Node stream.
  write(data: string | Buffer): boolean;
  /// Bytes written but not yet taken by the terminal.
  readonly writableLength: number;
  readonly writableHighWaterMark: number;
  /// Whether a write() returned false and 'drain' has not come yet.
  readonly writableNeedDrain: boolean;
  /// Closes the terminal: the program's session gets SIGHUP.
  destroy(): void;
  /// Set by spawn() when the program could not be executed or its
  /// directory entered: the terminal then shows this error's message and
  /// exits with 1, as node-pty's does.
  readonly launchError?: LaunchError;
  on(event: 'data', listener: (data: string) => void): this;
  on(event: 'exit', listener: (exitCode: number, signal: number) => void): this;
  on(event: 'drain', listener: () => void): this;
}

/// A failed launch, shaped like child_process's errors.
export interface LaunchError extends Error {
  /// 'ENOENT', 'EACCES'... for a system error; 'ERR_INVALID_ARG_VALUE' for
  /// a request that cannot be carried, 'ERR_KOVA_LAUNCHER_NOT_FOUND',
  /// 'ERR_KOVA_REJECTED', 'ERR_KOVA_LAUNCHER_SIGNALED',
  /// 'ERR_KOVA_LAUNCHER_TOO_OLD', 'ERR_KOVA_PROTOCOL', 'ERR_KOVA_TIMEOUT'.
  code: string;
  /// The negative error number of a system error.
  errno?: number;
  /// The call that failed, as the launcher names it ('execvp', 'posix_openpt'...).
  syscall?: string;
  /// What the failed call was about: the program, the working directory
  /// (kind 'CwdNotFound') or the launcher (kind 'LocalError').
  path?: string;
  /// The arguments after the program's name.
  spawnargs: string[];
  /// 'ProgramNotFound', 'CwdNotFound', 'SystemError', 'LocalError',
  /// 'Refused', 'Rejected', 'LauncherSignaled', 'LauncherTooOld',
  /// 'ProtocolError' or 'Timeout'.
  kind: string;
  /// The signal that ended the launcher (kind 'LauncherSignaled').
  signal?: number;
}

/// Starts `file` (default 'sh') in a new terminal; the launch runs on the
/// calling thread (about a millisecond, whatever this process's size). A
/// program that cannot be executed, or a directory that cannot be entered,
/// gives a terminal that shows the error and exits with 1 (launchError);
/// other failures throw a LaunchError. `args` as a string (a Windows
/// command line) throws.
export function spawn(file?: string, args?: string[] | string, options?: IPtyForkOptions | IWindowsPtyForkOptions): ITerminal;
/// spawn() with the launch on the thread pool; rejects with a LaunchError,
/// a program that cannot be started included.
export function launch(file?: string, args?: string[] | string, options?: IPtyForkOptions | IWindowsPtyForkOptions): Promise<ITerminal>;
/// Starts this process's (or worker thread's) spare launcher now, on the
/// thread pool, unless it is there, so that even the first launch is not
/// cold; resolves once it is ready, at once when spares are off
/// (KOVA_SPARE=0, spare false). Rejects with a LaunchError when the
/// launcher cannot be started.
export function prepare(options?: { launcher?: string; spare?: boolean }): Promise<void>;
/// Other names of spawn().
export const fork: typeof spawn;
export const createTerminal: typeof spawn;

// Code written against node-pty's typings, as its users write it. It is
// compiled against node-pty's own declarations and against kova-pty's in
// place of them: both must accept it.
import * as pty from 'node-pty';
import { IBasePtyForkOptions, IDisposable, IEvent, IPty, IPtyForkOptions, IWindowsPtyForkOptions } from 'node-pty';

const encoding: string = 'utf8';
const options: IPtyForkOptions = {
  name: 'xterm-256color',
  cols: 80,
  rows: 24,
  cwd: process.env.HOME,
  env: process.env,
  encoding,
  handleFlowControl: false,
  flowControlPause: '\x13',
  flowControlResume: '\x11',
};
const windows: IWindowsPtyForkOptions = { useConpty: true, ...options };

const shell: string = process.env.SHELL ?? 'bash';
const term: IPty = pty.spawn(shell, [], options);
pty.spawn(shell, '-l', windows);
pty.spawn(shell, [], { encoding: null });

const pid: number = term.pid;
const size: [number, number] = [term.cols, term.rows];
const name: string = term.process;
term.handleFlowControl = true;

const data: IDisposable = term.onData((chunk: string) => process.stdout.write(chunk));
term.onExit(({ exitCode, signal }: { exitCode: number; signal?: number }) => {
  console.log(pid, size, name, exitCode, signal);
  data.dispose();
});
term.onExit((event) => console.log(event.exitCode));

term.write('ls\r');
term.write(Buffer.from('exit\r'));
term.resize(100, 40);
term.clear();
term.pause();
term.resume();
term.kill();
term.kill('SIGTERM');

// Options passed on by a helper that takes the options common to every
// platform.
function startShell(base: IBasePtyForkOptions): IPty {
  return pty.spawn(shell, [], { ...base, name: 'xterm' });
}
startShell({ cols: 100, encoding: null });

// A test double standing in for a terminal, as its users write one.
class FakePty implements IPty {
  readonly pid = 4242;
  readonly cols = 80;
  readonly rows = 24;
  readonly process = 'fake';
  handleFlowControl = false;
  private readonly listeners: Array<(data: string) => void> = [];
  readonly onData: IEvent<string> = (listener) => {
    this.listeners.push(listener);
    return { dispose: () => this.listeners.splice(this.listeners.indexOf(listener), 1) };
  };
  readonly onExit: IEvent<{ exitCode: number; signal?: number }> = () => ({ dispose: () => {} });
  resize(columns: number, rows: number): void {
    console.log(columns, rows);
  }
  clear(): void {}
  write(data: string | Buffer): void {
    for (const listener of this.listeners) listener(data.toString());
  }
  kill(signal?: string): void {
    console.log(signal);
  }
  pause(): void {}
  resume(): void {}
}
const terminals: IPty[] = [new FakePty(), term];
console.log(terminals.length);

#!/usr/bin/env node
'use strict';
// A caller in Node.js on kova-pty:
//   node_terminal.js [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]
// starts PROGRAM in an 80x24 terminal through kova (--kova, else
// KOVA_LAUNCHER, else the launcher built with kova-pty, else kova along
// PATH), copies what it shows to standard output until the terminal ends,
// and exits with its status (128+N for signal N). A failed launch prints one
// line and exits 127 when the program was not found, 1 otherwise.

// kova-pty from npm, else from this repository's node/ once built there.
const pty = loadKovaPty();

function loadKovaPty() {
  try {
    return require('kova-pty');
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND' || !String(error.message).includes("'kova-pty'")) throw error;
    return require('../node');
  }
}

const NAME = 'node_terminal';

function parse(argv) {
  const options = { launcher: undefined, cwd: undefined };
  let i = 0;
  for (; i < argv.length; ++i) {
    if (argv[i] === '--kova' && i + 1 < argv.length) options.launcher = argv[++i];
    else if (argv[i] === '--cwd' && i + 1 < argv.length) options.cwd = argv[++i];
    else if (argv[i] === '--') { ++i; break; }
    else break;
  }
  return { options, command: argv.slice(i) };
}

async function main() {
  const { options, command } = parse(process.argv.slice(2));
  if (command.length === 0) {
    process.stderr.write(`usage: ${NAME} [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]\n`);
    return 2;
  }
  let term;
  try {
    term = await pty.launch(command[0], command.slice(1), { ...options, encoding: null });
  } catch (error) {
    process.stderr.write(`${NAME}: ${error.message}\n`);
    return error.kind === 'ProgramNotFound' ? 127 : 1;
  }
  term.onData((data) => process.stdout.write(data));
  const { exitCode, signal } = await new Promise((resolve) => term.onExit(resolve));
  return signal ? 128 + signal : exitCode;
}

main().then((status) => {
  process.exitCode = status;
}, (error) => {
  process.stderr.write(`${NAME}: ${error.message}\n`);
  process.exitCode = 1;
});

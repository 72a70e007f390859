'use strict';
// Shared by the tests: what a terminal showed until it ended, and this
// process's children, zombies and descriptors.
const fs = require('node:fs');

const TIMEOUT_MS = 10000;

/// Resolves with { output, exit, outputAtExit } once the terminal has sent
/// its exit event, or rejects after `ms`.
function finish(term, ms = TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const timer = setTimeout(() => reject(new Error(`no exit within ${ms} ms; output: ${chunks.join('')}`)), ms);
    term.onData((chunk) => chunks.push(chunk));
    term.onExit((exit) => {
      clearTimeout(timer);
      const output = typeof chunks[0] === 'string' || chunks.length === 0 ? chunks.join('') : Buffer.concat(chunks);
      resolve({ output, exit });
    });
  });
}

/// Resolves once the terminal's output so far contains `text`.
function waitForOutput(term, text, ms = TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no ${JSON.stringify(text)} within ${ms} ms; got ${JSON.stringify(seen)}`)), ms);
    const listener = term.onData((chunk) => {
      seen += chunk;
      if (seen.includes(text)) {
        clearTimeout(timer);
        listener.dispose();
        resolve(seen);
      }
    });
  });
}

/// The pids of this process's children, from every thread's list.
function children() {
  const result = [];
  for (const task of fs.readdirSync('/proc/self/task')) {
    let list = '';
    try {
      list = fs.readFileSync(`/proc/self/task/${task}/children`, 'latin1');
    } catch {
      continue; // the thread ended meanwhile
    }
    for (const pid of list.split(' ').filter(Boolean)) result.push(Number(pid));
  }
  return result;
}

/// The contents of /proc/PID/FILE, or null once the process is gone.
function procFile(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'latin1');
  } catch {
    return null;
  }
}

/// The state letter of process `pid` (R, S, T, Z...), or null once it is
/// gone.
function procState(pid) {
  const stat = procFile(pid, 'stat');
  return stat === null ? null : stat[stat.lastIndexOf(')') + 2];
}

/// The pids of this process's children that are zombies.
function zombies() {
  return children().filter((pid) => procState(pid) === 'Z');
}

/// Resolves when `predicate()` holds, polling; rejects after `ms`.
async function eventually(predicate, what, ms = TIMEOUT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/// How many descriptors this process has open.
function openFds() {
  return fs.readdirSync('/proc/self/fd').length;
}

/// openFds() once this process's spare launcher is ready: prepare() waits
/// for the one that the last launch started (or starts one), whose own
/// descriptors are then the same before and after what is counted.
async function settledFds() {
  await require('..').prepare();
  return openFds();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

module.exports = { finish, waitForOutput, children, procFile, procState, zombies, eventually, openFds, settledFds, sleep, TIMEOUT_MS };

'use strict';
// Starting a terminal makes this process a child subreaper, so that each
// program, whose parent the launcher was, becomes our child and its exit
// status can be had. A subreaper also adopts every other orphan among its
// descendants (a background job left by a child_process shell, a daemon a
// program starts), which would stay zombies. On SIGCHLD they are reaped.
//
// The kernel cannot tell an adopted orphan from a child that Node forked
// itself, and reaping one of those would take its status from libuv (its
// ChildProcess would never see 'exit'). So child_process's own children are
// recorded from their spawn until their 'exit' and kept, and so is every
// child this process had before the reaper was installed.
const fs = require('node:fs');
const { ChildProcess } = require('node:child_process');
const { isMainThread } = require('node:worker_threads');
const native = require('./native');

// child_process's children, each until its 'exit'.
const kept = new Set();
// Children from before the reaper, each until it is no longer our child.
const earlier = new Set();
let installed = false;

// The pids of this process's children now, from every thread.
function currentChildren() {
  const pids = [];
  for (const task of fs.readdirSync('/proc/self/task')) {
    let text = '';
    try {
      text = fs.readFileSync(`/proc/self/task/${task}/children`, 'latin1');
    } catch {
      continue; // The thread ended meanwhile.
    }
    for (const pid of text.split(' ')) if (pid) pids.push(Number(pid));
  }
  return pids;
}

function keepUntilExit(child) {
  const pid = child.pid;
  if (!pid) return;
  kept.add(pid);
  child.once('exit', () => kept.delete(pid));
}

// Set when a reap was put off behind a program's zombie that its Terminal
// is about to take (see afterExit).
let deferred = false;

/// Reaps the orphans now; returns how many.
function reap() {
  if (earlier.size > 0) {
    const now = new Set(currentChildren());
    for (const pid of earlier) if (!now.has(pid)) earlier.delete(pid);
  }
  const reaped = native.reapOrphans([...kept, ...earlier]);
  if (reaped >= 0) return reaped;
  deferred = true;
  return 0;
}

/// Called once a Terminal has taken its program's status: a reap put off
/// behind that zombie runs now.
function afterExit() {
  if (!deferred) return;
  deferred = false;
  reap();
}

/// Installs the reaper once per process (the main thread only: signals are
/// not delivered to workers).
function install() {
  if (installed || !isMainThread) return;
  installed = true;
  const spawn = ChildProcess.prototype.spawn;
  ChildProcess.prototype.spawn = function spawnKeepingPid(...args) {
    const result = spawn.apply(this, args);
    keepUntilExit(this);
    return result;
  };
  for (const pid of currentChildren()) earlier.add(pid);
  // Signal listeners do not keep the event loop alive.
  process.on('SIGCHLD', reap);
}

module.exports = { install, reap, afterExit };

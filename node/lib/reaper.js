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

// A reap put off (see settle), and the launch() calls under way.
let deferred = false;
let launching = 0;

/// Reaps the orphans now; returns how many.
function reap() {
  if (earlier.size > 0) {
    const now = new Set(currentChildren());
    for (const pid of earlier) if (!now.has(pid)) earlier.delete(pid);
  }
  const reaped = native.reapOrphans([...kept, ...earlier]);
  if (reaped >= 0) return reaped;
  // The zombie found is a program whose Terminal takes its status in a
  // moment; settle() follows.
  deferred = true;
  return 0;
}

// On SIGCHLD. While a launch() is under way, the zombie is most often its
// launcher, which the launch reaps itself, or its program: the walk through
// /proc for orphans waits until the launch is done.
function onChildEnded() {
  if (launching > 0) {
    deferred = true;
    return;
  }
  reap();
}

/// Runs a reap put off, once what held it back is done: a launch() has
/// ended, or a Terminal has taken its program's status.
function settle() {
  if (!deferred) return;
  deferred = false;
  reap();
}

/// Brackets a launch() on the thread pool.
function launchBegan() {
  ++launching;
}

function launchEnded() {
  --launching;
  settle();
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
  process.on('SIGCHLD', onChildEnded);
}

module.exports = { install, reap, settle, launchBegan, launchEnded };

// The replay a page that comes back is given: all of the output when it is
// all kept; else the last of it, from a line's start, after the modes that
// the output it has let go had set; and no more memory than its limit.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { ReplayBuffer } = require('../lib/replay');

const filler = `${'f'.repeat(2000)}\n`;

test('a replay starts afresh with the modes that what it let go had set', () => {
  const cases = [
    { name: 'all kept', writes: ['\x1b[?1049hscreen\n'], whole: '\x1b[?1049hscreen\n' },
    { name: 'modes set before the kept part', writes: ['\x1b[?1049h\x1b[?1h\x1b=\x1b[?25l', filler, 'kept\n'],
      whole: '\x1b=\x1b[?1049h\x1b[?1h\x1b[?25lkept\n' },
    { name: 'set and reset', writes: ['\x1b[?2004h', filler, '\x1b[?2004l', filler, 'kept\n'], whole: 'kept\n' },
    { name: 'several at once, some not followed', writes: ['\x1b[?1000;4;1006h', filler, 'kept\n'],
      whole: '\x1b[?1000h\x1b[?1006hkept\n' },
    { name: 'a full reset', writes: ['\x1b[?1049h\x1b=', '\x1bc', filler, 'kept\n'], whole: 'kept\n' },
    { name: 'a sequence split between writes', writes: ['\x1b[?10', '49h', filler, 'kept\n'], whole: '\x1b[?1049hkept\n' },
    // The last 1024 bytes start within the sequence: "004h...".
    { name: 'a sequence cut by the limit', writes: [filler, `\x1b[?2004h${'h'.repeat(1010)}\nkept\n`],
      whole: '\x1b[?2004hkept\n' },
  ];
  for (const c of cases) {
    const replay = new ReplayBuffer(1024);
    for (const w of c.writes) replay.push(Buffer.from(w, 'latin1'));
    assert.equal(replay.whole().toString('latin1'), c.whole, c.name);
  }
});

test('the output from an offset on is given exactly, while it is kept', () => {
  const replay = new ReplayBuffer(1024);
  const text = Array.from({ length: 300 }, (_, i) => `line ${i}\n`).join('');
  for (let i = 0; i < text.length; i += 7) replay.push(Buffer.from(text.slice(i, i + 7)));
  const cases = [
    { from: text.length, since: '' },
    { from: text.length - 9, since: 'line 299\n' },
    { from: text.length - 1024, since: text.slice(-1024) },
    { from: text.length - 1025, since: null },
    { from: text.length + 1, since: null },
    { from: NaN, since: null },
  ];
  for (const c of cases) assert.equal(replay.since(c.from)?.toString() ?? null, c.since, String(c.from));
});

test('memory stays within the limit, whatever the writes', () => {
  const cases = [
    { name: 'a byte at a time', size: 1, count: 200000 },
    { name: 'large writes', size: 65536, count: 50 },
    { name: 'between the two', size: 5000, count: 2000 },
    { name: 'one larger than the limit', size: 300 * 1024, count: 3 },
  ];
  for (const c of cases) {
    const replay = new ReplayBuffer(256 * 1024);
    const writes = Array.from({ length: c.count }, (_, i) => Buffer.alloc(c.size, i % 251));
    for (const w of writes) replay.push(w);
    assert.ok(replay.ring.length <= 256 * 1024, `${c.name}: ${replay.ring.length} bytes held`);
    // What is kept is the last of what was written, in order.
    assert.ok(replay.bytes().equals(Buffer.concat(writes).subarray(-256 * 1024)), c.name);
  }
});

// A session's recent output, for a page that comes back: its last bytes, up
// to a limit whatever the program writes, and the terminal modes that the
// bytes it has let go had set, which a replay of the rest sets again.
'use strict';

// A session's buffer starts this large and doubles up to its limit, then
// is written round: output is copied in as it comes, so that no write is
// held beyond its frame's sending, and memory is the limit at most.
const FIRST_SIZE = 16 * 1024;

// DEC private modes that outlast the screen they were set on: cursor keys,
// the cursor's visibility, the alternate screen, mouse and focus reports,
// bracketed paste. Each is off when a terminal starts, but the cursor (25).
const TRACKED_MODES = new Set([1, 25, 47, 1047, 1049, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 2004]);
const DEFAULT_ON = new Set([25]);
// CSI ? Pm h/l, the keypad's modes (ESC = and ESC >) and a full reset (ESC c),
// as they start an escape; and what may be the start of one, cut by the end
// of a write. Each is looked for in this many bytes from its escape.
const SEQUENCE = /^\x1b(?:\[\?([0-9;]*)([hl])|([=>c]))/;
const PARTIAL = /^\x1b(?:\[(?:\?[0-9;]*)?)?$/;
const LONGEST = 64;

/// Follows the modes that output sets, write by write.
class ModeTracker {
  constructor(from) {
    this.modes = new Map(from?.modes);
    this.keypad = from?.keypad ?? false;
    // The start of a sequence that the last write cut.
    this.rest = from?.rest ?? null;
  }

  // Only the bytes near each escape are looked at: output without escapes
  // (a program that writes without end) costs a search and nothing more.
  feed(bytes) {
    const data = this.rest ? Buffer.concat([this.rest, bytes]) : bytes;
    this.rest = null;
    for (let at = data.indexOf(0x1b); at >= 0; at = data.indexOf(0x1b, at + 1)) {
      const near = data.subarray(at, at + LONGEST).toString('latin1');
      const m = near.match(SEQUENCE);
      if (!m) {
        if (at + LONGEST >= data.length && PARTIAL.test(near)) this.rest = Buffer.from(near, 'latin1');
        continue;
      }
      if (m[3] === 'c') {
        this.modes.clear();
        this.keypad = false;
      } else if (m[3]) {
        this.keypad = m[3] === '=';
      } else {
        for (const number of m[1].split(';').map(Number)) {
          if (TRACKED_MODES.has(number)) this.modes.set(number, m[2] === 'h');
        }
      }
    }
  }

  /// The sequences that set the modes followed so far, from a new terminal's.
  sequences() {
    let out = this.keypad ? '\x1b=' : '';
    for (const [number, on] of this.modes) {
      if (on !== DEFAULT_ON.has(number)) out += `\x1b[?${number}${on ? 'h' : 'l'}`;
    }
    return out;
  }
}

class ReplayBuffer {
  constructor(limit) {
    this.limit = limit;
    this.ring = Buffer.alloc(0);
    // Where the oldest byte kept is, and how many are kept.
    this.start = 0;
    this.size = 0;
    // Bytes written in all, and whether some have been let go.
    this.written = 0;
    this.cut = false;
    // The modes as of the first byte kept.
    this.modes = new ModeTracker();
  }

  push(chunk) {
    this.written += chunk.length;
    if (chunk.length > this.limit) {
      this.letGo(this.size);
      this.modes.feed(chunk.subarray(0, chunk.length - this.limit));
      this.cut = true;
      chunk = chunk.subarray(chunk.length - this.limit);
    }
    const need = this.size + chunk.length;
    if (need > this.ring.length && this.ring.length < this.limit) {
      const ring = Buffer.allocUnsafeSlow(Math.min(this.limit, Math.max(need, 2 * this.ring.length, FIRST_SIZE)));
      this.bytes().copy(ring);
      this.ring = ring;
      this.start = 0;
    }
    if (need > this.ring.length) this.letGo(need - this.ring.length);
    const end = (this.start + this.size) % this.ring.length;
    const first = chunk.copy(this.ring, end);
    chunk.copy(this.ring, 0, first);
    this.size += chunk.length;
  }

  // The oldest `count` bytes go; the modes they set are kept.
  letGo(count) {
    if (count === 0) return;
    for (const piece of this.pieces(count)) this.modes.feed(piece);
    this.start = (this.start + count) % this.ring.length;
    this.size -= count;
    this.cut = true;
  }

  // The first `count` bytes kept, in one or two pieces of the ring.
  pieces(count) {
    const first = Math.min(count, this.ring.length - this.start);
    return [this.ring.subarray(this.start, this.start + first), this.ring.subarray(0, count - first)];
  }

  /// The bytes kept from output offset `from` on (the offset of all bytes
  /// written so far counts from 0), or null when they are not all kept.
  since(from) {
    const first = this.written - this.size;
    if (!Number.isSafeInteger(from) || from < first || from > this.written) return null;
    return this.bytes().subarray(from - first);
  }

  /// All that is kept, for a terminal that starts afresh: when bytes have
  /// been let go, from the first line on, after the sequences of the modes
  /// set before it.
  whole() {
    const body = this.bytes();
    if (!this.cut) return body;
    const newline = body.indexOf(0x0a);
    const start = newline >= 0 ? newline + 1 : 0;
    const modes = new ModeTracker(this.modes);
    modes.feed(body.subarray(0, start));
    return Buffer.concat([Buffer.from(modes.sequences(), 'latin1'), body.subarray(start)]);
  }

  bytes() {
    return Buffer.concat(this.pieces(this.size), this.size);
  }
}

module.exports = { ReplayBuffer, ModeTracker };

// Bounds on what refused clients cost: lines in the log, and wrong secrets
// tried by one peer.
'use strict';

/// A log of refusals that writes at most `perSecond` lines a second; once
/// the second is over, one more line says how many it left out.
function rateLimitedLog(log, perSecond = 5) {
  let windowStart = 0;
  let written = 0;
  let left = 0;
  let timer = null;
  return (line) => {
    const now = Date.now();
    if (now - windowStart >= 1000) {
      windowStart = now;
      written = 0;
    }
    if (written < perSecond) {
      written++;
      log(line);
      return;
    }
    left++;
    if (timer) return;
    timer = setTimeout(() => {
      timer = null;
      windowStart = Date.now();
      written = 1;
      log(`${left} more refusals left out of the log (at most ${perSecond} a second are written)`);
      left = 0;
    }, windowStart + 1000 - now);
    timer.unref();
  };
}

/// Wrong secrets each peer may present: `burst` at once, then `perSecond`.
/// Peers are known by a key (a local uid, a remote address); the oldest
/// are forgotten beyond `maxPeers`.
function guessThrottle({ burst = 10, perSecond = 2, maxPeers = 1024 } = {}) {
  const peers = new Map();
  const allowance = (key, now) => {
    const peer = peers.get(key);
    return peer ? Math.min(burst, peer.allowance + ((now - peer.at) / 1000) * perSecond) : burst;
  };
  return {
    /// Whether the peer may try a secret now.
    allows: (key) => allowance(key, Date.now()) >= 1,
    /// The peer presented a wrong one.
    failed(key) {
      const now = Date.now();
      const left = allowance(key, now) - 1;
      peers.delete(key);
      peers.set(key, { allowance: left, at: now });
      if (peers.size > maxPeers) peers.delete(peers.keys().next().value);
    },
  };
}

module.exports = { rateLimitedLog, guessThrottle };

// Which account is at the other end of a TCP connection. A peer on this host
// (in this network namespace) has its socket in the kernel's tables,
// /proc/net/tcp and /proc/net/tcp6, and the entry whose local end is the
// peer's and whose remote end is ours names the uid that owns it.
'use strict';

const fs = require('node:fs/promises');
const net = require('node:net');
const os = require('node:os');

const TABLES = ['/proc/net/tcp', '/proc/net/tcp6'];

/// An address as the 16 bytes of IPv6, IPv4 as ::ffff:a.b.c.d, in hex.
function addressKey(text) {
  const bytes = Buffer.alloc(16);
  if (net.isIPv4(text)) {
    bytes.writeUInt16BE(0xffff, 10);
    text.split('.').forEach((part, i) => { bytes[12 + i] = Number(part); });
    return bytes.toString('hex');
  }
  let groups = text.replace(/%.*$/, '');
  // An IPv4 address at the end stands for the last two groups.
  const v4 = groups.match(/(\d+)\.(\d+)\.(\d+)\.(\d+)$/);
  if (v4) {
    const [a, b, c, d] = v4.slice(1).map(Number);
    groups = `${groups.slice(0, v4.index)}${((a << 8) | b).toString(16)}:${((c << 8) | d).toString(16)}`;
  }
  const [head, tail] = groups.split('::');
  const headGroups = head ? head.split(':') : [];
  const tailGroups = tail ? tail.split(':') : [];
  const all = tail === undefined ? headGroups
    : [...headGroups, ...Array(8 - headGroups.length - tailGroups.length).fill('0'), ...tailGroups];
  all.forEach((group, i) => bytes.writeUInt16BE(parseInt(group, 16), i * 2));
  return bytes.toString('hex');
}

/// An address as a table prints it: 32-bit words in the host's byte order.
function tableAddressKey(hex) {
  const bytes = Buffer.alloc(hex.length / 2);
  for (let i = 0; i < hex.length; i += 8) {
    const word = parseInt(hex.slice(i, i + 8), 16);
    if (os.endianness() === 'LE') bytes.writeUInt32LE(word, i / 2);
    else bytes.writeUInt32BE(word, i / 2);
  }
  if (bytes.length === 16) return bytes.toString('hex');
  const mapped = Buffer.alloc(16);
  mapped.writeUInt16BE(0xffff, 10);
  bytes.copy(mapped, 12);
  return mapped.toString('hex');
}

const endpointKey = (address, port) => `${addressKey(address)}.${port}`;

/// The tables' sockets, by "local>remote" endpoints, with their uid and inode.
function parseTables(texts) {
  const sockets = new Map();
  for (const text of texts) {
    for (const line of text.split('\n').slice(1)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10) continue;
      const [local, remote] = [fields[1], fields[2]].map((endpoint) => {
        const [hex, port] = endpoint.split(':');
        return `${tableAddressKey(hex)}.${parseInt(port, 16)}`;
      });
      sockets.set(`${local}>${remote}`, { uid: Number(fields[7]), inode: Number(fields[9]) });
    }
  }
  return sockets;
}

/// The tables' texts, read one after the other (a descriptor at a time). A
/// kernel without IPv6 has no tcp6, and so no socket of that kind; with no
/// table at all (no /proc) nobody can be told.
async function readEachTable(files = TABLES) {
  const texts = [];
  let missing = null;
  for (const file of files) {
    try {
      texts.push(await fs.readFile(file, 'latin1'));
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
      missing = err;
    }
  }
  if (texts.length === 0) throw missing;
  return texts;
}

/// Returns lookup(socket), which resolves with the peer of a connection
/// accepted on `socket`: { local: true, uid } for a peer on this host,
/// { local: false } for one elsewhere, { local: true, uid: null } for a
/// loopback peer that no table holds (its socket closed), or { error } when
/// the tables cannot be read. Connections that wait together share one
/// reading of the tables, so that many at once cost no more than one.
function peerLookup(readTables = readEachTable) {
  let waiting = [];
  let reading = false;

  async function readAll() {
    reading = true;
    while (waiting.length > 0) {
      // Read after each of these was accepted: each one's peer is in it.
      const batch = waiting;
      waiting = [];
      let sockets = null;
      let error = null;
      try {
        sockets = parseTables(await readTables());
      } catch (err) {
        error = err;
      }
      for (const { key, loopback, resolve } of batch) {
        if (error) {
          resolve({ error });
          continue;
        }
        // A socket that no process holds (closed, or waiting out its
        // close) has inode 0 and is shown as root's: it is no one's.
        const found = sockets.get(key);
        if (found && found.inode !== 0) resolve({ local: true, uid: found.uid });
        else resolve(loopback ? { local: true, uid: null } : { local: false });
      }
    }
    reading = false;
  }

  return (socket) => new Promise((resolve) => {
    const { remoteAddress, remotePort, localAddress, localPort } = socket;
    if (!remoteAddress || !localAddress) {
      resolve({ local: true, uid: null });
      return;
    }
    // The peer's entry: its end is our remote one, its remote end ours.
    const key = `${endpointKey(remoteAddress, remotePort)}>${endpointKey(localAddress, localPort)}`;
    waiting.push({ key, loopback: isLoopbackAddress(remoteAddress), resolve });
    if (!reading) readAll();
  });
}

function isLoopbackAddress(address) {
  return address === '::1' || /^(::ffff:)?127\./.test(address);
}

module.exports = { peerLookup, readEachTable, addressKey, tableAddressKey, parseTables };

// A session outlives its page for a while: the page that comes back with the
// session's secret (a reload, a connection lost and made again) gets it
// back, with the output it missed; no other page does; a session whose page
// does not come back ends, and what it left is killed.
'use strict';

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { startServer, openPage, pageSecret, eventually, processExists } = require('./helpers');

const SHELL_ENV = { PS1: '$ ' };

describe('a page that comes back', { timeout: 90000 }, () => {
  let server;
  let secret;
  // Every session's secret given out: none may reach the log.
  const given = new Set();
  const open = async (options) => {
    const page = await openPage(server, options).settled();
    if (page.ready) given.add(page.ready.session);
    return page;
  };
  before(async () => {
    server = await startServer(['--', '/bin/sh'], { env: SHELL_ENV });
    secret = await pageSecret(server);
  });
  after(async () => {
    await server.stop();
    assert.ok(given.size > 0);
    for (const s of [...given, secret]) assert.ok(!server.stderr().includes(s), 'a secret is in the log');
  });

  test('gets its session back: the same program, what it wrote, the size of the new page', { timeout: 30000 }, async () => {
    const first = await open({ secret });
    first.type('echo before-$((6*7))\n');
    await first.waitFor(/before-42\r\n/);
    await first.close();
    assert.ok(await eventually(() => /session \d+: its page has gone; kept 30 s/.test(server.stderr()), 5000), server.stderr());
    assert.equal(processExists(first.ready.pid), true);
    // A reload: a page with nothing on its screen, at another size.
    const back = await open({ secret, session: first.ready.session, cols: 100, rows: 30 });
    assert.deepEqual([back.ready.pid, back.ready.reattached, back.ready.fresh], [first.ready.pid, true, true]);
    await back.waitFor(/before-42\r\n/);
    back.type('echo size=$(stty size)\n');
    await back.waitFor(/size=30 100\r\n/);
    await back.close();
  });

  test('that has some of its output gets the rest, and only that', { timeout: 30000 }, async () => {
    const page = await open({ secret });
    page.type('echo before-$((6*7)); sleep 1; echo during-$((6*7))\n');
    await page.waitFor(/before-42\r\n/);
    const had = page.bytes;
    await page.close();
    // Written while no page was there.
    await new Promise((r) => setTimeout(r, 1500));
    const back = await open({ secret, session: page.ready.session, from: page.ready.offset + had });
    assert.deepEqual([back.ready.reattached, back.ready.fresh, back.ready.offset], [true, false, page.ready.offset + had]);
    await back.waitFor(/during-42\r\n/);
    assert.doesNotMatch(back.output, /before/);
    await back.close();
  });

  test('is the only one that gets it', { timeout: 60000 }, async () => {
    const otherSecret = await pageSecret(server);
    const cases = [
      { name: 'another page, with the session\'s secret', page: () => otherSecret, code: 4000 },
      { name: 'a secret that is no session\'s', page: () => secret, session: () => 'x'.repeat(32), code: 4000 },
      // The page that has it answers a ping: it keeps it.
      { name: 'while its page is there', page: () => secret, attached: true, code: 4001 },
    ];
    for (const c of cases) {
      const owner = await open({ secret });
      const session = c.session ? c.session() : owner.ready.session;
      if (!c.attached) await owner.close();
      const other = await open({ secret: c.page(), session });
      assert.equal(other.closed?.code, c.code, c.name);
      assert.equal(other.ready, null, c.name);
      // The session is still there, for its page.
      if (c.attached) await owner.close();
      const back = await open({ secret, session: owner.ready.session });
      assert.deepEqual([back.ready?.pid, back.ready?.reattached], [owner.ready.pid, true], c.name);
      await back.close();
    }
  });

  test('takes it from a page whose input waits for the program (the server reads nothing of that page meanwhile, its close neither)', { timeout: 30000 }, async () => {
    const old = await open({ secret });
    old.type('stty -echo; exec sleep 600\n');
    await eventually(() => /stty -echo; exec sleep 600\r\n/.test(old.output), 5000);
    // More than the terminal and the input queue take, while nothing reads.
    for (let i = 0; i < 20; i++) old.type(`${'y'.repeat(99)}\n`.repeat(100));
    assert.ok(await eventually(() => old.ws.bufferedAmount === 0, 5000), 'the input was not sent');
    await new Promise((r) => setTimeout(r, 500));
    // A reload: the old page goes, which the server does not read.
    old.ws.close();
    const back = await open({ secret, session: old.ready.session });
    assert.deepEqual([back.ready?.pid, back.ready?.reattached], [old.ready.pid, true], JSON.stringify(back.closed));
    await back.close();
  });

  test('takes it from a connection that has died unseen (it answers no ping)', { timeout: 30000 }, async () => {
    const old = await open({ secret });
    // A network gone: nothing the server sends is read, nor answered.
    // (ws keeps the TCP socket as _socket.)
    old.ws._socket.pause();
    const back = await open({ secret, session: old.ready.session });
    assert.deepEqual([back.ready?.pid, back.ready?.reattached], [old.ready.pid, true]);
    back.type('echo taken-$((6*7))\n');
    await back.waitFor(/taken-42\r\n/);
    old.ws._socket.resume();
    assert.ok(await eventually(() => old.closed !== null, 5000), 'the old page is still open');
    assert.equal(old.closed.code, 4002);
    await back.close();
  });
});

test('a session whose page does not come back ends once it has been kept long enough, and what it left is killed', { timeout: 30000 }, async () => {
  const server = await startServer(['--keep-session', '1', '--', '/bin/sh'], { env: SHELL_ENV });
  try {
    const page = await openPage(server, { secret: server.token }).settled();
    page.type("trap '' HUP; sleep 600 & echo job=$!\n");
    await page.waitFor(/job=\d+\r\n/);
    const job = Number(page.output.match(/job=(\d+)\r\n/)[1]);
    await page.close();
    assert.ok(await eventually(() => !processExists(page.ready.pid) && !processExists(job), 15000), 'the session is still running');
    assert.match(server.stderr(), /session 1: no page came back in 1 s\n/);
    const late = await openPage(server, { secret: page.secret, session: page.ready.session }).settled();
    assert.equal(late.closed?.code, 4000);
  } finally {
    await server.stop();
  }
});

test('with no page, a program waits once it has written what the replay holds; the page that comes back gets the last of it', { timeout: 30000 }, async () => {
  const replay = 64 * 1024;
  const total = 4 * 1024 * 1024;
  const server = await startServer(['--replay', String(replay), '--', '/bin/sh', '-c',
    `sleep 0.5; head -c ${total} /dev/zero | tr '\\0' x; echo; echo done`]);
  try {
    const page = await openPage(server, { secret: server.token }).settled();
    await page.close();
    // Written at once, were it let: a terminal's buffer holds a few KiB.
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(processExists(page.ready.pid), true);
    const back = await openPage(server, { secret: page.secret, session: page.ready.session }).settled();
    assert.equal(back.ready.fresh, true);
    await eventually(() => back.sizes.length > 0, 5000);
    assert.ok(back.sizes[0] > replay / 2 && back.sizes[0] <= replay, `${back.sizes[0]} bytes replayed`);
    // Drawn as it comes: the program goes on to its end.
    const ack = setInterval(() => back.ws.send(JSON.stringify({ type: 'ack', bytes: back.bytes })), 20);
    try {
      await back.waitFor(/done\r\n/, 20000);
    } finally {
      clearInterval(ack);
    }
    assert.equal(back.ready.offset + back.bytes, total + '\r\ndone\r\n'.length);
  } finally {
    await server.stop();
  }
});

// The web terminal in a real browser: Debian's chromium, headless, driven by
// playwright-core, against a server started from its command line.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { chromium } = require('playwright-core');
const { spawn } = require('node:child_process');
const { startServer, startRelay, findChromium, findProgram, eventually, processExists, parentPid, otherAccountSkip, runAsOtherAccount } = require('./helpers');

const executablePath = findChromium();
// A machine without chromium may skip; CI must not.
const skip = !executablePath && process.env.CI !== 'true' && 'chromium not found (install the chromium package)';
const TIMEOUT = 60000;
// How long the page may take to show what is awaited, on a slow machine too.
const WAIT_MS = 15000;
// Chromium as the probe of this machine starts it, without the background
// traffic that a closed network refuses.
const CHROMIUM_ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
// bash as the tests type into it.
const SHELL = ['bash', '--norc', '--noprofile'];
const SHELL_ENV = { PS1: '$ ', HISTFILE: '/dev/null', LESS: '', LESSHISTFILE: '-', LANG: 'C.UTF-8' };

function launchBrowser(profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath,
    headless: true,
    // Chromium's sandbox cannot run as root.
    chromiumSandbox: process.getuid() !== 0,
    viewport: { width: 1000, height: 600 },
    args: CHROMIUM_ARGS,
  });
}

/// The terminal's lines as the page holds them, trailing blanks dropped.
function screenLines(page) {
  return page.evaluate(() => {
    const buffer = window.terminal.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    return lines;
  });
}

/// Waits for a line matching `pattern` and returns its match.
async function waitForLine(page, pattern, timeoutMs = WAIT_MS) {
  let match = null;
  const found = await eventually(async () => {
    for (const line of await screenLines(page)) {
      match = line.match(pattern);
      if (match) return true;
    }
    return false;
  }, timeoutMs);
  assert.ok(found, `no line matches ${pattern}; the screen:\n${(await screenLines(page)).join('\n')}`);
  return match;
}

async function run(page, command) {
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
}

/// Clears the screen and waits for the prompt alone: keys typed before it is
/// back would be echoed ahead of it.
async function clearScreen(page) {
  await run(page, 'clear');
  const ok = await eventually(async () => {
    const shown = (await screenLines(page)).map((line) => line.trimEnd()).filter((line) => line);
    return shown.length === 1 && shown[0] === '$';
  }, WAIT_MS);
  assert.ok(ok, `the screen is not the prompt alone:\n${(await screenLines(page)).join('\n')}`);
}

async function waitForStatus(page, pattern) {
  const status = page.locator('#status');
  const ok = await eventually(async () => pattern.test(await status.textContent()), WAIT_MS);
  assert.ok(ok, `the status says "${await status.textContent()}", not ${pattern}`);
}

/// Waits until `top` has drawn itself for the terminal's size: its first
/// line at the top of the screen, and no line that runs on from the one
/// above, as lines drawn for a wider window do. (top draws on the normal
/// screen, below what scrolled away; the first line's mark is the old
/// screen's.)
async function assertTopDrawnAfresh(page) {
  const screen = () => page.evaluate(() => {
    const buffer = terminal.buffer.active;
    return Array.from({ length: terminal.rows }, (_, y) => buffer.getLine(buffer.baseY + y))
      .map((line, y) => ({ text: line.translateToString(true), runsOn: y > 0 && line.isWrapped }));
  });
  const drawn = (lines) => lines[0].text.startsWith('top - ') && lines.some((line) => /^\s+PID USER /.test(line.text)) &&
    !lines.some((line) => line.runsOn);
  const ok = await eventually(async () => drawn(await screen()), WAIT_MS);
  assert.ok(ok, `top did not draw itself again:\n${(await screen()).map((l) => `${l.runsOn ? '+' : '|'}${l.text}`).join('\n')}`);
}

/// Quits top and waits for the shell's prompt: keys typed before it is back
/// would be top's.
async function quitTop(page) {
  await page.keyboard.type('q');
  const prompt = () => page.evaluate(() => {
    const buffer = terminal.buffer.active;
    return buffer.getLine(buffer.baseY + buffer.cursorY).translateToString(true).trimEnd() === '$';
  });
  assert.ok(await eventually(prompt, WAIT_MS), `top did not end:\n${(await screenLines(page)).join('\n')}`);
}

/// The cell (column, row on the screen) where `text` starts on the screen.
async function cellOf(page, text) {
  return page.evaluate((t) => {
    const buffer = window.terminal.buffer.active;
    for (let y = buffer.viewportY; y < buffer.viewportY + window.terminal.rows; y++) {
      const x = buffer.getLine(y).translateToString(true).indexOf(t);
      if (x >= 0) return { x, y: y - buffer.viewportY };
    }
    return null;
  }, text);
}

describe('the web terminal in chromium', { skip, timeout: 6 * TIMEOUT }, () => {
  let server;
  let context;
  let page;
  let workDir;
  let profileDir;
  // Another site on this host, on another port: what it receives, by path.
  let other;
  let otherOrigin;
  const otherRequests = [];

  before(async () => {
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-terminal-cwd-'));
    profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-terminal-chromium-'));
    fs.writeFileSync(path.join(workDir, 'notes.txt'),
      Array.from({ length: 200 }, (_, i) => `note line ${i + 1}`).join('\n') + '\n');
    // A small message limit, so that a paste takes several messages.
    // Given by a name of its own, which the shell's pwd shows as given.
    fs.symlinkSync(workDir, path.join(workDir, 'here'));
    server = await startServer(['--cwd', path.join(workDir, 'here'), '--max-message', '4096', '--', ...SHELL], { env: SHELL_ENV });
    // It links to the terminal's newest URL and tries a WebSocket of its own.
    other = http.createServer((req, res) => {
      otherRequests.push({ url: req.url, headers: req.headers });
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      if (req.url !== '/') {
        res.end('<title>landed</title>');
        return;
      }
      res.end(`<a id="terminal" href="${server.urls().at(-1)}">the terminal</a><script>
        const ws = new WebSocket(${JSON.stringify(`ws://127.0.0.1:${server.port}/terminal`)});
        ws.onopen = () => { document.title = 'opened'; };
        ws.onclose = () => { if (document.title !== 'opened') document.title = 'refused'; };
      </script>`);
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    otherOrigin = `http://127.0.0.1:${other.address().port}`;
    context = await launchBrowser(profileDir);
    page = await context.newPage();
    await page.goto(server.url);
    await waitForStatus(page, /^running, pid \d+$/);
    await page.locator('.xterm').click();
  });

  after(async () => {
    await context?.close();
    other?.close();
    if (server) {
      await server.stop();
      assert.ok(!server.stderr().includes(server.token), 'the token is in the log');
    }
    for (const dir of [workDir, profileDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the address bar keeps no token', () => {
    assert.equal(page.url(), `${server.origin}/`);
  });

  test('emoji take two cells, as the shell counts them: it runs what the page shows', { timeout: TIMEOUT }, async () => {
    // Keys typed after `echo 😀😀😀😀 end`, the line then shown, and what the shell answers.
    const cases = [
      { keys: ['Home', 'X'], shown: '$ Xecho 😀😀😀😀 end', answer: 'bash: Xecho: command not found' },
      { keys: [...Array(5).fill('ArrowLeft'), 'Y'], shown: '$ echo 😀😀😀Y😀 end', answer: '😀😀😀Y😀 end' },
    ];
    const escape = (text) => text.replace(/[$]/g, '\\$');
    for (const c of cases) {
      await clearScreen(page);
      await page.keyboard.type('echo 😀😀😀😀 end');
      for (const key of c.keys) await (key.length > 1 ? page.keyboard.press(key) : page.keyboard.type(key));
      await waitForLine(page, new RegExp(`^${escape(c.shown)}$`));
      await page.keyboard.press('Enter');
      await waitForLine(page, new RegExp(`^${escape(c.answer)}$`));
    }
  });

  test('typed commands run, in the directory given, with colours', { timeout: TIMEOUT }, async () => {
    await run(page, 'echo $((6*7))');
    await waitForLine(page, /^42$/);
    await run(page, 'pwd');
    await waitForLine(page, new RegExp(`^${path.join(workDir, 'here')}$`));
    await run(page, "printf 'plain \\033[31mred\\033[0m \\033[1;32mbold green\\033[0m\\n'");
    await waitForLine(page, /^plain red bold green$/);
    // Drawn on the next animation frame after the buffer holds it.
    const red = page.locator('.xterm-rows span.xterm-fg-1', { hasText: 'red' });
    assert.ok(await eventually(async () => await red.count() > 0, WAIT_MS), 'no red text drawn');
    await page.screenshot({ path: process.env.WEB_TERMINAL_SCREENSHOT || path.join(os.tmpdir(), 'web-terminal.png') });
  });

  test('each glyph is drawn inside its row: the underscore too', { timeout: TIMEOUT }, async () => {
    await run(page, "clear; echo 'under_score |gÉ'");
    await waitForLine(page, /^under_score \|gÉ$/);
    // Drawn on the next animation frame after the buffer holds it.
    const drawn = () => page.evaluate(() => [...document.querySelectorAll('.xterm-rows > div')]
      .some((row) => row.textContent.startsWith('under_score')));
    assert.ok(await eventually(drawn, WAIT_MS), 'the line is not drawn');
    // Where each glyph's ink lies in its row (which clips what overflows):
    // the font's box from the layout, the ink against the box from the font.
    const inks = await page.evaluate(() => {
      const row = [...document.querySelectorAll('.xterm-rows > div')].find((r) => r.textContent.startsWith('under_score'));
      const rowBox = row.getBoundingClientRect();
      const texts = [];
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      for (let node; (node = walker.nextNode());) texts.push(node);
      return ['_', '|', 'g', 'É'].map((glyph) => {
        const node = texts.find((t) => t.data.includes(glyph));
        const style = getComputedStyle(node.parentElement);
        const canvas = document.createElement('canvas').getContext('2d');
        canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const range = document.createRange();
        range.setStart(node, node.data.indexOf(glyph));
        range.setEnd(node, node.data.indexOf(glyph) + 1);
        const metrics = canvas.measureText(glyph);
        const baseline = range.getBoundingClientRect().top + metrics.fontBoundingBoxAscent - rowBox.top;
        return { glyph, top: baseline - metrics.actualBoundingBoxAscent, bottom: baseline + metrics.actualBoundingBoxDescent, row: rowBox.height };
      });
    });
    for (const ink of inks) assert.ok(ink.top >= 0 && ink.bottom <= ink.row, `${ink.glyph} is cut: ${JSON.stringify(ink)}`);
  });

  test('a paste reaches the program whole', { timeout: TIMEOUT }, async () => {
    // Longer than one message holds, and in two-byte characters.
    const text = `echo pasted-$((40+2)) ${'é'.repeat(3000)}|wc -c`;
    await page.evaluate((data) => {
      const paste = new ClipboardEvent('paste', { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
      paste.clipboardData.setData('text/plain', data);
      document.querySelector('.xterm-helper-textarea').dispatchEvent(paste);
    }, text);
    // The shell takes a paste as text to edit: Enter runs it.
    await page.keyboard.press('Enter');
    // "pasted-42", a space, 3000 characters of two bytes and a newline.
    await waitForLine(page, /^6011$/);
  });

  test('resizing the window resizes the terminal', { timeout: TIMEOUT }, async () => {
    await run(page, 'echo before=$(stty size)');
    const [, rows, cols] = await waitForLine(page, /^before=(\d+) (\d+)$/);
    assert.deepEqual([Number(rows), Number(cols)], await page.evaluate(() => [terminal.rows, terminal.cols]));
    await page.setViewportSize({ width: 640, height: 400 });
    assert.ok(await eventually(async () => await page.evaluate(() => terminal.cols) < Number(cols), WAIT_MS),
      'the terminal kept its width');
    const size = await page.evaluate(() => [terminal.rows, terminal.cols]);
    await run(page, 'echo after=$(stty size)');
    const [, rows2, cols2] = await waitForLine(page, /^after=(\d+) (\d+)$/);
    assert.deepEqual([Number(rows2), Number(cols2)], size);
    assert.notDeepEqual([rows2, cols2], [rows, cols]);
  });

  test('a full-screen program takes the whole screen and gives it back', { timeout: TIMEOUT }, async () => {
    // Whichever the system has; the last one is a tiny one of our own.
    const programs = [
      { name: 'less', command: 'less notes.txt', quit: async () => page.keyboard.type('q') },
      { name: 'vi', command: 'vi notes.txt', quit: async () => { await page.keyboard.type(':q!'); await page.keyboard.press('Enter'); } },
      { name: 'sh', command: "printf '\\033[?1049h'; head -n 20 notes.txt; read x; printf '\\033[?1049l'",
        quit: async () => page.keyboard.press('Enter') },
    ];
    const program = programs.find((p) => findProgram(p.name));
    const bufferType = () => page.evaluate(() => terminal.buffer.active.type);
    await run(page, `clear; ${program.command}`);
    assert.ok(await eventually(async () => await bufferType() === 'alternate', WAIT_MS),
      `${program.name} did not take the alternate screen`);
    await waitForLine(page, /^note line 1\s*$/);
    await program.quit();
    assert.ok(await eventually(async () => await bufferType() === 'normal', WAIT_MS),
      `${program.name} did not give the screen back`);
    await run(page, 'echo back-$((1+1))');
    await waitForLine(page, /^back-2$/);
  });

  test('a link opens in a new tab, with no opener and no Referer', { timeout: TIMEOUT }, async () => {
    const link = `${otherOrigin}/landing?from=terminal`;
    await run(page, `clear; echo "see ${link}"`);
    await waitForLine(page, /^see http:/);
    const cell = await cellOf(page, link);
    const box = await page.locator('.xterm-screen').boundingBox();
    const size = await page.evaluate(() => [terminal.cols, terminal.rows]);
    await page.mouse.move(box.x + (cell.x + 3.5) * box.width / size[0], box.y + (cell.y + 0.5) * box.height / size[1]);
    const hovered = await eventually(() => page.evaluate(() => document.querySelector('.xterm-cursor-pointer') !== null), WAIT_MS);
    assert.ok(hovered, 'the link is not shown as one');
    const [tab] = await Promise.all([context.waitForEvent('page', { timeout: WAIT_MS }), page.mouse.click(
      box.x + (cell.x + 3.5) * box.width / size[0], box.y + (cell.y + 0.5) * box.height / size[1])]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), link);
    assert.equal(await tab.evaluate(() => window.opener), null);
    const landed = otherRequests.find((r) => r.url === '/landing?from=terminal');
    assert.equal(landed.headers.referer, undefined);
    await tab.close();
  });

  test('a reload keeps the session: the same shell, the same sleep in it, what it printed', { timeout: TIMEOUT }, async () => {
    await run(page, 'clear; echo printed-before-$((6*7)); sleep 1000 & echo sleeper=$!');
    const [, sleeper] = await waitForLine(page, /^sleeper=(\d+)$/);
    const [, shell] = (await page.locator('#status').textContent()).match(/^running, pid (\d+)$/);
    await page.reload();
    await waitForStatus(page, new RegExp(`^running, pid ${shell}, reattached$`));
    await waitForLine(page, /^printed-before-42$/);
    assert.deepEqual([processExists(sleeper), parentPid(sleeper)], [true, Number(shell)]);
    await page.locator('.xterm').click();
    await run(page, 'kill %1; echo after-$((6*7))');
    await waitForLine(page, /^after-42$/);
  });

  test('a full-screen program draws itself again after a reload at another window size', { timeout: TIMEOUT }, async () => {
    await page.setViewportSize({ width: 1000, height: 600 });
    // Redrawn only when told: top refreshes every 100 s.
    await run(page, 'clear; top -d 100');
    await waitForLine(page, /^top - /);
    await waitForLine(page, /^\s+PID USER /);
    const wide = await page.evaluate(() => terminal.cols);
    // Gone and back, narrower: what was drawn for the wide window wraps.
    await page.goto('about:blank');
    await page.setViewportSize({ width: 560, height: 450 });
    await page.goto(`${server.origin}/`);
    await waitForStatus(page, /^running, pid \d+, reattached$/);
    assert.ok(await page.evaluate(() => terminal.cols) < wide);
    await assertTopDrawnAfresh(page);
    await page.locator('.xterm').click();
    await quitTop(page);
  });

  test('a program\'s title is the tab\'s, cut short, until the session ends; the exit status shows; a new session starts', { timeout: TIMEOUT }, async () => {
    // What the shell prints as the title, and what the tab shows.
    const titles = [
      { set: "'a title of its own'", shown: 'a title of its own' },
      { set: '"long$(head -c 10000 /dev/zero | tr \'\\0\' t)"', shown: `long${'t'.repeat(252)}` },
    ];
    for (const t of titles) {
      await run(page, `printf '\\033]0;%s\\007' ${t.set}`);
      assert.ok(await eventually(async () => await page.title() === t.shown, WAIT_MS), `the title is not ${t.shown.slice(0, 20)}…`);
    }
    await run(page, 'exit 3');
    await waitForStatus(page, /^exited with status 3$/);
    assert.equal(await page.title(), 'kova web terminal');
    const button = page.locator('#new-session');
    assert.equal(await button.isVisible(), true);
    await button.click();
    await waitForStatus(page, /^running, pid \d+$/);
    assert.equal(await button.isVisible(), false);
    assert.equal(await page.title(), 'kova web terminal');
    await page.locator('.xterm').click();
    await run(page, 'echo again-$((6*7))');
    await waitForLine(page, /^again-42$/);
  });

  test('a new session, by the button or by Enter, gets the size the page shows', { timeout: TIMEOUT }, async () => {
    const starts = [
      { name: 'the button', start: () => page.locator('#new-session').click() },
      { name: 'Enter', start: () => page.keyboard.press('Enter') },
    ];
    // A window whose terminal is one pixel taller than its rows: a header
    // any taller while the page measures costs a row.
    const { spare, height } = await page.evaluate(() => {
      const rowHeight = document.querySelector('.xterm-rows > div').getBoundingClientRect().height;
      const content = parseFloat(getComputedStyle(document.getElementById('terminal')).height);
      return { spare: content - Math.floor(content / rowHeight) * rowHeight, height: window.innerHeight };
    });
    await page.setViewportSize({ width: 640, height: Math.round(height - spare + 1) });
    const rowsShown = () => page.evaluate(() => terminal.rows);
    const running = await rowsShown();
    for (const c of starts) {
      await run(page, 'exit 0');
      await waitForStatus(page, /^exited with status 0$/);
      // The button takes no room of the terminal's.
      assert.equal(await rowsShown(), running, c.name);
      await c.start();
      await waitForStatus(page, /^running, pid \d+$/);
      await page.locator('.xterm').click();
      await run(page, 'echo size=$(stty size)');
      const [, rows, cols] = await waitForLine(page, /^size=(\d+) (\d+)$/);
      assert.deepEqual([Number(rows), Number(cols)], await page.evaluate(() => [terminal.rows, terminal.cols]), c.name);
    }
  });

  test('a page without a secret, or with a used URL, gets no terminal until it is given the newest', { timeout: TIMEOUT }, async () => {
    // The first URL, as the browser's history keeps it, in a tab of its own.
    const cases = [
      { name: 'no secret', url: `${server.origin}/`, status: /^no terminal for this page: open the newest URL/ },
      { name: 'a used URL', url: server.url, status: /^this URL has been used already: open the newest URL/ },
    ];
    for (const c of cases) {
      const stranger = await context.newPage();
      const sessionsBefore = server.stderr().match(/ started, pid /g).length;
      await stranger.goto(c.url);
      await waitForStatus(stranger, c.status);
      assert.equal(server.stderr().match(/ started, pid /g).length, sessionsBefore, c.name);
      // Given the newest URL, the same tab opens a terminal.
      await stranger.goto(server.urls().at(-1));
      await waitForStatus(stranger, /^running, pid \d+$/);
      await stranger.close();
    }
  });

  test('a link from another site opens the terminal, and that site gets no secret', { timeout: TIMEOUT }, async () => {
    // Same host, another port: a cookie would reach it; the secret never does.
    const visitor = await context.newPage();
    await visitor.goto(`${otherOrigin}/`);
    assert.ok(await eventually(async () => await visitor.title() !== '', WAIT_MS), 'the WebSocket did not settle');
    assert.equal(await visitor.title(), 'refused');
    assert.match(server.stderr(), /refused WebSocket from 127\.0\.0\.1 port \d+, uid \d+: origin not allowed/);
    await visitor.click('#terminal');
    await waitForStatus(visitor, /^running, pid \d+$/);
    assert.equal(visitor.url(), `${server.origin}/`);
    // The tab's own secret outlives a reload, and so does its session.
    await visitor.reload();
    await waitForStatus(visitor, /^running, pid \d+, reattached$/);
    const pageSecret = await visitor.evaluate(() => sessionStorage.getItem('kova-web-terminal-secret'));
    assert.match(pageSecret, /^[A-Za-z0-9_-]{32}$/);
    await visitor.goto(`${otherOrigin}/after`);
    assert.equal(await visitor.evaluate(() => sessionStorage.length), 0);
    const secrets = [...server.urls().map((u) => u.split('#token=')[1]), pageSecret];
    for (const r of otherRequests) {
      assert.equal(r.headers.cookie, undefined, r.url);
      for (const secret of secrets) assert.ok(!JSON.stringify(r).includes(secret), r.url);
    }
    await visitor.close();
  });

  test('a server that stops says so on the page', { timeout: TIMEOUT }, async () => {
    const last = await context.newPage();
    await last.goto(server.urls().at(-1));
    await waitForStatus(last, /^running, pid \d+$/);
    await server.stop();
    await waitForStatus(last, /^disconnected: the server has stopped \(code 1001\)$/);
  });
});

describe('the web terminal in chromium, through a network that the test holds up and cuts', { skip, timeout: 4 * TIMEOUT }, () => {
  let relay;
  let server;
  let context;
  let page;
  let profileDir;

  before(async () => {
    profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-terminal-chromium-'));
    relay = await startRelay();
    server = await startServer(['--origin', relay.origin, '--', ...SHELL], { env: SHELL_ENV });
    relay.target = server.port;
    context = await launchBrowser(profileDir);
    page = await context.newPage();
    await page.goto(server.url);
    await waitForStatus(page, /^running, pid \d+$/);
    await page.locator('.xterm').click();
  });

  after(async () => {
    await context?.close();
    relay?.close();
    await server?.stop();
    if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
  });

  test('a window resized while the session connects: the program gets the size the page shows', { timeout: TIMEOUT }, async () => {
    await run(page, 'exit 0');
    await waitForStatus(page, /^exited with status 0$/);
    relay.hold(2000);
    await page.keyboard.press('Enter');
    await waitForStatus(page, /^connecting/);
    const before = await page.evaluate(() => [terminal.rows, terminal.cols]);
    await page.setViewportSize({ width: 700, height: 450 });
    assert.ok(await eventually(async () => (await page.evaluate(() => terminal.cols)) !== before[1], WAIT_MS),
      'the terminal kept its width');
    await waitForStatus(page, /^running, pid \d+$/);
    await run(page, 'echo size=$(stty size)');
    const [, rows, cols] = await waitForLine(page, /^size=(\d+) (\d+)$/);
    assert.deepEqual([Number(rows), Number(cols)], await page.evaluate(() => [terminal.rows, terminal.cols]));
  });

  test('a connection lost for a few seconds comes back to the same session, with what came meanwhile', { timeout: TIMEOUT }, async () => {
    await page.locator('.xterm').click();
    await run(page, 'clear; echo before-$((6*7)); sleep 1000 & echo sleeper=$!');
    const [, sleeper] = await waitForLine(page, /^sleeper=(\d+)$/);
    const [, shell] = (await page.locator('#status').textContent()).match(/^running, pid (\d+)$/);
    await run(page, 'echo started; sleep 1; echo meanwhile-$((6*7))');
    await waitForLine(page, /^started$/);
    relay.drop(3000);
    await waitForStatus(page, /^the connection was lost: reconnecting…$/);
    await waitForStatus(page, new RegExp(`^running, pid ${shell}, reattached$`));
    await waitForLine(page, /^meanwhile-42$/);
    // The screen goes on from where it was: nothing twice.
    assert.equal((await screenLines(page)).filter((line) => line === 'before-42').length, 1);
    assert.deepEqual([processExists(sleeper), parentPid(sleeper)], [true, Number(shell)]);
    await run(page, 'kill %1; echo after-$((6*7))');
    await waitForLine(page, /^after-42$/);
  });

  test('a full-screen program draws itself again when the connection comes back to a window resized meanwhile', { timeout: TIMEOUT }, async () => {
    await page.setViewportSize({ width: 1000, height: 600 });
    await run(page, 'clear; top -d 100');
    await waitForLine(page, /^\s+PID USER /);
    const wide = await page.evaluate(() => terminal.cols);
    relay.drop(3000);
    await waitForStatus(page, /^the connection was lost: reconnecting…$/);
    await page.setViewportSize({ width: 560, height: 450 });
    await waitForStatus(page, /^running, pid \d+, reattached$/);
    assert.ok(await page.evaluate(() => terminal.cols) < wide);
    await assertTopDrawnAfresh(page);
    await quitTop(page);
  });
});

describe('the web terminal in chromium, from servers that keep a session no time, and one second', { skip, timeout: 4 * TIMEOUT }, () => {
  let now;
  let brief;
  let context;
  let profileDir;

  before(async () => {
    profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-terminal-chromium-'));
    now = await startServer(['--keep-session', '0', '--', ...SHELL], { env: SHELL_ENV });
    brief = await startServer(['--keep-session', '1', '--', ...SHELL], { env: SHELL_ENV });
    context = await launchBrowser(profileDir);
  });

  after(async () => {
    await context?.close();
    await now?.stop();
    await brief?.stop();
    if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
  });

  test('kept no time: the page asks before it is left while a program runs; closed, it hangs the terminal up', { timeout: TIMEOUT }, async () => {
    const page = await context.newPage();
    await page.goto(now.url);
    await waitForStatus(page, /^running, pid \d+$/);
    await page.locator('.xterm').click();
    const [dialog] = await Promise.all([page.waitForEvent('dialog', { timeout: WAIT_MS }),
      page.close({ runBeforeUnload: true })]);
    assert.equal(dialog.type(), 'beforeunload');
    // Stay on the page.
    await dialog.dismiss();
    assert.equal(page.isClosed(), false);
    await run(page, 'echo shell=$$');
    const [, pid] = await waitForLine(page, /^shell=(\d+)$/);
    assert.match(await page.locator('#status').textContent(), new RegExp(`pid ${pid}$`));
    await page.close();
    assert.ok(await eventually(() => !processExists(pid), WAIT_MS), `shell ${pid} is still there`);
  });

  test('kept a second: a page back later gets a new session and says so, and the old one\'s programs are gone', { timeout: TIMEOUT }, async () => {
    const page = await context.newPage();
    await page.goto(brief.url);
    await waitForStatus(page, /^running, pid \d+$/);
    await page.locator('.xterm').click();
    await run(page, 'sleep 1000 & echo sleeper=$!');
    const [, sleeper] = await waitForLine(page, /^sleeper=(\d+)$/);
    const [, shell] = (await page.locator('#status').textContent()).match(/^running, pid (\d+)$/);
    await page.goto('about:blank');
    assert.ok(await eventually(() => !processExists(shell) && !processExists(sleeper), WAIT_MS), 'the session is still running');
    await page.goto(`${brief.origin}/`);
    await waitForStatus(page, /^running, pid \d+; the earlier session of this tab has ended$/);
    assert.doesNotMatch(await page.locator('#status').textContent(), new RegExp(`pid ${shell};`));
    await page.close();
  });
});

// Run as another account while the user opens the terminal: reads every
// command line in /proc, as often as it can, for a token or a file that may
// hold one, tries each token it finds and the one it is given (as if it had
// read it somewhere), and reports what it got once its input ends.
const WATCHER = `'use strict';
const fs = require('node:fs');
const net = require('node:net');
const { PORT, TOKEN } = process.env;
const tokens = new Set();
const files = {};
const answers = {};
const knock = (token) => new Promise((resolve) => {
  const socket = net.connect(Number(PORT), '127.0.0.1', () => socket.write(
    \`GET /terminal HTTP/1.1\\r\\nHost: 127.0.0.1:\${PORT}\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n\` +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n' +
    \`Sec-WebSocket-Protocol: kova-web-terminal, secret.\${token}\\r\\n\\r\\n\`));
  let answer = '';
  socket.on('data', (d) => { answer += d; if (answer.includes('\\r\\n\\r\\n')) socket.destroy(); });
  socket.on('error', () => {});
  socket.on('close', () => resolve(answer.split('\\r\\n')[0]));
});
const poll = () => {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(pid)) continue;
    let args;
    try { args = fs.readFileSync(\`/proc/\${pid}/cmdline\`, 'latin1').split('\\0'); } catch { continue; }
    for (const arg of args) {
      for (const m of arg.matchAll(/token=([A-Za-z0-9_-]+)/g)) {
        if (!tokens.has(m[1])) { tokens.add(m[1]); knock(m[1]).then((a) => { answers[m[1]] = a; }); }
      }
      if (/[.]html$/.test(arg) && !(arg in files)) {
        try { fs.readFileSync(arg.replace(/^file:[/][/]/, '')); files[arg] = 'read'; } catch (err) { files[arg] = err.code; }
      }
    }
  }
};
const timer = setInterval(poll, 2);
knock(TOKEN).then((a) => { answers.given = a; process.stdout.write('knocked\\n'); });
process.stdin.resume();
process.stdin.on('end', () => {
  clearInterval(timer);
  setTimeout(() => process.stdout.write(JSON.stringify({ tokens: [...tokens], files, answers })), 500);
});
`;

describe('the web terminal opened from its forwarding file, with another account watching', { skip: skip || otherAccountSkip, timeout: 2 * TIMEOUT }, () => {
  test('the account gets nothing it can use, and the user gets the terminal', { timeout: TIMEOUT }, async (t) => {
    const server = await startServer(['--', ...SHELL], { env: SHELL_ENV });
    t.after(() => server.stop());
    const watcher = runAsOtherAccount(WATCHER, { PORT: String(server.port), TOKEN: server.token });
    t.after(() => watcher.child.kill('SIGKILL'));
    let watched = '';
    watcher.child.stdout.on('data', (d) => { watched += d; });
    assert.ok(await eventually(() => watched.includes('knocked\n'), WAIT_MS), 'the watcher did not start');

    assert.equal(fs.statSync(server.forwardingFile).mode & 0o777, 0o600);
    // The browser started as a user starts it, with the file on its command line.
    const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-terminal-chromium-'));
    const browserProcess = spawn(executablePath, ['--headless', ...CHROMIUM_ARGS, ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--remote-debugging-port=0', `--user-data-dir=${profileDir}`, server.forwardingFile], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    const browserEnded = new Promise((resolve) => { browserProcess.once('exit', resolve); browserProcess.once('error', resolve); });
    // The after hooks run in the order they were added: the profile is
    // removed once the browser has ended, not while it still writes there.
    t.after(async () => {
      try { process.kill(-browserProcess.pid, 'SIGKILL'); } catch { /* gone */ }
      await browserEnded;
      fs.rmSync(profileDir, { recursive: true, force: true });
    });
    let browserLog = '';
    browserProcess.stderr.on('data', (d) => { browserLog += d; });
    assert.ok(await eventually(() => /DevTools listening on ws:/.test(browserLog), WAIT_MS), browserLog);
    const browser = await chromium.connectOverCDP(browserLog.match(/DevTools listening on (ws:\S+)/)[1]);
    t.after(() => browser.close());
    let page = null;
    assert.ok(await eventually(() => {
      page = browser.contexts()[0]?.pages().find((p) => p.url().startsWith(server.origin));
      return page !== undefined;
    }, WAIT_MS), 'the file did not lead to the terminal');
    await waitForStatus(page, /^running, pid \d+$/);
    assert.match(server.stderr(), /the printed URL has been used, by 127\.0\.0\.1 port \d+, uid \d+:/);

    // No command line on the machine holds a token, printed or not.
    const tokens = server.urls().map((u) => new URL(u).hash.slice('#token='.length));
    for (const pid of fs.readdirSync('/proc').filter((n) => /^[0-9]+$/.test(n))) {
      let cmdline = '';
      try { cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1'); } catch { continue; }
      for (const token of tokens) assert.ok(!cmdline.includes(token), `pid ${pid} has a token on its command line`);
    }
    watcher.child.stdin.end();
    const report = JSON.parse((await watcher.done).stdout.split('\n').at(-1));
    assert.deepEqual(report.tokens, []);
    // It saw the file's path on the browser's command line, and could not read the file.
    assert.equal(report.files[server.forwardingFile], 'EACCES', JSON.stringify(report.files));
    // The token it was given is refused: it is another account's connection.
    assert.equal(report.answers.given, 'HTTP/1.1 403 Forbidden');
    assert.match(server.stderr(), /refused WebSocket from 127\.0\.0\.1 port \d+, uid \d+: uid \d+ is not admitted/);
  });
});

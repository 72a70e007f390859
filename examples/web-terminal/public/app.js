// The page's side of a session: draws the terminal, sends keys, pastes and
// size changes, and says how the program ended.
'use strict';

(() => {
  const status = document.getElementById('status');
  const newSession = document.getElementById('new-session');
  // Output drawn since the last acknowledgement: the server pauses a program
  // whose output the page has not drawn yet, so acknowledge as it is drawn.
  const ACK_EVERY = 64 * 1024;
  const TITLE = 'kova web terminal';
  // A program's title is cut to this many characters.
  const TITLE_MAX = 256;
  const SECRET_KEY = 'kova-web-terminal-secret';
  const PRINTED = 'open the newest URL that kova-web-terminal printed';
  // How a connection closed, for a close without a reason.
  const CLOSE_WORDS = {
    1001: 'the server has stopped',
    1006: 'the connection to the server was lost',
    1008: 'the server refused a message from this page',
    1009: 'a message from this page was larger than the server takes',
    1011: 'the server failed',
    1013: 'the server is busy',
  };

  // The printed URL's token is in the fragment, which no request carries and
  // no Referer holds. It opens one page; the server then gives this page a
  // secret of its own, kept in this tab (sessionStorage) for its next sessions.
  function takeToken() {
    const found = new URLSearchParams(location.hash.slice(1)).get('token');
    if (location.hash) history.replaceState(null, '', location.pathname);
    return found;
  }
  let token = takeToken();

  const term = new Terminal({
    // The Unicode 11 widths (emoji take two cells) are a proposed API.
    allowProposedApi: true,
    cursorBlink: true,
    scrollback: 5000,
    fontFamily: 'DejaVu Sans Mono, Liberation Mono, monospace',
    fontSize: 14,
    // A row as tall as the font's line clips what hangs below it: the underscore.
    lineHeight: 1.2,
    theme: { background: '#1e1e1e' },
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  // As the program counts them, so that the line editor and the page agree.
  term.loadAddon(new Unicode11Addon.Unicode11Addon());
  term.unicode.activeVersion = '11';
  // http: and https: links open in a new tab that gets no opener and no Referer.
  term.loadAddon(new WebLinksAddon.WebLinksAddon((event, uri) => {
    if (/^https?:$/.test(new URL(uri).protocol)) window.open(uri, '_blank', 'noopener,noreferrer');
  }));
  term.open(document.getElementById('terminal'));
  fit.fit();
  // For the browser's console and the tests.
  window.terminal = term;

  let session = null;

  function setStatus(text, ended) {
    status.textContent = text;
    // The whole of it, when the header cuts it short.
    status.title = text;
    status.classList.toggle('ended', ended);
    // A program's title lasts as long as its session.
    if (ended) document.title = TITLE;
    newSession.hidden = !ended;
    if (ended) newSession.focus();
  }

  function describeExit({ exitCode, signal }) {
    return signal ? `ended by signal ${signal}` : `exited with status ${exitCode}`;
  }

  function connect() {
    term.reset();
    document.title = TITLE;
    const secret = token || sessionStorage.getItem(SECRET_KEY);
    if (!secret) {
      session = { ended: true };
      setStatus(`no terminal for this page: ${PRINTED}`, false);
      return;
    }
    // The header as it is while connecting, then the size the program starts with.
    setStatus('connecting…', false);
    fit.fit();
    const url = new URL('/terminal', location.href);
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    url.search = `?cols=${term.cols}&rows=${term.rows}`;
    const ws = new WebSocket(url, ['kova-web-terminal', `secret.${secret}`]);
    ws.binaryType = 'arraybuffer';
    const current = { ws, opened: false, ended: false, drawn: 0, acked: 0, chunk: 4096, usedToken: secret === token };
    session = current;
    // What the page sends while the socket connects waits here, a size
    // change the newest only; nothing is dropped.
    const queued = [];
    ws.onopen = () => {
      current.opened = true;
      if (current.usedToken) token = null;
      for (const msg of queued.splice(0)) ws.send(JSON.stringify(msg));
    };

    const send = (msg) => {
      if (ws.readyState === WebSocket.OPEN) {
        ws.send(JSON.stringify(msg));
      } else if (ws.readyState === WebSocket.CONNECTING) {
        const stale = msg.type === 'resize' ? queued.findIndex((m) => m.type === 'resize') : -1;
        if (stale >= 0) queued.splice(stale, 1);
        queued.push(msg);
      }
    };
    current.send = send;

    ws.onmessage = (event) => {
      if (typeof event.data !== 'string') {
        const bytes = new Uint8Array(event.data);
        term.write(bytes, () => {
          current.drawn += bytes.length;
          if (current.drawn - current.acked >= ACK_EVERY) {
            current.acked = current.drawn;
            send({ type: 'ack', bytes: current.acked });
          }
        });
        return;
      }
      const msg = JSON.parse(event.data);
      if (msg.type === 'secret') {
        sessionStorage.setItem(SECRET_KEY, msg.secret);
      } else if (msg.type === 'ready') {
        // Every character may grow to six bytes in JSON: keep each message under the limit.
        current.chunk = Math.max(1, Math.floor((msg.maxMessage - 64) / 6));
        setStatus(`running, pid ${msg.pid}`, false);
        term.focus();
      } else if (msg.type === 'exit') {
        // Show the status once the program's last output has been drawn.
        current.ended = true;
        term.write('', () => setStatus(describeExit(msg), true));
      }
    };
    ws.onclose = (event) => {
      if (current.ended) return;
      current.ended = true;
      if (!current.opened) {
        // A refused handshake tells the page nothing more.
        if (current.usedToken) token = null;
        setStatus(current.usedToken ? `this URL has been used already: ${PRINTED}`
          : `cannot connect: the server has stopped or does not know this page (${PRINTED})`, !current.usedToken);
        return;
      }
      const words = event.reason || CLOSE_WORDS[event.code] || 'the connection closed';
      setStatus(`disconnected: ${words} (code ${event.code})`, true);
    };
  }

  term.onData((data) => {
    if (session.ended) {
      if (data === '\r') connect();
      return;
    }
    for (let i = 0; i < data.length;) {
      let end = Math.min(data.length, i + session.chunk);
      // Never split a character made of two UTF-16 units.
      if (end < data.length && end - i > 1 && /[\ud800-\udbff]/.test(data[end - 1])) end--;
      session.send({ type: 'input', data: data.slice(i, end) });
      i = end;
    }
  });
  term.onResize(({ cols, rows }) => {
    if (!session.ended) session.send({ type: 'resize', cols, rows });
  });
  term.onTitleChange((title) => {
    if (!session.ended) document.title = title.slice(0, TITLE_MAX) || TITLE;
  });
  // A stray Ctrl-W or a mistaken close would end the program: ask first.
  window.addEventListener('beforeunload', (event) => {
    if (!session.ended) event.preventDefault();
  });
  new ResizeObserver(() => fit.fit()).observe(document.getElementById('terminal'));
  newSession.addEventListener('click', () => connect());
  // A URL given to this tab changes its fragment alone: the page stays.
  window.addEventListener('hashchange', () => {
    const given = takeToken();
    if (!given) return;
    token = given;
    if (session.ended) connect();
  });

  connect();
})();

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
  // The secret of the session this tab shows, to have it back after a reload.
  const SESSION_KEY = 'kova-web-terminal-session';
  // How a server closes a socket that came for a session: it has ended; it
  // is open in another page (which answers); it has been given to another page.
  const GONE = 4000;
  const ELSEWHERE = 4001;
  const REPLACED = 4002;
  // Tries to reconnect: the first at once, then after 0.25 s, doubling to 2 s.
  const RECONNECT_FIRST_MS = 250;
  const RECONNECT_MAX_MS = 2000;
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

  // The connection of the moment (or, between two tries to reconnect, what
  // stands for it), and the session this page shows: its pid, how much of
  // its output has arrived, how long the server keeps it for a page that
  // has gone (seconds).
  let session = null;
  let shown = null;
  // What the page sends while no socket is open: for the next one.
  const waiting = [];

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

  // A size change the newest only; nothing is dropped.
  function queue(list, msg) {
    const stale = msg.type === 'resize' ? list.findIndex((m) => m.type === 'resize') : -1;
    if (stale >= 0) list.splice(stale, 1);
    list.push(msg);
  }

  // Opens a socket: for a new session, or for the session this tab had
  // (`back`: after a reload, or, with `lost`, after the connection was lost,
  // when the screen still shows it).
  function connect({ back = false, lost = null, note = '' } = {}) {
    if (!back) {
      term.reset();
      document.title = TITLE;
      sessionStorage.removeItem(SESSION_KEY);
      shown = null;
      waiting.length = 0;
    }
    const secret = token || sessionStorage.getItem(SECRET_KEY);
    // A token opens a page afresh: the sessions of another page are not its own.
    const sessionSecret = back && !token ? sessionStorage.getItem(SESSION_KEY) : null;
    if (!secret || (back && !sessionSecret)) {
      if (back) {
        connect();
        return;
      }
      session = { ended: true };
      setStatus(`no terminal for this page: ${PRINTED}`, false);
      return;
    }
    // The header as it is while connecting, then the size the program starts with.
    setStatus(lost ? 'the connection was lost: reconnecting…' : 'connecting…', false);
    fit.fit();
    const url = new URL('/terminal', location.href);
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    url.search = `?cols=${term.cols}&rows=${term.rows}${lost ? `&from=${shown.received}` : ''}`;
    const ws = new WebSocket(url, ['kova-web-terminal', `secret.${secret}`, ...(sessionSecret ? [`session.${sessionSecret}`] : [])]);
    ws.binaryType = 'arraybuffer';
    const current = {
      ws, opened: false, ready: false, ended: false, drawn: 0, acked: 0, chunk: 4096, usedToken: secret === token,
      // Set by a server that cannot go on from what this page has: the screen
      // starts afresh with the next output, which starts at this offset.
      freshAt: null,
    };
    session = current;
    const queued = waiting.splice(0);
    ws.onopen = () => {
      current.opened = true;
      if (current.usedToken) token = null;
      for (const msg of queued.splice(0)) ws.send(JSON.stringify(msg));
    };

    current.send = (msg) => {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
      else if (ws.readyState === WebSocket.CONNECTING) queue(queued, msg);
    };
    const send = current.send;

    ws.onmessage = (event) => {
      if (typeof event.data !== 'string') {
        const bytes = new Uint8Array(event.data);
        if (current.freshAt !== null) {
          term.reset();
          shown.received = current.freshAt;
          current.freshAt = null;
        }
        shown.received += bytes.length;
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
        current.ready = true;
        sessionStorage.setItem(SESSION_KEY, msg.session);
        const received = shown?.received ?? 0;
        shown = { pid: msg.pid, keep: msg.keep, received: msg.fresh ? received : msg.offset };
        if (msg.fresh) current.freshAt = msg.offset;
        // Every character may grow to six bytes in JSON: keep each message under the limit.
        current.chunk = Math.max(1, Math.floor((msg.maxMessage - 64) / 6));
        setStatus(`running, pid ${msg.pid}${msg.reattached ? ', reattached' : note}`, false);
        term.focus();
      } else if (msg.type === 'exit') {
        // Show the status once the program's last output has been drawn.
        current.ended = true;
        sessionStorage.removeItem(SESSION_KEY);
        shown = null;
        term.write('', () => setStatus(describeExit(msg), true));
      }
    };
    ws.onclose = (event) => {
      if (current.ended) return;
      current.ended = true;
      if (!current.opened) {
        // While the server keeps the session, try again, less and less often.
        if (lost && Date.now() + lost.delay < lost.until) {
          setStatus('the connection was lost: reconnecting…', false);
          waitToReconnect(lost.until, lost.delay);
          return;
        }
        // A refused handshake tells the page nothing more.
        if (current.usedToken) token = null;
        if (lost) setStatus(`disconnected: ${CLOSE_WORDS[1006]} (code 1006)`, true);
        else setStatus(current.usedToken ? `this URL has been used already: ${PRINTED}`
          : `cannot connect: the server has stopped or does not know this page (${PRINTED})`, !current.usedToken);
        return;
      }
      if (event.code === GONE || event.code === ELSEWHERE || event.code === REPLACED) {
        sessionStorage.removeItem(SESSION_KEY);
        shown = null;
        // After a reload the screen is empty: a new session, and a word on the old one.
        if (!lost && event.code !== REPLACED) {
          connect({ note: event.code === GONE ? '; the earlier session of this tab has ended'
            : '; the earlier session of this tab is open in another tab' });
          return;
        }
      }
      // Lost once the session was ready, or again while reconnecting.
      if (event.code === 1006 && shown?.keep > 0 && (current.ready || lost)) {
        if (current.ready) waitToReconnect(Date.now() + shown.keep * 1000, 0);
        else waitToReconnect(lost.until, lost.delay);
        return;
      }
      const words = event.reason || CLOSE_WORDS[event.code] || 'the connection closed';
      setStatus(`disconnected: ${words} (code ${event.code})`, true);
    };
  }

  // Between two tries: what the page sends waits for the next socket.
  function waitToReconnect(until, delay) {
    session = { ended: false, send: (msg) => queue(waiting, msg) };
    const next = Math.min(RECONNECT_MAX_MS, Math.max(RECONNECT_FIRST_MS, delay * 2));
    setTimeout(() => connect({ back: true, lost: { until, delay: next } }), delay);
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
  // A stray Ctrl-W or a mistaken close would end a program that the server
  // does not keep for the page to come back: then ask first.
  window.addEventListener('beforeunload', (event) => {
    if (!session.ended && shown?.keep === 0) event.preventDefault();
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

  // A reload: this tab's session back, if it has one.
  connect({ back: true });
})();

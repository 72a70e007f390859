// The page's side of a session: draws the terminal, sends keys, pastes and
// size changes, and says how the program ended.
'use strict';

(() => {
  const status = document.getElementById('status');
  const newSession = document.getElementById('new-session');
  // Output drawn since the last acknowledgement: the server pauses a program
  // whose output the page has not drawn yet, so acknowledge as it is drawn.
  const ACK_EVERY = 64 * 1024;

  const term = new Terminal({
    cursorBlink: true,
    scrollback: 5000,
    fontFamily: 'DejaVu Sans Mono, Liberation Mono, monospace',
    fontSize: 14,
    theme: { background: '#1e1e1e' },
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById('terminal'));
  fit.fit();
  // For the browser's console and the tests.
  window.terminal = term;

  let session = null;

  function setStatus(text, ended) {
    status.textContent = text;
    status.classList.toggle('ended', ended);
    newSession.hidden = !ended;
    if (ended) newSession.focus();
  }

  function describeExit({ exitCode, signal }) {
    return signal ? `ended by signal ${signal}` : `exited with status ${exitCode}`;
  }

  function connect() {
    term.reset();
    fit.fit();
    const url = new URL('/terminal', location.href);
    url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
    url.search = `?cols=${term.cols}&rows=${term.rows}`;
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    const current = { ws, ended: false, drawn: 0, acked: 0, chunk: 4096 };
    session = current;
    setStatus('connecting…', false);

    const send = (msg) => { if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg)); };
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
      if (msg.type === 'ready') {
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
      setStatus(event.reason ? `disconnected: ${event.reason}` : `disconnected (code ${event.code})`, true);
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
  term.onTitleChange((title) => { document.title = title || 'kova web terminal'; });
  new ResizeObserver(() => fit.fit()).observe(document.getElementById('terminal'));
  newSession.addEventListener('click', () => connect());

  connect();
})();

// A page on disk that forwards the browser to the newest URL. Its path holds
// no secret: a browser started with it on its command line (where every
// account can read it, in /proc/PID/cmdline) shows nothing of the token.
// The file is this user's alone (0600, in a directory of its own, 0700).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const escapeHtml = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

/// Where the directory goes: the user's runtime directory when it is theirs
/// alone, else the temporary directory (mkdtemp makes a directory there that
/// no other account can enter or have made beforehand).
function privateBase() {
  const runtime = process.env.XDG_RUNTIME_DIR;
  if (runtime && path.isAbsolute(runtime)) {
    const st = fs.statSync(runtime, { throwIfNoEntry: false });
    if (st?.isDirectory() && st.uid === process.geteuid() && (st.mode & 0o077) === 0) return runtime;
  }
  return os.tmpdir();
}

/// Makes the directory; write(url) puts the page there (replacing the last
/// one whole), remove() takes the directory away.
function createForwardingFile(name) {
  const dir = fs.mkdtempSync(path.join(privateBase(), `${name}-`));
  const file = path.join(dir, 'open.html');
  return {
    path: file,
    write(url) {
      const href = escapeHtml(url);
      const next = `${file}.new`;
      fs.writeFileSync(next, '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n' +
        `<meta http-equiv="refresh" content="0;url=${href}">\n<title>${escapeHtml(name)}</title>\n</head>\n` +
        `<body><p><a href="${href}">Open the terminal</a></p></body>\n</html>\n`, { mode: 0o600 });
      fs.renameSync(next, file);
    },
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { createForwardingFile };

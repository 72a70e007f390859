'use strict';
// Prints -static when the C library's static archive is there to link the
// launcher with (as the project's own build does: it starts faster), else
// nothing, and the launcher is linked dynamically; so it is too under the
// sanitizers, whose runtimes cannot be linked statically.
const { execFileSync } = require('node:child_process');
const path = require('node:path');

function staticArchive() {
  if (/-fsanitize/.test(process.env.LDFLAGS ?? '')) return '';
  try {
    return execFileSync(process.env.CXX || 'c++', ['-print-file-name=libc.a'], { encoding: 'utf8' }).trim();
  } catch {
    return ''; // No compiler answered: node-gyp's own failure will say so.
  }
}

process.stdout.write(path.isAbsolute(staticArchive()) ? '-static' : '');

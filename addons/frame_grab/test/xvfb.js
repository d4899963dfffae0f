'use strict';
// An Xvfb of the test's own on a free display number, stopped by its pid.
const fs = require('node:fs');
const { spawn, spawnSync } = require('node:child_process');

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// The pid that display number n's lock file names; 0 while there is none.
function lockHolder(n) {
  try { return parseInt(fs.readFileSync(`/tmp/.X${n}-lock`, 'utf8'), 10) || 0; } catch { return 0; }
}

async function startXvfb({ width = 1280, height = 800 } = {}) {
  if (spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0) return null;
  let n = 300 + ((process.pid * 7) % 500);
  for (let attempt = 0; attempt < 40; attempt++, n++) {
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
      { stdio: 'ignore' });
    let exited = false;
    proc.on('exit', () => { exited = true; });
    for (let i = 0; i < 200 && !exited; i++) {
      const holder = lockHolder(n);
      if (holder !== 0 && holder !== proc.pid) break;
      // Ours once the number's lock names our server: a server that lost the
      // number to another one exits, and the socket there is the winner's.
      if (lockHolder(n) === proc.pid && fs.existsSync(`/tmp/.X11-unix/X${n}`)) {
        const display = `:${n}`;
        return {
          display,
          pid: proc.pid,
          async stop() {
            if (exited) return;
            process.kill(proc.pid, 'SIGTERM');
            for (let j = 0; j < 100 && !exited; j++) await sleep(20);
          },
        };
      }
      await sleep(20);
    }
    if (!exited) { process.kill(proc.pid, 'SIGKILL'); }
  }
  return null;
}

module.exports = { startXvfb, sleep };

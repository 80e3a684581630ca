// Helpers for end-to-end drivers: start the application with the web engine's remote debugging
// port open, follow its console, evaluate scripts in its page over the DevTools protocol.
// Needs node's WebSocket (node --experimental-websocket on node 20).
import { spawn, execFileSync } from 'node:child_process';
import net from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class App {
  /** Starts `exe` with `args`; `env` is added to the inherited environment. */
  static async start(exe, args = [], env = {}) {
    const port = await freePort();
    const app = new App();
    app.port = port;
    app.lines = [];
    app.waiters = [];
    app.proc = spawn(exe, args, {
      env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    app.exited = new Promise((resolve) => {
      app.proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
    for (const stream of [app.proc.stdout, app.proc.stderr]) {
      let rest = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        rest += chunk;
        const parts = rest.split('\n');
        rest = parts.pop();
        for (const line of parts) app.addLine(line);
      });
    }
    return app;
  }

  addLine(line) {
    this.lines.push(line);
    this.waiters = this.waiters.filter((w) => !(w.test(line) && (w.resolve(line), true)));
  }

  /** Resolves with the first console line (past or future) that matches. */
  waitForLine(re, timeoutMs = 20000) {
    const test = (l) => (typeof re === 'string' ? l.includes(re) : re.test(l));
    const found = this.lines.find(test);
    if (found !== undefined) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`no console line matching ${re} within ${timeoutMs} ms`));
      }, timeoutMs);
      const w = {
        test,
        resolve: (line) => {
          clearTimeout(timer);
          resolve(line);
        },
      };
      this.waiters.push(w);
    });
  }

  /** Connects to the page (the target whose URL ends with index.html). */
  async connect(timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const res = await fetch(`http://127.0.0.1:${this.port}/json/list`);
        const targets = await res.json();
        const page = targets.find((t) => t.type === 'page' && /index\.html$/.test(t.url));
        if (page) {
          this.ws = new WebSocket(page.webSocketDebuggerUrl);
          await new Promise((resolve, reject) => {
            this.ws.onopen = resolve;
            this.ws.onerror = () => reject(new Error('DevTools connection failed'));
          });
          this.nextId = 1;
          this.pending = new Map();
          this.ws.onmessage = (ev) => {
            const msg = JSON.parse(ev.data);
            const p = this.pending.get(msg.id);
            if (!p) return;
            this.pending.delete(msg.id);
            if (msg.error) p.reject(new Error(msg.error.message));
            else p.resolve(msg.result);
          };
          this.ws.onclose = () => {
            for (const p of this.pending.values()) p.reject(new Error('DevTools connection closed'));
            this.pending.clear();
          };
          return;
        }
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error('the page never appeared on the DevTools port');
      await sleep(100);
    }
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  /** Evaluates `expression` in the page and returns its value (promises awaited). */
  async evaluate(expression, { awaitPromise = true } = {}) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise, returnByValue: true });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`page error in ${expression}: ${(d.exception && d.exception.description) || d.text}`);
    }
    return r.result.value;
  }

  /** Polls `expression` until it gives `expected`. */
  async waitForValue(expression, expected, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.evaluate(expression);
      if (last === expected) return last;
      await sleep(50);
    }
    throw new Error(`${expression} stayed ${JSON.stringify(last)}, expected ${JSON.stringify(expected)}`);
  }

  /**
   * Fires a page command without waiting for anything: close_window ends the process before
   * the page (or the DevTools port) can answer.
   */
  fire(method, ...args) {
    const call = `window.api.call(${[method, ...args].map((a) => JSON.stringify(a)).join(', ')}).catch(() => {}); true`;
    this.send('Runtime.evaluate', { expression: call }).catch(() => {});
  }

  /** The whole X screen as a PNG (ImageMagick's import). */
  static screenshot(file) {
    execFileSync('import', ['-window', 'root', file]);
  }

  kill() {
    if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
  }
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
    }),
  ]);
}

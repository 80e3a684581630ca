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

// Sends WM_DELETE_WINDOW to every top-level window whose _NET_WM_NAME begins with argv[1];
// fails when there is none. There is no window manager under Xvfb: top-levels are the root's
// children.
const WM_DELETE_PY = `
import ctypes as C, sys
x = C.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = C.c_void_p
x.XOpenDisplay.argtypes = [C.c_char_p]
x.XDefaultRootWindow.restype = C.c_ulong
x.XDefaultRootWindow.argtypes = [C.c_void_p]
x.XInternAtom.restype = C.c_ulong
x.XInternAtom.argtypes = [C.c_void_p, C.c_char_p, C.c_int]
x.XQueryTree.argtypes = [C.c_void_p, C.c_ulong, C.POINTER(C.c_ulong), C.POINTER(C.c_ulong),
                         C.POINTER(C.POINTER(C.c_ulong)), C.POINTER(C.c_uint)]
x.XGetWindowProperty.argtypes = [C.c_void_p, C.c_ulong, C.c_ulong, C.c_long, C.c_long, C.c_int,
                                 C.c_ulong, C.POINTER(C.c_ulong), C.POINTER(C.c_int),
                                 C.POINTER(C.c_ulong), C.POINTER(C.c_ulong),
                                 C.POINTER(C.POINTER(C.c_ubyte))]
x.XSendEvent.argtypes = [C.c_void_p, C.c_ulong, C.c_int, C.c_long, C.c_void_p]
x.XFlush.argtypes = [C.c_void_p]
class ClientMessage(C.Structure):
    _fields_ = [('type', C.c_int), ('serial', C.c_ulong), ('send_event', C.c_int),
                ('display', C.c_void_p), ('window', C.c_ulong), ('message_type', C.c_ulong),
                ('format', C.c_int), ('l', C.c_long * 5)]
class XEvent(C.Union):
    _fields_ = [('xclient', ClientMessage), ('pad', C.c_long * 24)]
d = x.XOpenDisplay(None)
if not d: sys.exit('no display')
atom = lambda n: x.XInternAtom(d, n, 0)
root, parent, kids, n = C.c_ulong(), C.c_ulong(), C.POINTER(C.c_ulong)(), C.c_uint()
x.XQueryTree(d, x.XDefaultRootWindow(d), C.byref(root), C.byref(parent), C.byref(kids), C.byref(n))
sent = 0
for i in range(n.value):
    w = kids[i]
    t, f, items, after, data = C.c_ulong(), C.c_int(), C.c_ulong(), C.c_ulong(), C.POINTER(C.c_ubyte)()
    if x.XGetWindowProperty(d, w, atom(b'_NET_WM_NAME'), 0, 256, 0, 0, C.byref(t), C.byref(f),
                            C.byref(items), C.byref(after), C.byref(data)) != 0 or not data:
        continue
    name = C.string_at(data, items.value).decode('utf-8', 'replace')
    if not name.startswith(sys.argv[1]): continue
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = w
    ev.xclient.message_type = atom(b'WM_PROTOCOLS')
    ev.xclient.format = 32
    ev.xclient.l[0] = atom(b'WM_DELETE_WINDOW')
    x.XSendEvent(d, w, 0, 0, C.byref(ev))
    sent += 1
x.XFlush(d)
if not sent: sys.exit('no window titled ' + sys.argv[1])
`;

/** An address on the application's own DevTools port that answers any HTTP request. */
export function localProbeUrl(devtoolsPort) {
  return `http://127.0.0.1:${devtoolsPort}/json/version`;
}

export class App {
  /** Starts `exe` with `args`; `env` is added to the inherited environment. */
  static async start(exe, args = [], env = {}) {
    const port = await freePort();
    const app = new App();
    app.port = port;
    app.lines = [];
    app.waiters = [];
    app.proc = spawn(exe, args, {
      env: {
        ...process.env,
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        // A normal start probes the network before anything else; the probe is pointed at the
        // application's own DevTools server, so a machine without Internet access passes it.
        ORVANE_CONNECTIVITY_URL: process.env.ORVANE_CONNECTIVITY_URL || localProbeUrl(port),
        ...env,
      },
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

  /**
   * Asks the window whose title begins with `titlePrefix` to close, as a window manager does
   * for Alt+F4 or the taskbar: a WM_DELETE_WINDOW message (through libX11, from python3).
   */
  static closeFromOutside(titlePrefix = 'Orvane Updater') {
    execFileSync('python3', ['-c', WM_DELETE_PY, titlePrefix]);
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

// Helpers for the simulation scenarios: start the real application against its simulated
// device, record what reaches the page, and read the tee'd log lines ("[UI] <line>").
import { App, withTimeout } from './app.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Installed in the page once the DevTools port answers: keeps every event the core dispatches
 * (but the console lines, which the tee already gives) and every command the page sends, with
 * its answer. Returns what the page showed at that moment, so a caller can tell whether an
 * update had already begun before the recorder was there.
 */
const RECORDER = `(() => {
  if (!window.__e2e) {
    const rec = { events: [], calls: [] };
    const dispatch = window.__dispatch;
    window.__dispatch = function (event, ...args) {
      if (event !== 'log-line') rec.events.push({ event, args: JSON.parse(JSON.stringify(args)) });
      return dispatch.call(this, event, ...args);
    };
    const call = window.api.call;
    window.api.call = function (method, ...args) {
      const entry = { method, args: JSON.parse(JSON.stringify(args)), done: false };
      rec.calls.push(entry);
      const p = call.call(window.api, method, ...args);
      p.then((v) => { entry.done = true; entry.value = v; },
             (e) => { entry.done = true; entry.error = String(e && e.message); });
      return p;
    };
    window.__e2e = rec;
  }
  return { result: document.getElementById('result').textContent,
           start: document.getElementById('startBtn').textContent };
})()`;

/** What the page shows, read from its elements. */
const PAGE_STATE = `(() => {
  const el = (id) => document.getElementById(id);
  const t = (id) => el(id).textContent;
  return {
    mode: t('modeBadge'), sn: t('devSn'), name: t('devName'), fw: t('devFw'), wifi: t('devWifi'),
    ble: t('devBle'), status: t('devStatus'), port: t('devPort'), snBoxHidden: el('snBox').hidden,
    snInput: el('extraInput').value, connect: t('connectBtn'), connectDisabled: el('connectBtn').disabled,
    start: t('startBtn'), result: t('result'),
    steps: [...document.querySelectorAll('#steps li')].map((li) => li.className.replace(/^step st-/, '')),
  };
})()`;

/** Matches a tee'd line: a string is the whole line, a RegExp is tested against it. */
function uiMatcher(what) {
  const test = typeof what === 'string' ? (l) => l === what : (l) => what.test(l);
  return { test: (raw) => raw.startsWith('[UI] ') && test(raw.slice(5)), toString: () => String(what) };
}

export class SimApp {
  /**
   * Starts the application in simulation mode with `env` added. Switches of the calling
   * environment are dropped so that only the scenario's own apply.
   */
  static async start(exe, env = {}) {
    for (const k of Object.keys(process.env)) if (k.startsWith('ORVANE_')) delete process.env[k];
    const app = await App.start(exe, [], {
      ORVANE_SIM: '1',
      ORVANE_SKIP_DOWNLOAD: '1',
      ORVANE_TEE: '1',
      ...env,
    });
    const sim = new SimApp(app);
    try {
      await app.connect(30000);
      await app.waitForValue("typeof window.__dispatch === 'function' && !!window.api", true, 20000);
      sim.atInstall = await app.evaluate(RECORDER);
    } catch (err) {
      console.error(app.lines.join('\n'));
      app.kill();
      throw err;
    }
    return sim;
  }

  constructor(app) {
    this.app = app;
  }

  /** The log lines so far, without the "[UI] " of the tee. */
  lines() {
    return this.app.lines.filter((l) => l.startsWith('[UI] ')).map((l) => l.slice(5));
  }

  count(what) {
    const m = uiMatcher(what);
    return this.app.lines.filter((l) => m.test(l)).length;
  }

  has(what) {
    return this.count(what) > 0;
  }

  /** Waits for the line (the first one, past or future) and returns it without its prefix. */
  async line(what, timeoutMs = 30000) {
    return (await this.app.waitForLine(uiMatcher(what), timeoutMs)).slice(5);
  }

  /** Waits until `what` has been logged `n` times. */
  async nth(what, n, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    while (this.count(what) < n) {
      if (Date.now() > deadline) throw new Error(`fewer than ${n} lines ${what} within ${timeoutMs} ms`);
      await sleep(50);
    }
  }

  /** Checks that each item is logged after the one before it; returns their line indexes. */
  inOrder(items) {
    const lines = this.lines();
    const at = [];
    let from = 0;
    for (const what of items) {
      const test = typeof what === 'string' ? (l) => l === what : (l) => what.test(l);
      const i = lines.findIndex((l, k) => k >= from && test(l));
      if (i < 0) {
        const anywhere = lines.findIndex(test);
        throw new Error(
          anywhere < 0
            ? `never logged: ${what}`
            : `out of order: ${what} (line ${anywhere}) should follow ${items[at.length - 1]} (line ${at[at.length - 1]})`,
        );
      }
      at.push(i);
      from = i + 1;
    }
    return at;
  }

  page() {
    return this.app.evaluate(PAGE_STATE);
  }

  /** Polls the page until `pred(state)` holds; the error shows the last state seen. */
  async waitPage(pred, what, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await this.page();
      if (pred(last)) return last;
      if (Date.now() > deadline) throw new Error(`page never showed ${what}; last: ${JSON.stringify(last)}`);
      await sleep(50);
    }
  }

  /** Events the page received since the recorder was installed (console lines excluded). */
  events() {
    return this.app.evaluate('window.__e2e.events');
  }

  calls() {
    return this.app.evaluate('window.__e2e.calls');
  }

  /** Polls the page's events until `pred(events)` gives something truthy, and returns it. */
  async waitEvents(pred, what, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await this.events();
      const found = pred(last);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`page never received ${what}; last: ${JSON.stringify(last)}`);
      await sleep(50);
    }
  }

  /** Polls the page's command log until `pred(calls)` gives something truthy, and returns it. */
  async waitCalls(pred, what, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = pred(await this.calls());
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`the page never made the call: ${what}`);
      await sleep(50);
    }
  }

  /** An absence can only be checked over a window of time: let the app run on for `ms`. */
  grace(ms) {
    return sleep(ms);
  }

  /** Closes the window through the page; kills the process if it does not end. */
  async close() {
    this.app.fire('close_window');
    try {
      await withTimeout(this.app.exited, 10000, 'exit after close_window');
    } catch {
      this.app.kill();
    }
  }

  kill() {
    this.app.kill();
  }
}

/** Reports a failed run with the application's console, ends the application, fails the test. */
export function reportFailure(name, err, app) {
  console.error(`FAIL ${name}: ${err.message}`);
  if (app) {
    console.error('--- application console ---');
    console.error(app.app.lines.join('\n'));
    app.kill();
  }
  process.exitCode = 1;
}

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

export function checkEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: got ${a}, expected ${e}`);
}

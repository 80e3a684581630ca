// A burst of console lines against the page, in Chromium: how long the page stalls, and how long
// a page command waits for its answer while the burst is delivered.
//
//   sh tests/ui/run.sh --install && node bench/page_burst.mjs [--lines 100000] [--mode both]
//
// The lines reach the page the two ways the core can send them: "per-line" is one script per
// line (the old event channel), "batched" is the event channel's pacing: one script per frame
// (16 ms) holding at most 2,000 lines or 512 KB, the first one at once. Scripts travel over the
// DevTools protocol, so they queue between processes as the web engine's scripts do; a page
// command goes out through an exposed binding and its answer comes back on the same queue, as
// the core's answers do over the web channel. The page is mid-update, so every line also goes
// through the progress tracker.
//
// Reported per mode: the longest task on the page's main thread, in wall time and in the
// thread's own CPU time (from a trace of the renderer), the longest gap of a 5 ms heartbeat in
// the page, the slowest of the page commands sent every 100 ms during the burst, and the time
// until the last line is drawn. On a busy machine the wall figures include the time the page
// waited for a CPU; the CPU figure is the page's own work and is what the verdict reads.
import os from 'node:os';
import { launchBrowser, PAGE_URL } from '../tests/ui/harness.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf('--' + name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const LINES = Number(opt('lines', '100000'));
const MODE = opt('mode', 'both');
// The event channel's pacing (EventChannelTiming in src/app/event_channel.h).
const FRAME_MS = 16;
const BATCH_LINES = 2000;
const BATCH_BYTES = 512 * 1024;
const STALL_LIMIT_MS = 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Lines as an update writes them: bossac bars, flasher progress, step and info lines. */
function line(i) {
  switch (i % 4) {
    case 0:
      return `[STEP-1] [${'='.repeat(i % 30).padEnd(30)}] ${i % 101}% (${i % 229}/228 pages)`;
    case 1:
      return `[STEP-2] Writing at 0x${(i * 1024).toString(16).padStart(8, '0')}... (${i % 101} %)`;
    case 2:
      return `[PROGRESS][firm] ${i % 101}%`;
    default:
      return `[INFO] burst line ${i}`;
  }
}

function perLineScripts(lines) {
  return lines.map((l) => `window.__dispatch("log-line", ${JSON.stringify(l)})`);
}

/** Same text as the event channel's batch script. */
function batchScripts(lines) {
  const scripts = [];
  for (let i = 0; i < lines.length; ) {
    const parts = [];
    let bytes = 0;
    while (i < lines.length && parts.length < BATCH_LINES) {
      const json = JSON.stringify(lines[i]);
      if (parts.length && bytes + json.length > BATCH_BYTES) break;
      parts.push(json);
      bytes += json.length;
      i++;
    }
    scripts.push(`for (const l of [${parts.join(',')}]) window.__dispatch("log-line", l)`);
  }
  return scripts;
}

const MONITOR = `(() => {
  const b = { maxGap: 0, pings: [], running: true };
  window.__bench = b;
  let last = performance.now();
  (function beat() {
    const now = performance.now();
    b.maxGap = Math.max(b.maxGap, now - last);
    last = now;
    if (b.running) setTimeout(beat, 5);
  })();
  (async function ping() {
    while (b.running) {
      const t0 = performance.now();
      await window.api.call('bench_ping');
      b.pings.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
})()`;

async function run(browser, mode) {
  const context = await browser.newContext({ viewport: { width: 730, height: 685 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // The core's side of the bridge, in this process.
  await page.exposeBinding('__benchCore', (_source, method) => {
    if (method === 'firmware_ui_enabled') return false;
    if (method === 'firmware_notice') return '';
    return true;
  });
  await page.addInitScript(() => {
    window.__bridgeStub = (method, a) => window.__benchCore(method, a);
  });
  await page.goto(PAGE_URL);
  // A device mid-update: the tracker reads every line.
  await page.evaluate(() => {
    window.__dispatch('firmware-mode', '', '1.5.41');
    window.__dispatch('device-found', '/dev/ttyACM0', 'normal');
    window.__dispatch('device-info', { id: 'VKTN-1234', name: 'VKTN1234', version: '1.5.40' });
    window.__dispatch('device-ready');
    document.getElementById('startBtn').click();
  });
  await page.waitForFunction(() => document.getElementById('startBtn').textContent === 'Updating...');
  await page.evaluate(() => window.__dispatch('log-line', '[INFO] Running: STEP-1'));

  const lines = Array.from({ length: LINES }, (_, i) => line(i));
  lines.push('[INFO] burst end');
  const scripts = mode === 'per-line' ? perLineScripts(lines) : batchScripts(lines);
  const cdp = await context.newCDPSession(page);
  await page.evaluate(MONITOR);
  await sleep(300); // a calm start for the heartbeat and one ping

  await browser.startTracing(page, { categories: ['toplevel'] });
  const t0 = Date.now();
  const sent = [];
  if (mode === 'per-line') {
    for (const expression of scripts) sent.push(cdp.send('Runtime.evaluate', { expression }));
  } else {
    for (let k = 0; k < scripts.length; k++) {
      if (k) await sleep(FRAME_MS);
      sent.push(cdp.send('Runtime.evaluate', { expression: scripts[k] }));
    }
  }
  await Promise.all(sent);
  await page.waitForFunction(
    () => (document.getElementById('console').lastElementChild || {}).textContent === '[INFO] burst end',
    null,
    { timeout: 600000, polling: 50 },
  );
  const drawnMs = Date.now() - t0;
  await sleep(300); // one more ping after the burst
  const r = await page.evaluate(() => {
    window.__bench.running = false;
    return window.__bench;
  });
  const tasks = longestTasks(await browser.stopTracing());
  await context.close();
  if (errors.length) throw new Error(`page errors in ${mode}: ${errors.join('; ')}`);
  return {
    mode,
    scripts: scripts.length,
    longestTaskMs: tasks.wall,
    longestTaskCpuMs: tasks.cpu,
    longestGapMs: Math.round(r.maxGap),
    slowestCommandMs: Math.round(Math.max(...r.pings)),
    commands: r.pings.length,
    drawnMs,
  };
}

/** Longest task of the renderer's main thread in a trace: wall and thread CPU time, in ms. */
function longestTasks(buffer) {
  const trace = JSON.parse(buffer.toString('utf8'));
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const main = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain') main.add(e.pid + ':' + e.tid);
  }
  let wall = 0;
  let cpu = 0;
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'ThreadControllerImpl::RunTask' || !main.has(e.pid + ':' + e.tid)) continue;
    wall = Math.max(wall, e.dur || 0);
    cpu = Math.max(cpu, e.tdur || 0);
  }
  return { wall: Math.round(wall / 1000), cpu: Math.round(cpu / 1000) };
}

const browser = await launchBrowser();
const results = [];
try {
  for (const mode of MODE === 'both' ? ['per-line', 'batched'] : [MODE]) results.push(await run(browser, mode));
} finally {
  await browser.close();
}
const load = os.loadavg()[0].toFixed(1);
console.log(`${LINES} console lines; load average ${load} on ${os.cpus().length} CPUs; times in ms:`);
console.table(results);
const batched = results.find((r) => r.mode === 'batched');
if (batched) {
  const ok = batched.longestTaskCpuMs <= STALL_LIMIT_MS;
  console.log(`batched: longest page task ${batched.longestTaskCpuMs} ms of CPU (${batched.longestTaskMs} ms wall), ` +
    `slowest command ${batched.slowestCommandMs} ms: ${ok ? 'within' : 'OVER'} the ${STALL_LIMIT_MS} ms limit`);
  process.exitCode = ok ? 0 : 1;
}

// The real application, as its page shows it: a stuck device whose serial number the automation
// types as "1234", started without a factory-reset question, then refused because the WiFi
// image is empty. The page must say that nothing was written to the device, and why.
//   node --experimental-websocket page_e2e.mjs <orvane-updater>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { SimApp, check, checkEqual, reportFailure } from './sim.mjs';

const exe = process.argv[2];
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const T_IDENT = 40000;
const REFUSAL = '[ERROR] Cannot start update: firmware files missing or empty: NINA_W102-2.0.0.rc.bin';
const REASON = '❌ Firmware files are incomplete. Please check your internet connection and restart the app.';
const REFUSED_MSG = '❌ Start failed — nothing was written to the device.';

const VIEW = `(() => ({
  result: document.getElementById('result').textContent,
  live: document.getElementById('liveLine').textContent,
  steps: [...document.querySelectorAll('#steps li')].map((li) => li.className.replace(/^step st-/, '')),
  console: [...document.querySelectorAll('#console .line')].map((e) => e.textContent),
}))()`;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-page-'));
let app;
try {
  // The development firmware set with its WiFi image emptied: stuck mode needs every step.
  const dir = path.join(tmp, 'firmwares');
  fs.mkdirSync(dir);
  const src = path.join(repo, 'firmwares');
  for (const f of fs.readdirSync(src)) {
    if (fs.statSync(path.join(src, f)).isFile()) fs.copyFileSync(path.join(src, f), path.join(dir, f));
  }
  fs.writeFileSync(path.join(dir, 'NINA_W102-2.0.0.rc.bin'), '');
  const env = { ORVANE_AUTOSTART: '1', ORVANE_AUTODIALOG: 'ok', ORVANE_SIM_MODE: 'stuck', ORVANE_FW_DIR: dir };
  app = await SimApp.start(exe, env); // ORVANE_SIM_SN unset: the automation types "1234"

  await app.line(REASON, T_IDENT);
  const start = await app.waitCalls((c) => c.find((x) => x.method === 'start_update'), 'start_update');
  checkEqual(start.args.slice(1), ['stuck', 'VKTN-1234', false], 'start_update mode, serial and factory reset');
  check(!app.has(/^\[TEST\] confirm auto-answered/), 'a factory-reset question was asked in stuck mode');

  const report = await app.waitCalls(
    (calls) => calls.find((c) => c.method === 'show_ok_dialog' && c.done),
    'show_ok_dialog after the refusal',
  );
  checkEqual(report.args, [`${REFUSED_MSG}\n\n${REASON}`], 'the refusal report');
  await app.line(`[TEST] ok auto-answered: ${REFUSED_MSG.slice(0, 50)}`, 5000);

  // The console draws its pending lines a few times a second: wait for the reason to be drawn.
  await app.app.waitForValue(
    `[...document.querySelectorAll('#console .line')].some((e) => e.textContent === ${JSON.stringify(REASON)})`,
    true,
    5000,
  );
  const view = await app.app.evaluate(VIEW);
  checkEqual(view.result, '✕ Not started', 'result shown');
  checkEqual(view.live, `Nothing was written to the device: ${REASON.slice(2)}`, 'live line');
  check(view.steps.every((s) => s === 'pending'), `a step was shown as started: ${view.steps}`);
  // The console lines came in batches, in order, and before the end of the update.
  const at = [REFUSAL, REASON].map((l) => view.console.indexOf(l));
  check(at[0] >= 0 && at[1] === at[0] + 1, `console lines out of order: ${JSON.stringify(view.console.slice(-5))}`);
  await app.close();
} catch (err) {
  reportFailure('page', err, app);
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}

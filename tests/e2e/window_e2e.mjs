// The real window: the page's handshake arrives, the firmware mode reaches the page, the window
// is drawn, and close_window sent by the page ends the process with status 0.
//   node --experimental-websocket window_e2e.mjs <orvane-updater>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App, withTimeout } from './app.mjs';

const exe = process.argv[2];
const fwDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-fw-'));
const shot = path.resolve('window_e2e.png');
let app;

async function main() {
  // A debug folder target makes bridge_ready announce the label "Debug firmware".
  app = await App.start(exe, [], { ORVANE_FW_DIR: fwDir });
  await app.waitForLine('bridge_ready reçu');
  await app.connect();
  await app.waitForValue(
    "(() => { const m = document.getElementById('fwMode'); return m.hidden ? '' : m.textContent; })()",
    'Debug firmware',
  );
  // The qwebchannel transport was injected and the page talks through the "bridge" object.
  if ((await app.evaluate("window.api.call('firmware_ui_enabled')")) !== true)
    throw new Error('firmware_ui_enabled did not answer true');
  const bad = await app.evaluate("window.api.call('no_such_method').then(() => 'ok', (e) => e.message)");
  if (bad !== 'unknown method: no_such_method') throw new Error(`unknown method answered: ${bad}`);

  // An in-page dialog: shown by the page, answered by a click, the answer back to the caller.
  const answered = app.evaluate("window.api.call('show_confirm_dialog', 'Proceed with the factory reset?')");
  await app.waitForValue(
    "(() => { const t = document.querySelector('.modal-title'); return t ? t.textContent + '|' + document.querySelector('.modal').className : ''; })()",
    'Confirm Factory Reset|modal kind-confirm',
  );
  await app.evaluate("document.querySelectorAll('.modal-btn')[1].click(); true");
  if ((await answered) !== false) throw new Error('Cancel in the page did not answer false');

  App.screenshot(shot);
  if (fs.statSync(shot).size < 5000) throw new Error(`screenshot ${shot} is suspiciously small`);

  app.fire('close_window');
  const { code, signal } = await withTimeout(app.exited, 10000, 'exit after close_window');
  if (code !== 0) throw new Error(`exit status ${code} (signal ${signal}) after close_window`);

  // A transparent window marks the page body after the load.
  app = await App.start(exe, [], { ORVANE_TRANSPARENT: '1' });
  await app.connect();
  await app.waitForValue("!!document.body && document.body.classList.contains('win-transparent')", true);
  app.fire('close_window');
  const second = await withTimeout(app.exited, 10000, 'exit of the transparent window');
  if (second.code !== 0) throw new Error(`transparent run ended with status ${second.code}`);
}

try {
  await main();
  fs.rmSync(fwDir, { recursive: true, force: true });
} catch (err) {
  console.error(`FAIL: ${err.message}`);
  if (app) {
    console.error('--- application console ---');
    console.error(app.lines.join('\n'));
    app.kill();
  }
  process.exit(1);
}

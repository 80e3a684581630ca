// The real application, without its simulation, against the device emulator on an emulated USB
// bus, with the unplug injection asked for in its environment: an automated update writes the
// SAMD application with our flasher, then the device's port vanishes during the Bluetooth step,
// which fails on its own failure lines; the application keeps answering the page, and the
// device, plugged back under another path, is detected and identified again at its new version
// while the lost path stays hidden.
//   node --experimental-websocket unplug_e2e.mjs <orvane-updater> <orvane-device-emulator>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withTimeout } from './app.mjs';
import { killEmulators, startEmulator } from './emulators.mjs';
import { SimApp, check, checkEqual, reportFailure } from './sim.mjs';

const [exe, emulatorExe] = process.argv.slice(2);

const T = 40000;
const DETECTED = '✅ VKT-N Detected -> Click Connect Button';
const NEEDED = '[INFO] 🔄 UPDATE NEEDED! From v1.5.30 to v1.5.41 🔄';
const ENABLED = '>>> UNPLUG_SIM: enabled (ORVANE_UNPLUG_AT=STEP-4)';
const ARMED = '>>> UNPLUG_SIM: armed for STEP-4 (+0.5s)';
const FIRED = /^>>> UNPLUG_SIM: simulating USB unplug now \(STEP-4, device=(\S+)\)$/;
const STEP4_FAILED = /^\[ERROR\] STEP-4 failed: /;
const ID_NEW = '[INFO] ID: VKTN-4321, Name: EMU4321, Firmware Version: 1.5.41';

/** A line of standard output that is not a log line: the injection writes there only. */
function stdoutLine(app, what) {
  return app.app.waitForLine(what, T);
}

async function run(app, emu) {
  await stdoutLine(app, ENABLED);
  await app.line(DETECTED, T);
  await app.line(NEEDED, T);

  // STEP-3 writes the new application, which comes up under a new path; 0.5 s into STEP-4 (while
  // the Bluetooth step lets the device settle on its port) that port is pulled.
  await app.line('[OK] STEP-3 done.', T);
  await app.line('[INFO] Running: STEP-4', T);
  await stdoutLine(app, ARMED);
  const fired = FIRED.exec(await stdoutLine(app, FIRED));
  const appPort = (await emu.waitPort((p) => p.pid === 'f085', 'the new application port')).path;
  checkEqual(fired[1], appPort, 'the port the injection took');

  const failed = await app.line(STEP4_FAILED, T);
  await app.line('[ERROR UPDATE FAILED]', T);
  app.inOrder(['[INFO] Running: STEP-4', '[NRFFLASH] Sending DAP handshake...', '[ERROR] NRFFLASH Failed',
    failed, '❌ Update failed. Please check the logs and try again.', '[ERROR UPDATE FAILED]']);
  check(!app.has('[OK] STEP-4 done.'), 'STEP-4 succeeded');
  await app.waitPage((p) => p.result.includes('Update failed'), 'the failure', T);

  // Still answering the page.
  const options = await withTimeout(app.app.evaluate("window.api.call('firmware_options')"), 5000,
    'firmware_options after the failure');
  check(Array.isArray(options?.releases), `firmware_options answered ${JSON.stringify(options)}`);

  // Plugged back in: a new path, detected and identified at the version STEP-3 wrote.
  const detections = app.count(DETECTED);
  emu.proc.kill('SIGUSR2');
  await app.nth(DETECTED, detections + 1, T);
  await app.line(ID_NEW, T);
  const again = (await emu.waitPort((p) => p.pid === 'f085' && p.path !== appPort, 'a new path')).path;
  const found = (await app.events()).filter((e) => e.event === 'device-found').map((e) => e.args);
  checkEqual(found.at(-1), [again, 'normal'], 'last device-found');
  checkEqual(app.app.lines.filter((l) => FIRED.test(l)).length, 1, 'unplug messages');
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-unplug-'));
let app;
let emu;
try {
  // Each enumeration is a new port path beside its bus file.
  emu = await startEmulator(emulatorExe, tmp, ['--return-after-ms', '2500']);
  await emu.waitPort((p) => p.pid === 'f085', 'the application port');
  app = await SimApp.start(exe, {
    ORVANE_SIM: '',
    ORVANE_EMULATED_BUS: emu.bus,
    ORVANE_AUTOSTART: '1',
    ORVANE_AUTODIALOG: 'ok',
    ORVANE_UNPLUG_AT: 'STEP-4',
    ORVANE_UNPLUG_AFTER_S: '0.5',
  });
  await run(app, emu);
  await app.close();
  await emu.stop();
} catch (err) {
  reportFailure('unplug', err, app);
} finally {
  killEmulators();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);

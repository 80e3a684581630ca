// The real application, without its simulation, against the device emulator on an emulated USB
// bus, with the unplug injection asked for on the command line's environment: an automated
// update arms it, the device's port vanishes, the update fails on its own failure lines, the
// application keeps answering the page, and the device, plugged back under another path, is
// detected again while the lost path stays hidden.
//   node --experimental-websocket unplug_e2e.mjs <orvane-updater> <orvane-device-emulator>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withTimeout } from './app.mjs';
import { SimApp, check, checkEqual, reportFailure } from './sim.mjs';

const [exe, emulatorExe] = process.argv.slice(2);

const T = 40000;
const DETECTED = '✅ VKT-N Detected -> Click Connect Button';
const DETECTED_BOOT = '✅ VKT-N Detected in Boot Mode -> Click Start Update Button';
const NEEDED = '[INFO] 🔄 UPDATE NEEDED! From v1.5.30 to v1.5.41 🔄';
const ENABLED = '>>> UNPLUG_SIM: enabled (ORVANE_UNPLUG_AT=STEP-1)';
const ARMED = '>>> UNPLUG_SIM: armed for STEP-1 (+0.5s)';
const FIRED = /^>>> UNPLUG_SIM: simulating USB unplug now \(STEP-1, device=(\S+)\)$/;
const STEP3_FAILED = /^\[ERROR\] STEP-3 failed: /;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The emulator on a bus file of its own; each enumeration is a new port path beside it. */
function startEmulator(dir) {
  const bus = path.join(dir, 'bus.json');
  const proc = spawn(emulatorExe, ['--bus', bus, '--state', path.join(dir, 'state'), '--settle-ms', '300',
    '--return-after-ms', '2500', '--sn', 'VKTN-4321', '--name', 'EMU4321', '--fw', '1.5.30'],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  for (const s of [proc.stdout, proc.stderr]) s.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const ports = () => {
    try {
      return JSON.parse(fs.readFileSync(bus, 'utf8')).ports;
    } catch {
      return [];
    }
  };
  return {
    bus,
    proc,
    async waitPort(pred, what, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const p = ports().find(pred);
        if (p) return p;
        if (Date.now() > deadline) throw new Error(`the emulator never listed ${what}`);
        await sleep(20);
      }
    },
    async stop() {
      proc.kill('SIGTERM');
      checkEqual(await exited, 0, `emulator exit code (output: ${output})`);
    },
  };
}

/** A line of standard output that is not a log line: the injection writes there only. */
function stdoutLine(app, what) {
  return app.app.waitForLine(what, T);
}

async function run(app, emu) {
  await stdoutLine(app, ENABLED);
  const appPort = (await emu.waitPort((p) => p.pid === 'f085', 'the application port')).path;
  await app.line(DETECTED, T);
  await app.line(NEEDED, T);

  // The WiFi module is current: STEP-1 is skipped, and still arms the injection.
  await app.line('[INFO] Skip: STEP-1', T);
  await stdoutLine(app, ARMED);
  const fired = FIRED.exec(await stdoutLine(app, FIRED));
  checkEqual(fired[1], appPort, 'the port the injection took');

  const failed = await app.line(STEP3_FAILED, T);
  await app.line('[ERROR UPDATE FAILED]', T);
  app.inOrder(['[INFO] Running: STEP-1', '[INFO] Skip: STEP-1', '[INFO] Running: STEP-3', failed,
    '❌ Update failed. Please check the logs and try again.', '[ERROR UPDATE FAILED]']);
  check(!app.has('[OK] STEP-3 done.'), 'STEP-3 succeeded');
  await app.waitPage((p) => p.result.includes('Update failed'), 'the failure', T);

  // Still answering the page.
  const options = await withTimeout(app.app.evaluate("window.api.call('firmware_options')"), 5000,
    'firmware_options after the failure');
  check(Array.isArray(options?.releases), `firmware_options answered ${JSON.stringify(options)}`);

  // The device was left in its bootloader: found there, then plugged back under another path.
  const boot = (await emu.waitPort((p) => p.pid === '000b', 'the bootloader port')).path;
  await app.line(DETECTED_BOOT, T);
  emu.proc.kill('SIGUSR2');
  await app.line('Device disconnected', T);
  await app.nth(DETECTED_BOOT, 2, T);
  const again = (await emu.waitPort((p) => p.pid === '000b' && p.path !== boot, 'a new path')).path;
  const found = (await app.events()).filter((e) => e.event === 'device-found').map((e) => e.args);
  checkEqual(found.at(-1), [again, 'boot'], 'last device-found');
  check(found.filter((args) => args[0] === appPort).length <= 1, 'the lost port was announced again');
  checkEqual(app.app.lines.filter((l) => FIRED.test(l)).length, 1, 'unplug messages');
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-unplug-'));
let app;
let emu;
try {
  emu = startEmulator(tmp);
  await emu.waitPort((p) => p.pid === 'f085', 'the application port');
  app = await SimApp.start(exe, {
    ORVANE_SIM: '',
    ORVANE_EMULATED_BUS: emu.bus,
    ORVANE_AUTOSTART: '1',
    ORVANE_AUTODIALOG: 'ok',
    ORVANE_UNPLUG_AT: 'STEP-1',
    ORVANE_UNPLUG_AFTER_S: '0.5',
  });
  await run(app, emu);
  await app.close();
  await emu.stop();
} catch (err) {
  reportFailure('unplug', err, app);
  if (emu) emu.proc.kill('SIGKILL');
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);

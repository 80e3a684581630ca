// The command line (orvane-updater --headless) against the device emulator when an update goes
// wrong on the device's side.
//   node recovery_e2e.mjs <orvane-updater> <orvane-device-emulator> <scenario>
// factory-reset: the Bluetooth write is cut right after the chip's erase; the device comes back
//   with an erased Bluetooth chip, which it reports unreadable ("BLE-V:---"); the next run takes
//   the factory-reset verdict and recovers it, and the device then reports the versions of the
//   images written.
// killed-emulator: the emulator is killed (SIGKILL) during STEP-4; its bus file still names the
//   port, yet the device counts as gone: the device-lost status.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { killEmulators, startEmulator as startEmulatorIn } from './emulators.mjs';
import { check, checkEqual, reportFailure } from './sim.mjs';

const [exe, emulatorExe, scenario] = process.argv.slice(2);
const firmwares = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../firmwares');
const UNREADABLE = '[WARN] ⚠️ BLE version unreadable — a factory reset is required to recover';

/** The emulator on a bus file of its own, its state files, and its end. */
const startEmulator = (dir, args) => startEmulatorIn(emulatorExe, dir, args);

/**
 * One run of the command line with --json: its exit status, its output objects, standard error.
 * `onObject` sees each object as it comes.
 */
function headless(args, bus, onObject = () => {}) {
  return new Promise((resolve) => {
    const proc = spawn(exe, ['--headless', '--json', ...args], {
      env: { ...process.env, ORVANE_SIM: '', ORVANE_TEE: '', ORVANE_EMULATED_BUS: bus },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const objects = [];
    let pending = '';
    let stderr = '';
    proc.stdout.on('data', (d) => {
      pending += d;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (line === '') continue;
        const o = JSON.parse(line);
        objects.push(o);
        onObject(o);
      }
    });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('exit', (code, signal) => resolve({ code, signal, objects, stderr }));
  });
}

function expectStatus(run, status, what) {
  if (run.code !== status) {
    const shown = run.objects.map((o) => JSON.stringify(o)).join('\n');
    throw new Error(`${what}: exit ${run.code} (${run.signal ?? 'no signal'}), expected ${status}\n` +
      `--- stdout ---\n${shown}\n--- stderr ---\n${run.stderr}`);
  }
}

const events = (run, name) => run.objects.filter((o) => o.event === name);
const logged = (run, line) => run.objects.some((o) => o.log === line);
const stepNames = (run, name) => events(run, name).map((o) => o.args[0].name);
const device = (run) => run.objects.find((o) => o.device)?.device;

/** The bytes of a sample nRF image (a JSON array) and their SHA-256. */
const nrfDigest = (file) => crypto.createHash('sha256')
  .update(Buffer.from(JSON.parse(fs.readFileSync(path.join(firmwares, file), 'utf8')))).digest('hex');

const scenarios = {
  async 'factory-reset'(tmp) {
    // Older WiFi and Bluetooth images than the set's; the first Bluetooth chunk frame pulls the
    // cable, after the erase, and the device is back a second later.
    const emu = await startEmulator(tmp, ['--wifi-version', '1.9.0', '--ble-version', '2.0.1',
      '--nrf-drop-at-frame', '1', '--return-after-ms', '1000']);
    const first = await headless(['update', '--yes'], emu.bus);
    expectStatus(first, 4, 'update cut in STEP-4');
    checkEqual(stepNames(first, 'step-done'), ['STEP-1', 'STEP-2', 'STEP-3'], 'steps done before the cut');
    checkEqual(stepNames(first, 'step-failed'), ['STEP-4'], 'failed step');
    let s = await emu.summary();
    checkEqual([s.firmware, s.wifi_version, s.ble_version, s.nrf_soft_sha256, s.nrf_firm_sha256],
      ['1.5.41', '2.0.0', '', '', ''], 'device after the cut (erased Bluetooth chip)');

    // The rerun: the chip answers BLE-V:---, the verdict is the factory reset, which recovers it.
    const rerun = await headless(['update', '--factory-reset', '--yes'], emu.bus);
    expectStatus(rerun, 0, 'factory reset');
    checkEqual(events(rerun, 'device-info-ble').map((o) => o.args), [['?']], 'BLE version reported');
    check(logged(rerun, '[INFO] BLE version: ?'), 'the unreadable BLE version was not logged');
    check(logged(rerun, UNREADABLE), 'no factory-reset verdict line');
    checkEqual(events(rerun, 'device-ready-factoryreset').length, 1, 'factory-reset verdicts');
    checkEqual(device(rerun)?.verdict, 'factory-reset', 'verdict of the rerun');
    // The WiFi module reports the 2.0.0 that STEP-2 wrote: its steps are skipped.
    check(logged(rerun, '[INFO] WiFi version: 2.0.0'), 'the WiFi version written was not reported');
    checkEqual(stepNames(rerun, 'step-skipped'), ['STEP-1', 'STEP-2'], 'skipped steps');
    checkEqual(stepNames(rerun, 'step-done'), ['STEP-3', 'STEP-4', 'STEP-5'], 'steps of the recovery');

    const after = await headless(['identify'], emu.bus);
    expectStatus(after, 0, 'identification after the recovery');
    const d = device(after);
    checkEqual([d?.verdict, d?.firmware, d?.wifi, d?.ble], ['up-to-date', '1.5.41', '2.0.0', '2.0.5'],
      'device after the recovery');
    s = await emu.summary();
    checkEqual([s.nrf_soft_sha256, s.nrf_firm_sha256],
      [nrfDigest('dataflashsoft.json'), nrfDigest('dataflashfirm.json')], 'Bluetooth images in flash');
    // The factory reset names the device after its serial number.
    checkEqual([s.serial, s.name], ['VKTN-4321', 'VKTN4321'], 'identity after the factory reset');
    await emu.stop();
  },

  async 'killed-emulator'(tmp) {
    const emu = await startEmulator(tmp, []);
    const run = await headless(['update', '--yes'], emu.bus, (o) => {
      if (o.event === 'step-started' && o.args[0].name === 'STEP-4') emu.proc.kill('SIGKILL');
    });
    expectStatus(run, 5, 'emulator killed in STEP-4');
    checkEqual(stepNames(run, 'step-failed'), ['STEP-4'], 'failed step');
    check(JSON.parse(fs.readFileSync(emu.bus, 'utf8')).ports.length === 1, 'the bus file was cleared');
  },
};

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-recovery-'));
try {
  const sc = scenarios[scenario];
  if (!sc) throw new Error(`unknown scenario ${scenario}; known: ${Object.keys(scenarios).join(', ')}`);
  await sc(tmp);
} catch (err) {
  reportFailure(`recovery ${scenario}`, err);
} finally {
  killEmulators();  // whatever happened
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);

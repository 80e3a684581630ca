// The command line's `update --all` against four device emulators on one bus, each at its own hub
// port, its line paced at 115200 baud; one of them is unplugged for good during STEP-4 (its
// first Bluetooth frame, after the chip's erase).
//   node station_e2e.mjs <orvane-updater> <orvane-device-emulator>
// With --json: the other three complete with the firmware files in their flash, the unplugged
// one ends device-lost, the run exits 5, and nothing crosses from one device to another: each
// device keeps its own serial number and name, every object that names a device carries the
// device field of that device alone, and the session log's lines of a device carry its location.
// Then, plain (standard output a pipe), the three left on the bus are up to date (exit 0), and
// each line about a device names its location.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { killEmulators, startEmulator } from './emulators.mjs';
import { check, checkEqual, reportFailure } from './sim.mjs';

const [exe, emulatorExe] = process.argv.slice(2);
const firmwares = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../firmwares');
const sessionLog = path.join(process.env.HOME, 'Orvane Updater', 'logs', 'updater.log');

const fileDigest = (algo, file) => crypto.createHash(algo).update(fs.readFileSync(path.join(firmwares, file))).digest('hex');
/** The bytes of a sample nRF image (a JSON array) and their SHA-256. */
const nrfDigest = (file) => crypto.createHash('sha256')
  .update(Buffer.from(JSON.parse(fs.readFileSync(path.join(firmwares, file), 'utf8')))).digest('hex');
const WRITTEN = {
  app_sha256: fileDigest('sha256', 'VKT-N_firmware_1.5.41.bin'),
  esp_md5: fileDigest('md5', 'NINA_W102-2.0.0.rc.bin'),
  nrf_soft_sha256: nrfDigest('dataflashsoft.json'),
  nrf_firm_sha256: nrfDigest('dataflashfirm.json'),
};

// The four devices; the third is pulled out at its first Bluetooth frame and never comes back.
const DEVICES = [1, 2, 3, 4].map((n) => ({
  dir: `dev${n}`, location: `1-1.${n}`, sn: `VKTN-${n}${n}${n}${n}`, name: `EMU${n}${n}${n}${n}`, lost: n === 3,
}));

/** One run of the command line: its exit status and both outputs. */
function headless(args, bus) {
  return new Promise((resolve, reject) => {
    const proc = spawn(exe, ['--headless', ...args], {
      env: { ...process.env, ORVANE_SIM: '', ORVANE_TEE: '', ORVANE_EMULATED_BUS: bus },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    proc.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

function expectStatus(run, status, what) {
  if (run.code !== status) {
    throw new Error(`${what}: exit ${run.code} (${run.signal ?? 'no signal'}), expected ${status}\n` +
      `--- stdout ---\n${run.stdout}\n--- stderr ---\n${run.stderr}`);
  }
}

/** The marks by which a text names a device: serial number, name, port folder. */
const marks = (d) => [d.sn, d.name, `${d.dir}/`];
const others = (d) => DEVICES.filter((o) => o !== d);

async function main(tmp) {
  for (const d of DEVICES) {
    const faults = d.lost ? ['--nrf-drop-at-frame', '1'] : [];
    // Older WiFi than the set's: all five steps run.
    d.emu = await startEmulator(emulatorExe, path.join(tmp, d.dir), ['--location', d.location,
      '--pace-baud', '115200', '--wifi-version', '1.9.0', ...faults], { sn: d.sn, name: d.name });
  }
  const bus = DEVICES.map((d) => d.emu.bus).join(':');

  const run = await headless(['update', '--all', '--yes', '--json'], bus);
  expectStatus(run, 5, 'update --all with one device unplugged');
  const objects = run.stdout.split('\n').filter((l) => l !== '').map((l) => {
    try {
      return JSON.parse(l);
    } catch {
      throw new Error(`not one JSON object: ${l}`);
    }
  });
  const last = objects.at(-1);
  checkEqual([last.device, last.result?.command, last.result?.exit], [undefined, 'update', 5], 'last line');
  const tables = objects.filter((o) => o.table);
  checkEqual(tables.length, 1, 'table objects');

  // Each object about a device names that device alone.
  for (const o of objects.slice(0, -1)) {
    if (o.table) continue;
    const text = JSON.stringify(o);
    if (o.device === undefined) {
      checkNames(text, 'an object without a device field');
      continue;
    }
    const d = DEVICES.find((x) => x.location === o.device.location);
    check(d, `device field names no device of the bus: ${text}`);
    check(o.device.serial === null || o.device.serial === d.sn, `serial of ${d.location}: ${text}`);
    for (const x of others(d)) {
      check(!marks(x).some((m) => text.includes(m)) && !text.includes(`"${x.location}"`),
        `an object of ${d.location} names ${x.location}: ${text}`);
    }
    // The identification report: the device's own port, serial number and name.
    if (o.device.port !== undefined) {
      check(o.device.port.includes(`/${d.dir}/`), `port of ${d.location}: ${text}`);
      checkEqual([o.device.id, o.device.name], [d.sn, d.name], `identification of ${d.location}`);
    }
  }

  for (const d of DEVICES) {
    const own = objects.filter((o) => o.device?.location === d.location);
    const steps = (event) => own.filter((o) => o.event === event).map((o) => o.args[0].name);
    const ends = own.filter((o) => o.result);
    checkEqual(ends.length, 1, `results of ${d.location}`);
    checkEqual(ends[0].device, { location: d.location, serial: d.sn }, `device field of the result of ${d.location}`);
    const row = tables[0].table.filter((r) => r.location === d.location);
    checkEqual(row.length, 1, `table rows of ${d.location}`);
    checkEqual([row[0].serial, row[0].from, row[0].outcome], [d.sn, '1.5.30', ends[0].result.outcome],
      `table row of ${d.location}`);
    check(typeof row[0].seconds === 'number', `time of ${d.location}: ${JSON.stringify(row[0])}`);
    const s = await d.emu.summary();
    checkEqual([s.serial, s.name], [d.sn, d.name], `serial number and name of ${d.location}`);
    if (d.lost) {
      checkEqual([ends[0].result.command, ends[0].result.outcome, ends[0].result.exit], ['update', 'device-lost', 5],
        `result of the unplugged ${d.location}`);
      checkEqual(steps('step-done'), ['STEP-1', 'STEP-2', 'STEP-3'], `steps done by ${d.location}`);
      checkEqual(steps('step-failed'), ['STEP-4'], `failed step of ${d.location}`);
      checkEqual(s.mode, 'unplugged', `${d.location} after its unplug`);
    } else {
      checkEqual(ends[0].result, { command: 'update', outcome: 'completed', exit: 0 }, `result of ${d.location}`);
      checkEqual(row[0].to, '1.5.41', `table row of ${d.location}: to`);
      checkEqual(steps('step-done'), ['STEP-1', 'STEP-2', 'STEP-3', 'STEP-4', 'STEP-5'], `steps done by ${d.location}`);
      checkEqual([s.mode, s.firmware, s.app_sha256, s.esp_md5, s.nrf_soft_sha256, s.nrf_firm_sha256],
        ['application', '1.5.41', WRITTEN.app_sha256, WRITTEN.esp_md5, WRITTEN.nrf_soft_sha256, WRITTEN.nrf_firm_sha256],
        `flash of ${d.location}`);
    }
  }

  // The session log: a line that names a device names its location and no other device.
  const log = fs.readFileSync(sessionLog, 'utf8').split('\n');
  checkLines(log, 'updater.log');

  // Plain: the three left on the bus are identified up to date; each line about one names it.
  const plain = await headless(['update', '--all', '--yes'], bus);
  expectStatus(plain, 0, 'plain update --all of the devices left');
  const lines = plain.stdout.split('\n');
  checkLines(lines, 'plain output');
  for (const d of DEVICES.filter((x) => !x.lost)) {
    check(lines.some((l) => l.startsWith(`[${d.location}] `)), `no plain line of ${d.location}:\n${plain.stdout}`);
  }
  check(!plain.stdout.includes(DEVICES.find((x) => x.lost).location), `the unplugged device is listed:\n${plain.stdout}`);

  for (const d of DEVICES) await d.emu.stop();
}

/**
 * A text that names devices (serial number, name, port) names the location of each; one that
 * names a single device names no other location.
 */
function checkNames(text, what) {
  const named = DEVICES.filter((d) => marks(d).some((m) => text.includes(m)));
  for (const d of named) check(text.includes(d.location), `${what}: ${d.location} named without its location: ${text}`);
  if (named.length === 1) {
    for (const x of others(named[0])) check(!text.includes(x.location), `${what}: a line of ${named[0].location} names ${x.location}: ${text}`);
  }
}

function checkLines(lines, what) {
  for (const line of lines) checkNames(line, what);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-station-'));
try {
  await main(tmp);
} catch (err) {
  reportFailure('station', err);
} finally {
  killEmulators();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);

// The real application, without its simulation, against the device emulator on an emulated USB
// bus: the unchanged watcher, identification and 1200-baud touch meet the device through the
// ordinary serial layer.
//   node --experimental-websocket emulator_e2e.mjs <orvane-updater> <orvane-device-emulator> <scenario>
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { busPorts, killEmulators, startEmulator } from './emulators.mjs';
import { SimApp, check, checkEqual, reportFailure } from './sim.mjs';

const [exe, emulatorExe, scenario] = process.argv.slice(2);
const firmwares = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../firmwares');

const T_IDENT = 40000;
const DETECTED = '✅ VKT-N Detected -> Click Connect Button';
const DETECTED_LITE = '✅ VKT-N Lite Detected -> Click Connect Button';
const DETECTED_STUCK = '✅ VKT-N Detected in Stuck Mode -> Click Start Update Button';
const DETECTED_BOOT = '✅ VKT-N Detected in Boot Mode -> Click Start Update Button';
const DETECTED_LITE_BOOT = '✅ VKT-N Lite Detected in Boot Mode -> Click Start Update Button';
const ID = '[INFO] ID: VKTN-4321, Name: EMU4321, Firmware Version: 1.5.30';
const NEEDED = '[INFO] 🔄 UPDATE NEEDED! From v1.5.30 to v1.5.41 🔄';
const OPENING = '[INFO] Opening port..';
const PORT_OPENED = /^\[INFO\] Port (\S+) opened\.$/;
const SILENT = '[ERROR] Device not recognized, possibly in stuck mode.';
const COMPLETED = '✅ Update sequence completed! ✅';
const ID_NEW = '[INFO] ID: VKTN-4321, Name: EMU4321, Firmware Version: 1.5.41';
const T_UPDATE = 90000;

/** The emulator on its own bus file; `waitPort(pid)` gives its first port with that product id. */
async function startEmu(dir, args) {
  const emu = await startEmulator(emulatorExe, dir, args);
  return { ...emu, waitPort: (pid) => emu.waitPort((p) => p.pid === pid, `a port with product id ${pid}`) };
}

/** A normal-mode detection followed by the auto-connect and the identification line. */
async function identified(app, emu, detectedLine) {
  const port = (await emu.waitPort(busPorts(emu.bus)[0]?.pid ?? 'f085')).path;
  await app.line(ID, T_IDENT);
  const opened = await app.line(PORT_OPENED, T_IDENT);
  checkEqual(PORT_OPENED.exec(opened)[1], port, 'port opened by the identification');
  app.inOrder([detectedLine, OPENING, opened, ID]);
  const found = (await app.events()).find((e) => e.event === 'device-found');
  if (found) checkEqual(found.args, [port, 'normal'], 'device-found');
  return port;
}

const digest = (algo, file) => crypto.createHash(algo).update(fs.readFileSync(path.join(firmwares, file))).digest('hex');

const scenarios = {
  // A whole update through the real steps and our own flashers: the passthrough image and the
  // WiFi module (the device's WiFi is older than the set's), the SAMD application, the Bluetooth
  // images, the name and serial number; the device comes back at the new version, reports the
  // module versions of the images written, and its flash holds each image where it belongs with
  // the bootloader untouched.
  update: {
    args: ['--wifi-version', '1.9.0', '--ble-version', '2.0.1'],
    env: { ORVANE_AUTOSTART: '1', ORVANE_AUTODIALOG: 'ok' },
    async run(app, emu) {
      await identified(app, emu, DETECTED);
      await app.line(COMPLETED, T_UPDATE);
      for (let step = 1; step <= 5; step += 1) check(app.has(`[INFO] Running: STEP-${step}`), `STEP-${step} did not run`);
      check(!app.has(/^\[INFO\] Skip: STEP-/), 'a step was skipped');
      check(app.count(/^\[CTX\] .*bossac flash base=0x2000 → OK/) >= 2, 'the SAMD steps did not check the flash base');
      check(app.has(/^\[STEP-2\] Hash of data verified\.$/), 'the WiFi image was not verified');
      await app.line(ID_NEW, T_IDENT);
      await app.line('[INFO] WiFi version: 2.0.0', T_IDENT);
      await app.line('[INFO] BLE version: 2.0.5', T_IDENT);
      const s = await emu.summary();
      checkEqual([s.bootloader_intact, s.app_base, s.mode], [true, 0x2000, 'application'], 'summary');
      checkEqual(s.app_sha256, digest('sha256', 'VKT-N_firmware_1.5.41.bin'), 'the SAMD image in flash');
      checkEqual(s.esp_md5, digest('md5', 'NINA_W102-2.0.0.rc.bin'), 'the WiFi image in flash');
      checkEqual([s.serial, s.name, s.firmware], ['VKTN-4321', 'EMU4321', '1.5.41'], 'identity after the update');
    },
  },

  // Standard device: detection, identification with the module versions and the verdict; then
  // a replug under a new path, off the bus for longer than a watcher tick, is lost, detected and
  // identified again.
  standard: {
    args: ['--return-after-ms', '2500'],
    async run(app, emu) {
      const port = await identified(app, emu, DETECTED);
      await app.line(NEEDED, T_IDENT);
      app.inOrder([ID, '[INFO] WiFi version: 2.0.0', NEEDED]);
      app.inOrder([ID, '[INFO] BLE version: 2.0.4', NEEDED]);
      const page = await app.waitPage((p) => p.status.startsWith('Update available'), 'the verdict');
      checkEqual([page.sn, page.name, page.fw], ['VKTN-4321', 'EMU4321', 'v1.5.30'], 'device panel');

      emu.proc.kill('SIGUSR2');
      await app.line('Device disconnected', T_IDENT);
      await app.nth(DETECTED, 2, T_IDENT);
      await app.nth(ID, 2, T_IDENT);
      const again = (await emu.waitPort('f085')).path;
      check(again !== port, `the device came back under the same path ${port}`);
      checkEqual(app.count('Device disconnected'), 1, 'disconnection lines');
    },
  },

  lite: {
    args: ['--lite'],
    async run(app, emu) {
      await identified(app, emu, DETECTED_LITE);
      await app.line(NEEDED, T_IDENT);
      app.inOrder([ID, '[INFO] VKT-N mini Lite', NEEDED]);
      check(!app.has(/^\[INFO\] (WiFi|BLE) version:/), 'a Lite device reported module versions');
    },
  },

  // A stuck device: the watcher's own 1200-baud touch sends it into its bootloader, which the
  // next tick announces under its new path.
  stuck: {
    args: ['--mode', 'stuck'],
    async run(app, emu) {
      await app.line(DETECTED_STUCK, T_IDENT);
      await app.line(DETECTED_BOOT, T_IDENT);
      const boot = await emu.waitPort('000b');
      // The watcher logs its line just before it sends the event: wait for the event itself.
      const lastFound = (events) => events.filter((e) => e.event === 'device-found').at(-1);
      const found = await app.waitEvents(
        (events) => lastFound(events)?.args[1] === 'boot' && lastFound(events),
        'device-found in boot mode',
        T_IDENT,
      );
      checkEqual(found.args, [boot.path, 'boot'], 'last device-found');
      check(!app.has(/Erreur : impossible de passer en Boot Mode/), 'the touch failed');
    },
  },

  boot: {
    args: ['--mode', 'boot'],
    async run(app, emu) {
      await app.line(DETECTED_BOOT, T_IDENT);
      const boot = await emu.waitPort('000b');
      const page = await app.waitPage((p) => p.port === `Port: ${boot.path}`, 'the boot port');
      check(!page.snBoxHidden, 'the S/N field is hidden in boot mode');
    },
  },

  'lite-boot': {
    args: ['--mode', 'boot', '--lite'],
    async run(app) {
      await app.line(DETECTED_LITE_BOOT, T_IDENT);
    },
  },

  // A device whose console never answers: ten polls, then the stuck verdict on its port.
  silent: {
    args: ['--silent-after', '0'],
    async run(app, emu) {
      await app.line(DETECTED, T_IDENT);
      const port = (await emu.waitPort('f085')).path;
      await app.line(SILENT, T_IDENT);
      const lastFound = (events) => events.filter((e) => e.event === 'device-found').at(-1);
      const found = await app.waitEvents(
        (events) => lastFound(events)?.args[1] === 'stuck' && lastFound(events),
        'device-found in stuck mode',
        T_IDENT,
      );
      checkEqual(found.args, [port, 'stuck'], 'device-found after the silence');
      check(!app.has(/^\[INFO\] ID: /), 'a silent device was identified');
    },
  },
};

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-emu-'));
let app;
let emu;
try {
  const sc = scenarios[scenario];
  if (!sc) throw new Error(`unknown scenario ${scenario}; known: ${Object.keys(scenarios).join(', ')}`);
  emu = await startEmu(tmp, sc.args);
  await emu.waitPort(sc.args.includes('boot') ? (sc.args.includes('--lite') ? '000c' : '000b')
    : sc.args.includes('stuck') ? '800b' : sc.args.includes('--lite') ? 'f086' : 'f085');
  app = await SimApp.start(exe, { ORVANE_SIM: '', ORVANE_EMULATED_BUS: emu.bus, ...sc.env });
  await sc.run(app, emu);
  await app.close();
  await emu.stop();
} catch (err) {
  reportFailure(scenario, err, app);
} finally {
  killEmulators();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);

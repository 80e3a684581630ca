// The Windows build under Wine against the Linux device emulator and the Linux update server
// (both started here, outside Wine), through the emulated bus file:
//   flashers: bossac.exe reads the bootloader (-i) and writes the Windows passthrough image,
//     which the emulator then presents under the application's ids; orvane-espflash.exe writes
//     the WiFi image through the passthrough and the emulator's MD5 is the file's.
//   update: orvane-updater.exe --headless update --yes --json runs all five steps (exit 0) and
//     the emulator's flash holds the firmware files.
//   unplug: the unplug injection during STEP-4 ends the run with the device-lost status (5).
//   https: a release downloaded from the local update server over HTTPS with the test authority.
//   zip: the package's layout (cpack -G ZIP); the HTTPS run is made by the unpacked package.
//   node windows_e2e.mjs <Windows build folder> <Linux build folder> [part...]
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { killEmulators, startEmulator as startEmulatorIn } from './emulators.mjs';
import { check, checkEqual } from './sim.mjs';

const [winBuild, linuxBuild] = process.argv.slice(2, 4).map((p) => path.resolve(p));
const only = process.argv.slice(4);  // some parts by name; all when none is named
const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const wineRun = path.join(repo, 'cmake', 'wine-run');
const emulatorExe = path.join(linuxBuild, 'orvane-device-emulator');
const serverExe = path.join(linuxBuild, 'orvane-update-server');
const bossacExe = path.join(winBuild, 'bin', 'win32-x64', 'bossac.exe');
const espflashExe = path.join(winBuild, 'orvane-espflash.exe');
const updaterExe = path.join(winBuild, 'orvane-updater.exe');
const firmwares = path.join(repo, 'firmwares');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-windows-'));
const LIMIT = 180000;  // one Windows program's run under Wine, as a failure guard only

function put(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

const hash = (algo, file) => crypto.createHash(algo).update(fs.readFileSync(file)).digest('hex');

/** One run of a Windows program under Wine: its status and both outputs. */
function wine(exe, args, env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(wineRun, [exe, ...args], {
      env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => proc.kill('SIGKILL'), LIMIT);
    proc.on('error', reject);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

function expectStatus(run, status, what) {
  if (run.code !== status) {
    throw new Error(`${what}: exit ${run.code} (${run.signal ?? 'no signal'}), expected ${status}\n` +
      `--- stdout ---\n${run.stdout}\n--- stderr ---\n${run.stderr}`);
  }
}

/**
 * The emulator on a bus file of its own, once it presents the ids of its start mode; `port(vid,
 * pid)` gives the path of the bus's first port once it has those ids.
 */
async function startEmulator(dir, args) {
  const emu = await startEmulatorIn(emulatorExe, dir, args);
  const port = async (vid, pid) => (await emu.port(vid, pid)).path;
  await port(...(args.includes('boot') ? ['239a', '000b'] : ['a380', 'f085']));
  return { ...emu, port };
}

/** The command line's environment: no simulation. */
function headlessEnv(extra = {}) {
  return { ORVANE_SIM: '', ORVANE_TEE: '', ...extra };
}

/** The program's data folder in the Wine prefix (Wine sets APPDATA itself, from the prefix). */
function wineDataFolder() {
  const prefix = process.env.WINEPREFIX ?? process.env.ORVANE_WINEPREFIX ??
    path.join(process.env.XDG_CACHE_HOME ?? path.join(os.homedir(), '.cache'), 'orvane-wine');
  return path.join(prefix, 'drive_c', 'users', os.userInfo().username, 'AppData', 'Roaming',
    'Orvane Updater');
}

function jsonLines(run) {
  return run.stdout.split('\n').filter((l) => l !== '').map((l) => {
    try {
      return JSON.parse(l);
    } catch {
      throw new Error(`not one JSON object: ${JSON.stringify(l)}`);
    }
  });
}

/** Every file under `dir`, as paths relative to it with "/" between names. */
function filesUnder(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ?
    filesUnder(path.join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`]));
}

/** The zip package, made anew by cpack and unpacked once: the folder that holds the program. */
let unpacked = null;
function packageFolder() {
  if (unpacked) return unpacked;
  const isPackage = (f) => /^orvane-updater-.*-win64\.zip$/.test(f);
  for (const f of fs.readdirSync(winBuild).filter(isPackage)) fs.rmSync(path.join(winBuild, f));
  execFileSync('cpack', ['-G', 'ZIP'], { cwd: winBuild, stdio: 'pipe' });
  const zip = fs.readdirSync(winBuild).find(isPackage);
  check(zip, 'cpack made no zip');
  const out = path.join(tmp, 'package');
  execFileSync('python3', ['-c', 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])',
    path.join(winBuild, zip), out]);
  const top = fs.readdirSync(out);
  checkEqual(top.length, 1, `top folders of ${zip}`);
  unpacked = path.join(out, top[0]);
  return unpacked;
}

const parts = {
  async flashers() {
    const emu = await startEmulator(path.join(tmp, 'flashers'), ['--mode', 'boot']);
    const boot = await emu.port('239a', '000b');
    const info = await wine(bossacExe, ['-i', '-p', boot]);
    expectStatus(info, 0, 'bossac.exe -i');
    check(/Device +: ATSAMD21G18A/.test(info.stdout), `bossac.exe -i output: ${info.stdout}`);
    const image = path.join(firmwares, 'passthroughESP32-115200-win.bin');
    const write = await wine(bossacExe, ['-p', boot, '-e', '-w', '-v', '-R', image]);
    expectStatus(write, 0, 'bossac.exe writing the Windows passthrough image');
    // The Windows build of the passthrough presents the application's ids.
    const passthrough = await emu.port('a380', 'f085');
    checkEqual((await emu.summary()).mode, 'passthrough', 'device after the write');
    const wifi = path.join(firmwares, 'NINA_W102-2.0.0.rc.bin');
    const flash = await wine(espflashExe, ['-p', passthrough, 'write_flash', '0x0', wifi]);
    expectStatus(flash, 0, 'orvane-espflash.exe');
    checkEqual((await emu.summary()).esp_md5, hash('md5', wifi), 'WiFi image in the emulator');
    await emu.stop();
  },

  async update() {
    const emu = await startEmulator(path.join(tmp, 'update'), ['--wifi-version', '1.9.0']);
    const run = await wine(updaterExe, ['--headless', 'update', '--yes', '--json'],
      headlessEnv({ ORVANE_EMULATED_BUS: emu.bus }));
    expectStatus(run, 0, 'update');
    const objects = jsonLines(run);
    const done = objects.filter((o) => o.event === 'step-done').map((o) => o.args[0].name);
    checkEqual(done, ['STEP-1', 'STEP-2', 'STEP-3', 'STEP-4', 'STEP-5'], 'step-done events');
    checkEqual(objects.at(-1), { result: { command: 'update', outcome: 'completed', exit: 0 } }, 'last line');
    const s = await emu.summary();
    const samd = path.join(firmwares, 'VKT-N_firmware_1.5.41.bin');
    checkEqual(s.app_version, '1.5.41', 'application version');
    checkEqual(s.app_size, fs.statSync(samd).size, 'application size');
    checkEqual(s.app_sha256, hash('sha256', samd), 'application image');
    checkEqual(s.esp_md5, hash('md5', path.join(firmwares, 'NINA_W102-2.0.0.rc.bin')), 'WiFi image');
    checkEqual(s.serial, 'VKTN-4321', 'serial number');
    await emu.stop();
  },

  async unplug() {
    const emu = await startEmulator(path.join(tmp, 'unplug'), []);
    const run = await wine(updaterExe, ['--headless', 'update', '--yes'], headlessEnv({
      ORVANE_EMULATED_BUS: emu.bus, ORVANE_UNPLUG_AT: 'STEP-4', ORVANE_UNPLUG_AFTER_S: '0.5',
    }));
    expectStatus(run, 5, 'unplug during STEP-4');
    check(/^STEP-4 failed: /m.test(run.stdout), 'no STEP-4 failure line');
    await emu.stop();
  },

  async https() {
    const dir = path.join(tmp, 'https');
    const ssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
    const p = (n) => path.join(dir, n);
    put(p('ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
    ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2', '-subj', '/CN=Orvane e2e CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', p('server.key'), '-out', p('server.csr'), '-subj', '/CN=127.0.0.1');
    ssl('x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
      '-CAcreateserial', '-out', p('server.pem'), '-days', '2', '-extfile', p('ext.cnf'));
    const files = ['VKT-N_firmware_1.5.41.bin', 'NINA_W102-2.0.0.rc.bin', 'dataflashfirm.json',
      'dataflashsoft.json', 'passthroughESP32-115200.bin', 'passthroughESP32-115200-win.bin'];
    for (const f of files) put(path.join(dir, 'root', 'release', '1.5.41', f), fs.readFileSync(path.join(firmwares, f)));
    put(path.join(dir, 'root', 'release', 'index.json'),
      JSON.stringify({ latest: '1.5.41', versions: [{ version: '1.5.41', files }] }));
    const server = spawn(serverExe, ['--root', path.join(dir, 'root'), '--cert', p('server.pem'), '--key', p('server.key')],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      const origin = await new Promise((resolve, reject) => {
        let out = '';
        server.stdout.setEncoding('utf8');
        server.stdout.on('data', (c) => {
          out += c;
          const m = /^listening on (\S+)/.exec(out);
          if (m) resolve(m[1]);
        });
        server.on('exit', () => reject(new Error(`update server ended: ${out}`)));
      });
      const emu = await startEmulator(path.join(dir, 'device'), []);
      // The packaged program: its firmware folder is the user's, emptied, so the set is downloaded.
      const fwDir = path.join(wineDataFolder(), 'firmwares');
      fs.rmSync(fwDir, { recursive: true, force: true });
      const run = await wine(path.join(packageFolder(), 'orvane-updater.exe'),
        ['--headless', 'update', '--yes', '--json', '--version', '1.5.41'],
        headlessEnv({
          ORVANE_EMULATED_BUS: emu.bus,
          ORVANE_SERVICE_URL: `${origin}/update-2804001/`, ORVANE_RELEASE_URL: `${origin}/release`,
          ORVANE_BETA_URL: `${origin}/beta`, ORVANE_CATALOG_URL: '', ORVANE_CONNECTIVITY_URL: `${origin}/`,
          ORVANE_PUBLIC_IP_URL: `${origin}/myip`, ORVANE_CA_FILE: p('ca.pem'), ORVANE_FW_DIR: '',
        }));
      expectStatus(run, 0, 'update from the HTTPS server');
      const samd = path.join(firmwares, 'VKT-N_firmware_1.5.41.bin');
      const downloaded = fs.existsSync(fwDir) ?
        filesUnder(fwDir).filter((f) => path.basename(f) === 'VKT-N_firmware_1.5.41.bin') : [];
      checkEqual(downloaded.length, 1, `downloaded application images under ${fwDir}`);
      checkEqual(hash('sha256', path.join(fwDir, downloaded[0])), hash('sha256', samd), 'downloaded image');
      checkEqual((await emu.summary()).app_sha256, hash('sha256', samd), 'application image');
      await emu.stop();
    } finally {
      server.kill('SIGTERM');
    }
  },

  async zip() {
    const listing = filesUnder(packageFolder());
    const wanted = ['orvane-updater.exe', 'orvane-espflash.exe', 'bin/win32-x64/bossac.exe',
      'index.html', 'public/app-icon.png', 'firmwares/passthroughESP32-115200-win.bin'];
    for (const w of wanted) check(listing.includes(w), `the package lacks ${w} (it holds: ${listing.join(', ')})`);
  },
};

let failed = 0;
let passed = 0;
for (const [name, run] of Object.entries(parts)) {
  if (only.length > 0 && !only.includes(name)) continue;
  const t0 = Date.now();
  try {
    await run();
    passed += 1;
    console.log(`windows e2e: ${name} passed (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  } catch (err) {
    failed += 1;
    console.log(`windows e2e: ${name} FAILED: ${err.stack ?? err}`);
  }
}
killEmulators();
fs.rmSync(tmp, { recursive: true, force: true });
console.log(`windows e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

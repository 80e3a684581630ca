// The station's parallel update: the wall time of `orvane-updater --headless update --all --yes`
// against one device emulator, then against four at once, every line paced at 115200 baud and all
// five steps to run on each device; fresh emulators for every run, a private HOME. The firmware
// set is the development set's images grown to a real device's sizes (SAMD application 192 KiB,
// WiFi 1 MiB, Bluetooth 96 + 32 KiB) with filler that does not compress, so that the lines, not
// the waits between steps, take most of the time. Prints both times and their ratio; exits 1
// when four take more than 1.3 times as long as one (or a run fails).
//   node bench/station_bench.mjs [build/orvane-updater] [build/orvane-device-emulator] [--rounds N]
// With several rounds, the median time of each.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { killEmulators, startEmulator } from '../tests/e2e/emulators.mjs';

const GOAL = 1.3;
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const at = args.indexOf('--rounds');
const rounds = at >= 0 ? Number(args.splice(at, 2)[1]) : 1;
const [exe = path.join(repo, 'build/orvane-updater'), emulatorExe = path.join(repo, 'build/orvane-device-emulator')] = args;
if (!(rounds >= 1)) throw new Error('--rounds takes a whole number from 1');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-station-bench-'));
const home = path.join(tmp, 'home');
fs.mkdirSync(home);
const fwDir = path.join(tmp, 'firmwares');

/** Deterministic bytes that do not compress (a linear congruential generator). */
function filler(size, seed) {
  const out = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i += 1) {
    x = (Math.imul(1103515245, x) + 12345) & 0x7fffffff;
    out[i] = (x >> 16) & 0xff;
  }
  return out;
}

/** The development set with its images grown to `KiB` each (their markers stay at the head). */
function writeFirmwareSet() {
  const src = path.join(repo, 'firmwares');
  fs.mkdirSync(fwDir);
  const grow = (file, kib, seed) => {
    const head = fs.readFileSync(path.join(src, file));
    fs.writeFileSync(path.join(fwDir, file), Buffer.concat([head, filler(kib * 1024 - head.length, seed)]));
  };
  const growNrf = (file, kib, seed) => {
    const head = JSON.parse(fs.readFileSync(path.join(src, file), 'utf8'));
    fs.writeFileSync(path.join(fwDir, file), `${JSON.stringify([...head, ...filler(kib * 1024 - head.length, seed)])}\n`);
  };
  grow('VKT-N_firmware_1.5.41.bin', 192, 1);
  grow('NINA_W102-2.0.0.rc.bin', 1024, 2);
  growNrf('dataflashsoft.json', 96, 3);
  growNrf('dataflashfirm.json', 32, 4);
  for (const f of ['passthroughESP32-115200.bin', 'passthroughESP32-115200-win.bin']) {
    fs.copyFileSync(path.join(src, f), path.join(fwDir, f));
  }
}

/** The seconds that `update --all` takes for `n` fresh devices; checks that each was updated. */
async function updateAll(n, round) {
  const emus = [];
  for (let i = 1; i <= n; i += 1) {
    emus.push(await startEmulator(emulatorExe, path.join(tmp, `r${round}-n${n}-dev${i}`),
      ['--location', `1-1.${i}`, '--pace-baud', '115200', '--wifi-version', '1.9.0'],
      { sn: `VKTN-${String(1000 + i)}`, name: `EMU${1000 + i}` }));
  }
  const t0 = process.hrtime.bigint();
  const run = await new Promise((resolve, reject) => {
    const proc = spawn(exe, ['--headless', 'update', '--all', '--yes', '--folder', fwDir], {
      env: {
        ...process.env, HOME: home, ORVANE_SIM: '', ORVANE_TEE: '',
        ORVANE_EMULATED_BUS: emus.map((e) => e.bus).join(':'),
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    for (const s of [proc.stdout, proc.stderr]) s.on('data', (d) => { out += d; });
    proc.on('error', reject);
    proc.on('close', (code) => resolve({ code, out }));
  });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const appDigest = crypto.createHash('sha256').update(fs.readFileSync(path.join(fwDir, 'VKT-N_firmware_1.5.41.bin'))).digest('hex');
  if (run.code !== 0) throw new Error(`update --all of ${n}: exit ${run.code}\n${run.out}`);
  for (const e of emus) {
    const s = await e.summary();
    if (s.firmware !== '1.5.41' || s.app_sha256 !== appDigest) {
      throw new Error(`update --all of ${n}: a device holds ${s.firmware} (${s.app_sha256})\n${run.out}`);
    }
    await e.stop();
  }
  return seconds;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

let status = 0;
try {
  writeFirmwareSet();
  const one = [];
  const four = [];
  for (let r = 1; r <= rounds; r += 1) {
    one.push(await updateAll(1, r));
    four.push(await updateAll(4, r));
  }
  const ratio = median(four) / median(one);
  console.log(`update --all, lines paced at 115200 baud (${rounds} round${rounds > 1 ? 's' : ''}):`);
  console.log(`  1 device : ${median(one).toFixed(1)} s  (${one.map((s) => s.toFixed(1)).join(', ')})`);
  console.log(`  4 devices: ${median(four).toFixed(1)} s  (${four.map((s) => s.toFixed(1)).join(', ')})`);
  console.log(`  ratio    : ${ratio.toFixed(2)} (goal: at most ${GOAL.toFixed(2)})`);
  if (ratio > GOAL) {
    console.log('  GOAL MISSED');
    status = 1;
  }
} catch (err) {
  console.error(`station bench: ${err.message}`);
  status = 1;
} finally {
  killEmulators();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(status);

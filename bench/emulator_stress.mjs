// Soak run: the real application (no simulation) runs N automated updates in a row
// (ORVANE_STRESS_N) against the device emulator, all five steps each time. After every update it
// samples the application process: threads, open descriptors and resident memory. From the 2nd
// update to the last, threads and descriptors must not grow and memory must stay within 10 %;
// the script prints the table and exits 1 when they do not.
//   sh tests/e2e/run_app.sh --time-limit 1200 node --experimental-websocket bench/emulator_stress.mjs \
//     build/orvane-updater build/orvane-device-emulator [N=20]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startEmulator } from '../tests/e2e/emulators.mjs';
import { SimApp } from '../tests/e2e/sim.mjs';

const [exe, emulatorExe, nArg] = process.argv.slice(2);
const N = Number(nArg ?? 20);
const T_UPDATE = 120000;

function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length, rssKiB: field('VmRSS') };
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-stress-'));
let emu;
let app;
let status = 0;
try {
  emu = await startEmulator(emulatorExe, tmp, ['--wifi-version', '1.9.0']);
  app = await SimApp.start(exe, {
    ORVANE_SIM: '', ORVANE_EMULATED_BUS: emu.bus, ORVANE_STRESS_N: String(N), ORVANE_AUTODIALOG: 'ok',
  });
  const pid = app.app.proc.pid;
  const rows = [];
  const t0 = Date.now();
  for (let n = 1; n <= N; n += 1) {
    await app.line(`[STRESS] <<< update ${n}/${N} terminé`, T_UPDATE);
    // The re-identification that follows each update is part of the cycle.
    await app.nth(/^\[INFO\] ID: VKTN-4321, /, n + 1, T_UPDATE);
    rows.push({ update: n, seconds: Math.round((Date.now() - t0) / 1000), ...sample(pid) });
  }
  const completed = app.count('✅ Update sequence completed! ✅');
  console.table(rows);
  const base = rows[Math.min(1, rows.length - 1)];
  const last = rows.at(-1);
  const problems = [];
  if (completed !== N) problems.push(`${completed} of ${N} updates completed`);
  if (last.threads > base.threads) problems.push(`threads ${base.threads} -> ${last.threads}`);
  if (last.fds > base.fds) problems.push(`descriptors ${base.fds} -> ${last.fds}`);
  if (last.rssKiB > base.rssKiB * 1.1) problems.push(`resident memory ${base.rssKiB} -> ${last.rssKiB} KiB`);
  console.log(problems.length ? `NOT FLAT: ${problems.join('; ')}` : `flat from update 2 to ${N}: ${completed} updates completed`);
  status = problems.length ? 1 : 0;
  await app.close();
} catch (err) {
  console.error(`stress run failed: ${err.message}`);
  if (app) console.error(app.app.lines.slice(-40).join('\n'));
  status = 1;
} finally {
  if (emu) {
    emu.proc.kill('SIGTERM');
    await emu.exited;  // it writes its state on the way out
  }
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(status);

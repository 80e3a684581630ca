// The command line (orvane-updater --headless) without a window: against the device emulator on
// an emulated USB bus, and against the simulated device.
//   node headless_e2e.mjs <orvane-updater> <orvane-device-emulator> <scenario>
// update: a whole update with --json: exit 0, every line of standard output one JSON object,
//   and the session log holds the window's step lines.
// faults: the unplug injection during STEP-4 gives the device-lost status (5), a stuck device
//   with a placeholder serial number the refused status (3), and the simulation completes (0).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, checkEqual, reportFailure } from './sim.mjs';

const [exe, emulatorExe, scenario] = process.argv.slice(2);
const sessionLog = path.join(process.env.HOME, 'Orvane Updater', 'logs', 'updater.log');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The emulator on a bus file of its own. */
async function startEmulator(dir, args) {
  const bus = path.join(dir, 'bus.json');
  const proc = spawn(emulatorExe, ['--bus', bus, '--state', path.join(dir, 'state'), '--settle-ms', '300',
    '--sn', 'VKTN-4321', '--name', 'EMU4321', '--fw', '1.5.30', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  for (const s of [proc.stdout, proc.stderr]) s.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const deadline = Date.now() + 10000;
  for (;;) {
    try {
      if (JSON.parse(fs.readFileSync(bus, 'utf8')).ports.length > 0) break;
    } catch {}  // not written yet
    if (Date.now() > deadline) throw new Error('the emulator listed no port');
    await sleep(20);
  }
  return {
    bus,
    proc,
    async stop() {
      proc.kill('SIGTERM');
      checkEqual(await exited, 0, `emulator exit code (output: ${output})`);
    },
  };
}

/** One run of the command line; its exit status and both outputs. */
function headless(args, env = {}) {
  return new Promise((resolve) => {
    const proc = spawn(exe, ['--headless', ...args], {
      env: { ...process.env, ORVANE_SIM: '', ORVANE_TEE: '', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

function expectStatus(run, status, what) {
  if (run.code !== status) {
    throw new Error(`${what}: exit ${run.code} (${run.signal ?? 'no signal'}), expected ${status}\n` +
      `--- stdout ---\n${run.stdout}\n--- stderr ---\n${run.stderr}`);
  }
}

const scenarios = {
  async update(tmp) {
    // The device's WiFi is older than the set's: all five steps run.
    const emu = await startEmulator(tmp, ['--wifi-version', '1.9.0']);
    const run = await headless(['update', '--yes', '--json'], { ORVANE_EMULATED_BUS: emu.bus });
    expectStatus(run, 0, 'update');
    const lines = run.stdout.split('\n').filter((l) => l !== '');
    const objects = lines.map((l) => {
      try {
        return JSON.parse(l);
      } catch {
        throw new Error(`not one JSON object: ${l}`);
      }
    });
    check(objects.every((o) => o && typeof o === 'object' && !Array.isArray(o)), 'a line is not an object');
    const done = objects.filter((o) => o.event === 'step-done').map((o) => o.args[0].name);
    checkEqual(done, ['STEP-1', 'STEP-2', 'STEP-3', 'STEP-4', 'STEP-5'], 'step-done events');
    check(objects.some((o) => o.event === 'step-progress'), 'no step-progress event');
    check(objects.some((o) => o.log === '✅ Update sequence completed! ✅'), 'no completion log line');
    checkEqual(objects.at(-1), { result: { command: 'update', outcome: 'completed', exit: 0 } }, 'last line');

    const log = fs.readFileSync(sessionLog, 'utf8');
    for (let step = 1; step <= 5; step += 1) {
      check(log.includes(`[INFO] Running: STEP-${step}`), `updater.log lacks STEP-${step} running`);
      check(log.includes(`[OK] STEP-${step} done.`), `updater.log lacks STEP-${step} done`);
    }
    check(log.includes('✅ Update sequence completed! ✅'), 'updater.log lacks the completion');
    check(log.includes('[INFO] ID: VKTN-4321, Name: EMU4321, Firmware Version: 1.5.30'), 'updater.log lacks the identification');
    await emu.stop();
  },

  async faults(tmp) {
    // The port pulled 0.5 s into STEP-4: the step fails and no device of ours is left on the bus.
    let emu = await startEmulator(path.join(tmp, 'unplug'), []);
    let run = await headless(['update', '--yes'], {
      ORVANE_EMULATED_BUS: emu.bus, ORVANE_UNPLUG_AT: 'STEP-4', ORVANE_UNPLUG_AFTER_S: '0.5',
    });
    expectStatus(run, 5, 'unplug during STEP-4');
    check(run.stdout.includes('STEP-3 done\n'), 'STEP-3 did not complete before the unplug');
    check(/^STEP-4 failed: /m.test(run.stdout), 'no STEP-4 failure line');
    check(run.stderr.includes('>>> UNPLUG_SIM: simulating USB unplug now (STEP-4'), 'the unplug did not fire');
    await emu.stop();

    // A stuck device (pushed into its bootloader by the watcher) with a factory placeholder.
    emu = await startEmulator(path.join(tmp, 'stuck'), ['--mode', 'stuck']);
    run = await headless(['--json', 'update', '--yes', '--sn', 'VKTN-0000'], { ORVANE_EMULATED_BUS: emu.bus });
    expectStatus(run, 3, 'stuck device, placeholder serial number');
    const objects = run.stdout.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
    check(objects.some((o) => o.event === 'update-refused'), 'no update-refused event');
    check(!objects.some((o) => o.event === 'step-started'), 'a step started');
    await emu.stop();

    // The simulated device, updated by its simulated steps.
    run = await headless(['update', '--yes'], { ORVANE_SIM: '1' });
    expectStatus(run, 0, 'simulation');
    check(run.stdout.includes('STEP-5 done\n') && run.stdout.endsWith('\nUpdate completed.\n'),
      'the simulated update did not complete');
  },
};

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-headless-'));
try {
  const sc = scenarios[scenario];
  if (!sc) throw new Error(`unknown scenario ${scenario}; known: ${Object.keys(scenarios).join(', ')}`);
  await sc(tmp);
} catch (err) {
  reportFailure(`headless ${scenario}`, err);
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);

// The command line (orvane-updater --headless) without a window: against the device emulator on
// an emulated USB bus, and against the simulated device.
//   node headless_e2e.mjs <orvane-updater> <orvane-device-emulator> <scenario>
// update: a whole update with --json: exit 0, every line of standard output one JSON object,
//   and the session log holds the window's step lines.
// faults: the unplug injection during STEP-4 gives the device-lost status (5), a stuck device
//   with a placeholder serial number the refused status (3), and the simulation completes (0).
// interrupt: an update whose standard output is closed by `head` completes (0); Ctrl-C during
//   STEP-1 stops it after that step (7) with the device's state and the command that finishes
//   it, and that command does.
// two-devices: two emulators on one bus: without a port, the usage error alone (2); the second
//   device named is identified and updated, the first never spoken to.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { killEmulators, startEmulator as startEmulatorIn } from './emulators.mjs';
import { check, checkEqual, reportFailure } from './sim.mjs';

const [exe, emulatorExe, scenario] = process.argv.slice(2);
const sessionLog = path.join(process.env.HOME, 'Orvane Updater', 'logs', 'updater.log');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The emulator on a bus file of its own. */
const startEmulator = (dir, args, identity) => startEmulatorIn(emulatorExe, dir, args, identity);

/**
 * One run of the command line; its exit status and both outputs. `whenLogged` sends signals to
 * it: [text, signal] pairs, each once the session log has gained a line holding the text.
 */
function headless(args, env = {}, whenLogged = []) {
  const logStart = fs.existsSync(sessionLog) ? fs.statSync(sessionLog).size : 0;
  return new Promise((resolve) => {
    const proc = spawn(exe, ['--headless', ...args], {
      env: { ...process.env, ORVANE_SIM: '', ORVANE_TEE: '', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    let exited = false;
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('exit', (code, signal) => {
      exited = true;
      resolve({ code, signal, stdout, stderr });
    });
    (async () => {
      for (const [text, signal] of whenLogged) {
        while (!exited && !newLog(logStart).includes(text)) await sleep(20);
        if (!exited) proc.kill(signal);
      }
    })();
  });
}

/** What the session log gained since it held `start` bytes. */
function newLog(start) {
  if (!fs.existsSync(sessionLog)) return '';
  return fs.readFileSync(sessionLog).subarray(start).toString('utf8');
}

function jsonLines(run) {
  return run.stdout.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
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

  async interrupt(tmp) {
    // A reader that stops after five lines closes standard output: the update goes on to its end.
    let emu = await startEmulator(path.join(tmp, 'pipe'), ['--wifi-version', '1.9.0']);
    const status = path.join(tmp, 'status');
    const piped = await new Promise((resolve) => {
      const sh = spawn('sh', ['-c', '{ "$0" --headless update --yes; echo $? >"$1"; } | head -5', exe, status], {
        env: { ...process.env, ORVANE_SIM: '', ORVANE_TEE: '', ORVANE_EMULATED_BUS: emu.bus },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let stdout = '';
      let stderr = '';
      sh.stdout.on('data', (d) => { stdout += d; });
      sh.stderr.on('data', (d) => { stderr += d; });
      sh.on('exit', () => resolve({ stdout, stderr }));
    });
    checkEqual(fs.readFileSync(status, 'utf8').trim(), '0', `status behind a closed pipe (stderr: ${piped.stderr})`);
    checkEqual(piped.stdout.split('\n').filter((l) => l !== '').length, 5, 'lines read by head');
    check(piped.stderr.includes('(standard output closed: the run goes on;'), 'no note of the closed output');
    check(piped.stderr.trimEnd().endsWith('Update completed.'), `no completion on stderr: ${piped.stderr}`);
    checkEqual((await emu.summary()).firmware, '1.5.41', 'firmware after the piped update');
    await emu.stop();

    // Ctrl-C during STEP-1: the step ends, the sequence stops before STEP-2.
    emu = await startEmulator(path.join(tmp, 'int'), ['--wifi-version', '1.9.0']);
    const env = { ORVANE_EMULATED_BUS: emu.bus };
    const run = await headless(['update', '--yes'], env, [['[INFO] Running: STEP-1', 'SIGINT']]);
    expectStatus(run, 7, 'Ctrl-C during STEP-1');
    // The notice names STEP-1 unless a loaded machine delivered the signal after its end.
    check(/Interrupted: (STEP-1 is finishing first|the update stops at its next safe point)/.test(run.stderr),
      `no notice: ${run.stderr}`);
    const finish = 'orvane-updater --headless update --sn VKTN-4321 --yes';
    check(run.stderr.trimEnd().endsWith('Update interrupted after STEP-1: the device is left running the ' +
      `passthrough image (it shows in stuck mode). To finish the update: ${finish}`), `state not told: ${run.stderr}`);
    check(!run.stdout.includes('STEP-2 started'), 'STEP-2 started');
    const log = fs.readFileSync(sessionLog, 'utf8');
    check(log.includes('[WARN] Interrupted (SIGINT)'), 'updater.log lacks the interrupt');
    check(log.includes('⏹️ Update stopped before STEP-2.'), 'updater.log lacks the stop');
    checkEqual((await emu.summary()).mode, 'passthrough', 'device state after the interrupt');
    // The command printed finishes the update.
    const again = await headless(finish.split(' ').slice(2), env);
    expectStatus(again, 0, 'the printed command');
    const s = await emu.summary();
    checkEqual([s.mode, s.firmware, s.serial], ['application', '1.5.41', 'VKTN-4321'], 'device after the finish');
    await emu.stop();
  },

  async ['two-devices'](tmp) {
    // Each emulator keeps its own bus file, at its own hub port; the updater reads both as one bus.
    const first = await startEmulator(path.join(tmp, 'a'), ['--location', '1-1.1'], { sn: 'VKTN-1111', fw: '1.5.41' });
    const second = await startEmulator(path.join(tmp, 'b'), ['--location', '1-1.2'], { sn: 'VKTN-2222' });
    const env = { ORVANE_EMULATED_BUS: [first.bus, second.bus].join(':') };
    const listed = await headless(['list'], env);
    expectStatus(listed, 0, 'list');
    const ports = listed.stdout.trim().split('\n').map((l) => l.split('  ')[0]);
    checkEqual(ports.length, 2, `devices listed: ${listed.stdout}`);

    let run = await headless(['identify'], env);
    expectStatus(run, 2, 'identify without a port');
    checkEqual(run.stdout, '', 'stdout of the usage error');
    checkEqual(run.stderr, `More than one device on the bus (${ports[0]}, ${ports[1]}): name the port of the one to use.\n`,
      'stderr of the usage error');

    run = await headless(['--json', 'identify', ports[1]], env);
    expectStatus(run, 0, 'identify the second device');
    const device = jsonLines(run).find((o) => o.device).device;
    checkEqual([device.port, device.id, device.verdict], [ports[1], 'VKTN-2222', 'update-needed'], 'device');

    run = await headless(['update', ports[1], '--yes', '--json'], env);
    expectStatus(run, 0, 'update the second device');
    checkEqual(jsonLines(run).at(-1), { result: { command: 'update', outcome: 'completed', exit: 0 } }, 'last line');
    checkEqual((await second.summary()).firmware, '1.5.41', 'second device after its update');
    const untouched = await first.summary();
    checkEqual([untouched.commands, untouched.mode], [0, 'application'], 'first device');
    await first.stop();
    await second.stop();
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
  killEmulators();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);

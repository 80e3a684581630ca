// The device emulator (orvane-device-emulator) for end-to-end drivers: started on a bus file of
// its own, its ports as that file lists them, its state summary, and its end.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checkEqual } from './sim.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = new Set();

/** The ports that a bus file lists; none while it is not written yet or being replaced. */
export function busPorts(bus) {
  try {
    return JSON.parse(fs.readFileSync(bus, 'utf8')).ports ?? [];
  } catch {
    return [];
  }
}

/**
 * The emulator on the bus file `dir`/bus.json, its state in `dir`/state, once it lists a port.
 * `args` are further switches (a mode, faults, `--location`, ...).
 */
export async function startEmulator(exe, dir, args = [], { sn = 'VKTN-4321', name = 'EMU4321', fw = '1.5.30' } = {}) {
  const bus = path.join(dir, 'bus.json');
  const state = path.join(dir, 'state');
  const proc = spawn(exe, ['--bus', bus, '--state', state, '--settle-ms', '300',
    '--sn', sn, '--name', name, '--fw', fw, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  started.add(proc);
  let output = '';
  for (const s of [proc.stdout, proc.stderr]) s.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => {
    started.delete(proc);
    resolve(code);
  }));
  const emu = {
    bus,
    state,
    proc,
    exited,
    output: () => output,
    /** The first port of the bus that `pred` accepts, once there is one (`what` names it). */
    async waitPort(pred, what, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const p = busPorts(bus).find(pred);
        if (p) return p;
        if (Date.now() > deadline) throw new Error(`the emulator never listed ${what} on ${bus} (emulator: ${output})`);
        await sleep(20);
      }
    },
    /**
     * The first port of the bus once it has these ids (any ids when none are given), as the bus
     * file describes it: path, vid, pid, location, ...
     */
    port(vid, pid, timeoutMs = 30000) {
      return emu.waitPort((p, i) => i === 0 && (vid === undefined || (p.vid === vid && p.pid === pid)),
        vid === undefined ? 'a port' : `a port ${vid}:${pid}`, timeoutMs);
    },
    /** summary.json, written anew on SIGUSR1 (asked again until it changes). */
    async summary() {
      const file = path.join(state, 'summary.json');
      const before = fs.existsSync(file) ? fs.statSync(file).mtimeMs : 0;
      const deadline = Date.now() + 10000;
      for (let asked = 0; ; asked += 1) {
        if (asked % 25 === 0) proc.kill('SIGUSR1');
        if (fs.existsSync(file) && fs.statSync(file).mtimeMs !== before) {
          try {
            return JSON.parse(fs.readFileSync(file, 'utf8'));
          } catch {}  // being replaced right now
        }
        if (Date.now() > deadline) throw new Error(`the emulator wrote no summary (emulator: ${output})`);
        await sleep(20);
      }
    },
    async stop() {
      proc.kill('SIGTERM');
      checkEqual(await exited, 0, `emulator exit code (output: ${output})`);
    },
  };
  await emu.port();
  return emu;
}

/** Kills every emulator still running (at a driver's end, whatever happened). */
export function killEmulators() {
  for (const proc of started) proc.kill('SIGKILL');
}

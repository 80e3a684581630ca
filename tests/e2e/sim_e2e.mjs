// The real application against its simulated device: detection and identification, automated
// updates (standard, Lite, stuck mode with a typed serial number), the stress loop, and the
// refusal of an incomplete firmware folder.
//   node --experimental-websocket sim_e2e.mjs <orvane-updater> <scenario>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { App, withTimeout } from './app.mjs';
import { SimApp, check, checkEqual, reportFailure } from './sim.mjs';

const exe = process.argv[2];
const scenario = process.argv[3];
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Generous guards: a simulated update lasts about 12 s, Chromium under Xvfb starts slowly on a
// loaded machine.
const T_IDENT = 40000;
const T_UPDATE = 90000;
// How long an absence is watched for: the automation clicks 1.5 s after it arms, and the
// auto-connect opens the port at once.
const GRACE_MS = 2500;

const DETECTED = '✅ VKT-N Detected -> Click Connect Button';
const DETECTED_LITE = '✅ VKT-N Lite Detected -> Click Connect Button';
const DETECTED_STUCK = '✅ VKT-N Detected in Stuck Mode -> Click Start Update Button';
const ID_OLD = '[INFO] ID: VKTN-9001, Name: SIM9001, Firmware Version: 1.5.30';
const ID_NEW = '[INFO] ID: VKTN-9001, Name: SIM9001, Firmware Version: 1.5.41';
const WIFI = '[INFO] WiFi version: 2.0.0';
const BLE = '[INFO] BLE version: 2.0.4';
const NEEDED = '[INFO] 🔄 UPDATE NEEDED! From v1.5.30 to v1.5.41 🔄';
const UP_TO_DATE = '[INFO] ✅ Device is up to date with v1.5.41 ✅';
const COMPLETED = '✅ Update sequence completed! ✅';
const UPTODATE_MSG = '✅ The device is already up-to-date!';
const OPENING = '[INFO] Opening port..';
const PORT_OPENED = /^\[INFO\] Port (\S+) opened\.$/;
const ANY_STEP_RUNNING = /^\[INFO\] Running: STEP-/;
const ANY_ID = /^\[INFO\] ID: /;

const running = (n) => `[INFO] Running: STEP-${n}`;
const skip = (n) => `[INFO] Skip: STEP-${n}`;
const ok = (n) => `[OK] STEP-${n} done.`;

/** The step lines of one run: every step announced, the skipped ones skipped, the others done. */
function stepLines(skipped) {
  const out = [];
  for (let n = 1; n <= 5; n++) out.push(running(n), skipped.includes(n) ? skip(n) : ok(n));
  return out;
}

/** A normal-mode detection: the line, the auto-connect, the identification of the old firmware. */
async function identified(app, detectedLine) {
  await app.line(ID_OLD, T_IDENT);
  const portLine = await app.line(PORT_OPENED, T_IDENT);
  const port = PORT_OPENED.exec(portLine)[1];
  app.inOrder([detectedLine, OPENING, portLine, ID_OLD]);
  checkEqual(app.count(detectedLine), 1, 'detection lines');
  return port;
}

/** The page's events from the recorder, names only, from the first one named `from`. */
function namesFrom(events, from) {
  const names = events.map((e) => e.event).filter((n) => n !== 'firmware-mode');
  const i = names.indexOf(from);
  return i < 0 ? [] : names.slice(i);
}

function stepDoneNames(events) {
  return events.filter((e) => e.event === 'step-done').map((e) => e.args[0] && e.args[0].name);
}

/**
 * Whether the recorder was in the page before the update began. The automation may click Start
 * 1.5 s after the first announcement, which a slow DevTools connection can miss: the events of
 * the first steps are then checked through the page's step rows only.
 */
function recordedFromStart(app) {
  return app.atInstall.result === 'Ready' && app.atInstall.start !== 'Updating...';
}

/** After an automated update: the re-detection, the new version, and no up-to-date dialog. */
async function reidentifiedAfterUpdate(app, detectedLine) {
  await app.line(ID_NEW, T_IDENT);
  await app.line(UP_TO_DATE, T_IDENT);
  app.inOrder([COMPLETED, '[STRESS] <<< update 1/1 terminé', detectedLine, OPENING, ID_NEW, UP_TO_DATE]);
  // The page reports the up-to-date device through show_ok_dialog; the first report after an
  // update is swallowed (answered without a dialog and without the automation's line).
  const report = await app.waitCalls(
    (calls) => calls.find((c) => c.method === 'show_ok_dialog' && c.args[0] === UPTODATE_MSG && c.done),
    `show_ok_dialog(${UPTODATE_MSG}) answered`,
    T_IDENT,
  );
  checkEqual(report.value, true, 'answer to the swallowed up-to-date report');
  await app.grace(500);
  check(!app.has(/^\[TEST\] ok auto-answered: ✅ The device is already/), 'the up-to-date dialog was shown after the update');
  const page = await app.waitPage((p) => p.status === 'The device is up to date.', 'the up-to-date status');
  checkEqual(page.fw, 'v1.5.41', 'firmware shown after the update');
}

/** The events of an automated update, from its first step to the re-identification. */
async function checkUpdateEvents(app, port, doneSteps) {
  const events = await app.events();
  if (recordedFromStart(app))
    checkEqual(stepDoneNames(events), doneSteps.map((n) => `STEP-${n}`), 'step-done events');
  const after = namesFrom(events, 'update-done');
  checkEqual(after.slice(0, 3), ['update-done', 'device-lost', 'device-found'], 'events that end the update');
  check(after.includes('device-already-todate'), `no device-already-todate after the update: ${after}`);
  const found = events.filter((e) => e.event === 'device-found').pop();
  checkEqual(found.args, [port, 'normal'], 'device-found after the update');
  const info = events.filter((e) => e.event === 'device-info').pop();
  checkEqual(info.args, [{ id: 'VKTN-9001', name: 'SIM9001', version: '1.5.41' }], 'device-info after the update');
  const page = await app.page();
  checkEqual(
    page.steps,
    [1, 2, 3, 4, 5].map((n) => (doneSteps.includes(n) ? 'done' : 'skipped')),
    'step rows of the page',
  );
  checkEqual(page.result, '✓ Update completed', 'result shown by the page');
}

const scenarios = {
  // Standard device, no automation: auto-connect, identity, module versions, verdict.
  async 'detect-standard'(app) {
    const port = await identified(app, DETECTED);
    await app.line(NEEDED, T_IDENT);
    // Both module versions, in whichever order they came, before the verdict.
    app.inOrder([ID_OLD, WIFI, NEEDED]);
    app.inOrder([ID_OLD, BLE, NEEDED]);
    const page = await app.waitPage((p) => p.status.startsWith('Update available'), 'the verdict');
    checkEqual(
      [page.mode, page.port, page.sn, page.name, page.fw, page.wifi, page.ble, page.status, page.connect],
      ['Application', `Port: ${port}`, 'VKTN-9001', 'SIM9001', 'v1.5.30', 'v2.0.0', 'v2.0.4',
        'Update available: v1.5.30 → v1.5.41.', 'Connected'],
      'device panel',
    );
    check(!app.has(/^\[STRESS\]/), 'the automation ran without being asked');
  },

  // Lite device: its own detection line, no module polls, the Lite line, the verdict.
  async 'detect-lite'(app) {
    const port = await identified(app, DETECTED_LITE);
    await app.line(NEEDED, T_IDENT);
    app.inOrder([ID_OLD, '[INFO] VKT-N mini Lite', NEEDED]);
    // The verdict closes the port: no module line can follow it.
    check(!app.has(/^\[INFO\] (WiFi|BLE) version:/), 'a Lite device reported module versions');
    const page = await app.waitPage((p) => p.status.startsWith('Update available'), 'the verdict');
    checkEqual(
      [page.mode, page.port, page.sn, page.fw, page.wifi, page.ble],
      ['Application', `Port: ${port}`, 'VKTN-9001', 'v1.5.30', '—', '—'],
      'device panel',
    );
  },

  // Stuck mode: announced with the S/N field, never connected, never identified.
  async 'detect-stuck'(app) {
    await app.line(DETECTED_STUCK, T_IDENT);
    const page = await app.waitPage((p) => p.mode === 'Stuck', 'the stuck device');
    check(!page.snBoxHidden, 'the S/N field is hidden in stuck mode');
    check(page.port.startsWith('Port: /dev/'), `port shown: ${page.port}`);
    await app.grace(GRACE_MS);
    check(!app.has(OPENING) && !app.has(ANY_ID), 'a stuck device was connected and identified');
    const later = await app.page();
    checkEqual([later.connect, later.connectDisabled, later.sn], ['Connect', false, '—'], 'Connect button and serial');
    checkEqual(app.count(DETECTED_STUCK), 1, 'detection lines');
  },

  // Standard device, automated update: the WiFi module reports 2.0.0, so skipmode 1 skips the
  // two WiFi steps; the device comes back at 1.5.41 and its up-to-date report is swallowed.
  async 'update-standard'(app) {
    const port = await identified(app, DETECTED);
    await app.line(COMPLETED, T_UPDATE);
    app.inOrder([NEEDED, '[STRESS] >>> update 1/1', ...stepLines([1, 2]), COMPLETED]);
    check(app.has('[SERIALFLASH]: write SIM9001, VKTN-9001...'), 'STEP-5 did not write the identified name and serial');
    if (recordedFromStart(app)) {
      const start = await app.waitCalls((c) => c.find((x) => x.method === 'start_update'), 'start_update');
      checkEqual(start.args, [port, 'normal', '', false], 'start_update arguments');
    }
    await reidentifiedAfterUpdate(app, DETECTED);
    await checkUpdateEvents(app, port, [3, 4, 5]);
    // The session log of the private HOME holds the run; the identification line itself (it
    // carries the WiFi credentials) is in neither the log nor the console.
    const log = fs.readFileSync(path.join(process.env.HOME, 'Orvane Updater', 'logs', 'updater.log'), 'utf8');
    for (const l of ['session start · app v3.3.0', ID_OLD, COMPLETED, ID_NEW])
      check(log.includes(l), `updater.log lacks ${l}`);
    check(!log.includes('|SIM9001|') && !app.app.lines.some((l) => l.includes('|SIM9001|')),
      'the identification line was logged whole');
  },

  // Lite device, automated update: only STEP-3 and STEP-5 run.
  async 'update-lite'(app) {
    const port = await identified(app, DETECTED_LITE);
    await app.line(COMPLETED, T_UPDATE);
    app.inOrder(['[STRESS] >>> update 1/1', ...stepLines([1, 2, 4]), COMPLETED]);
    await reidentifiedAfterUpdate(app, DETECTED_LITE);
    await checkUpdateEvents(app, port, [3, 5]);
  },

  // Stuck mode with a typed serial number: all five steps, the typed serial written back.
  async 'update-stuck'(app) {
    await app.line(DETECTED_STUCK, T_IDENT);
    await app.line(running(1), T_IDENT);
    const page = await app.page();
    checkEqual(page.snInput, 'VKTN-0777', 'S/N field filled by the automation');
    if (recordedFromStart(app)) {
      const start = await app.waitCalls((c) => c.find((x) => x.method === 'start_update'), 'start_update');
      checkEqual(start.args.slice(1, 3), ['stuck', 'VKTN-0777'], 'start_update mode and serial');
    }
    await app.line(COMPLETED, T_UPDATE);
    app.inOrder([DETECTED_STUCK, '[STRESS] >>> update 1/1', ...stepLines([]), COMPLETED]);
    const before = app.lines().slice(0, app.inOrder([running(1)])[0]);
    check(!before.some((l) => l === OPENING || ANY_ID.test(l)), 'the stuck device was connected before the update');
    check(!app.has(/^\[INFO\] Skip: /), 'a step was skipped in stuck mode');
    app.inOrder([running(5), '[SERIALFLASH]: write VKTN0777, VKTN-0777...', ok(5)]);
    // Back in normal mode after the update: auto-connected and identified at the new version.
    await reidentifiedAfterUpdate(app, DETECTED);
    await checkUpdateEvents(app, page.port.replace(/^Port: /, ''), [1, 2, 3, 4, 5]);
  },

  // Three automated updates in a row, and no fourth.
  async stress(app) {
    await app.line('[STRESS] <<< update 3/3 terminé', 3 * T_UPDATE);
    // The re-identification after the third update is where a fourth would be armed.
    await app.nth(UP_TO_DATE, 3, T_IDENT);
    await app.grace(GRACE_MS);
    const marks = [];
    for (let n = 1; n <= 3; n++) marks.push(`[STRESS] >>> update ${n}/3`, `[STRESS] <<< update ${n}/3 terminé`);
    app.inOrder(marks);
    for (const m of marks) checkEqual(app.count(m), 1, m);
    checkEqual(app.count(/^\[STRESS\] /), 6, 'stress lines');
    checkEqual(app.count(running(1)), 3, 'updates run');
    checkEqual(app.count(COMPLETED), 3, 'updates completed');
    check(!app.has(/^\[TEST\] ok auto-answered: ✅ The device is already/), 'an up-to-date dialog was shown');
  },

  // The window manager closes the window during an update: the quit question is asked (and
  // answered Cancel by the automation), the window stays and the update goes on; once it is
  // over, the same close ends the application.
  async 'close-during-update'(app) {
    await identified(app, DETECTED);
    await app.line(running(3), T_UPDATE);
    App.closeFromOutside();
    await app.line(/^\[TEST\] confirm auto-answered \(False\): ⚠️ An update is in progress\./, 10000);
    await app.line(COMPLETED, T_UPDATE);
    check(app.app.proc.exitCode === null, 'the application ended although the quit was cancelled');
    checkEqual(app.count(/^\[TEST\] confirm auto-answered/), 1, 'quit questions');
    await app.line(UP_TO_DATE, T_IDENT);
    App.closeFromOutside();
    const { code } = await withTimeout(app.app.exited, 10000, 'exit after the close when idle');
    checkEqual(code, 0, 'exit status');
    checkEqual(app.count(/^\[TEST\] confirm auto-answered/), 1, 'quit questions when idle');
  },

  // A firmware folder whose WiFi image is empty, in stuck mode (all steps needed): refused
  // before any step, and the automation does not try again.
  async 'missing-wifi'(app) {
    const refusal = await app.line(/^\[ERROR\] Cannot start update: firmware files missing or empty: /, T_IDENT);
    checkEqual(
      refusal,
      '[ERROR] Cannot start update: firmware files missing or empty: NINA_W102-2.0.0.rc.bin',
      'refusal line',
    );
    const advice = '❌ Firmware files are incomplete. Please check your internet connection and restart the app.';
    await app.line(advice, 5000);
    app.inOrder(['[STRESS] >>> update 1/1', refusal, advice]);
    // The refusal hands the device back: announced again, and nothing starts after it.
    await app.nth(DETECTED_STUCK, 2, T_IDENT);
    await app.grace(GRACE_MS);
    check(!app.has(ANY_STEP_RUNNING), 'an update step ran despite the refusal');
    checkEqual(app.count(/^\[STRESS\] /), 1, 'automation lines');
    const names = namesFrom(await app.events(), 'update-done');
    checkEqual(names.slice(0, 3), ['update-done', 'device-lost', 'device-found'], 'events after the refusal');
  },
};

/** Environment of each scenario (on top of simulation, no download and tee). */
function scenarioEnv(name, tmp) {
  const auto = { ORVANE_AUTOSTART: '1', ORVANE_AUTODIALOG: 'ok' };
  switch (name) {
    case 'detect-standard':
      return {};
    case 'detect-lite':
      return { ORVANE_SIM_DEVICE: 'lite' };
    case 'detect-stuck':
      return { ORVANE_SIM_MODE: 'stuck' };
    case 'update-standard':
      return auto;
    case 'update-lite':
      return { ...auto, ORVANE_SIM_DEVICE: 'lite' };
    case 'close-during-update':
      return { ORVANE_AUTOSTART: '1', ORVANE_AUTODIALOG: 'cancel' };
    case 'update-stuck':
      return { ...auto, ORVANE_SIM_MODE: 'stuck', ORVANE_SIM_SN: 'VKTN-0777' };
    case 'stress':
      return { ORVANE_STRESS_N: '3', ORVANE_AUTODIALOG: 'ok' };
    case 'missing-wifi': {
      // The development set, its WiFi image emptied. (A folder that merely lacks the image
      // would have it filled in from the default set.)
      const dir = path.join(tmp, 'firmwares');
      fs.mkdirSync(dir);
      const src = path.join(repo, 'firmwares');
      for (const f of fs.readdirSync(src)) {
        if (fs.statSync(path.join(src, f)).isFile()) fs.copyFileSync(path.join(src, f), path.join(dir, f));
      }
      fs.writeFileSync(path.join(dir, 'NINA_W102-2.0.0.rc.bin'), '');
      // A well-formed serial number: the refusal must come from the files alone.
      return { ...auto, ORVANE_SIM_MODE: 'stuck', ORVANE_SIM_SN: 'VKTN-0888', ORVANE_FW_DIR: dir };
    }
    default:
      throw new Error(`unknown scenario ${name}`);
  }
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-sim-'));
let app;
try {
  const run = scenarios[scenario];
  if (!run) throw new Error(`unknown scenario ${scenario}; known: ${Object.keys(scenarios).join(', ')}`);
  app = await SimApp.start(exe, scenarioEnv(scenario, tmp));
  await run(app);
  await app.close();
} catch (err) {
  reportFailure(scenario, err, app);
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);

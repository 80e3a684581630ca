/*
 * Follows an update from the lines of the console and the step-done events. The update engine
 * prefixes every line it writes, so the running step, its percentage, the pauses and the final
 * outcome can all be read from them. No DOM here: the page draws the model.
 */
(function () {
  'use strict';

  const STEPS = [
    { name: 'STEP-1', title: 'Passthrough image' },
    { name: 'STEP-2', title: 'WiFi module' },
    { name: 'STEP-3', title: 'Main firmware' },
    { name: 'STEP-4', title: 'Bluetooth' },
    { name: 'STEP-5', title: 'Name & serial number' },
  ];

  const SUCCESS_LINE = '\u2705 Update sequence completed! \u2705';

  // The grammar of the lines that move a step's bar. src/update/step_progress.cpp reads the same
  // lines the same way; tests/fixtures/step_progress_lines.json holds the cases both are checked
  // against.
  const RE = {
    running: /^\[INFO\] Running: STEP-([1-5])\b/,
    skip: /^\[INFO\] Skip: STEP-([1-5])\b/,
    retry: /^\[INFO\] STEP-([1-5]) transient failure [\s\S]*retry (\d+)\/(\d+)$/,
    ok: /^\[OK\] STEP-([1-5]) done\./,
    // bossac, relayed as "[STEP-1] [=====      ] 42% (96/228 pages)"; the last bar of a line
    bossacBar: /^\[STEP-([13])\] (?:[\s\S]*\D)?(\d{1,3})% \(\d+\/\d+ pages\)/,
    bossacPhase: /^\[STEP-([13])\] (Write|Verify) \d+ bytes/,
    // ESP32 flasher: "[STEP-2] Writing at 0x00010000... (50 %)"
    esp: /^\[STEP-2\] Writing at 0x[0-9a-fA-F]+\.* *\((\d{1,3}) ?%\)/,
    nrf: /^\[PROGRESS\]\[(soft|firm)\] (\d{1,3})%/,
    wait: /^\[WAIT\] (Waiting\.*)/,
    // Any other line of the run tells what is going on right now.
    activity: /^\[(?:STEP-[1-5](?: ERROR)?|BOOT|INFO|NRFFLASH|SERIALFLASH)\]:? (.+)$/,
    serialStart: /^\[SERIALFLASH\]: write /,
    serialName: /^\[SERIALFLASH\] Sending Name /,
    serialSerial: /^\[SERIALFLASH\] Sending Serial /,
    serialDone: /^\[SERIALFLASH\] Flash process completed\./,
  };

  // The blanks the core trims: space, tab, CR, LF, form feed, vertical tab.
  function trimBlanks(s) {
    return s.replace(/^[ \t\r\n\f\v]+|[ \t\r\n\f\v]+$/g, '');
  }

  function clampPct(n) {
    return Math.max(0, Math.min(100, n));
  }

  function UpdateTracker() {
    this.reset();
  }

  UpdateTracker.STEPS = STEPS;
  UpdateTracker.SUCCESS_LINE = SUCCESS_LINE;

  UpdateTracker.prototype.reset = function () {
    this.steps = STEPS.map((s) => ({ name: s.name, title: s.title, status: 'pending', pct: 0, note: '' }));
    this.active = false; // an update is running (or the page asked for one)
    this.result = null; // null, 'success', 'failure' or 'refused' (no step ever started)
    this.current = -1; // index of the step that runs
    this.refusal = ''; // the core's "\u274C" line when it refused to start
    this.live = '';
    this.bossacPhase = {};
  };

  /** The page asked the core for an update: start from a clean slate. */
  UpdateTracker.prototype.begin = function () {
    this.reset();
    this.active = true;
    this.live = 'Starting the update...';
  };

  UpdateTracker.prototype.step = function (n) {
    return this.steps[n - 1];
  };

  UpdateTracker.prototype.setPct = function (n, pct) {
    const s = this.step(n);
    if (s.status === 'done' || s.status === 'skipped') return;
    if (s.status === 'pending') s.status = 'running';
    s.pct = clampPct(pct);
  };

  UpdateTracker.prototype.fail = function () {
    this.result = 'failure';
    const s = this.steps[this.current];
    if (s && s.status === 'running') s.status = 'failed';
  };

  /** Reads one console line. Returns true when the model changed. */
  UpdateTracker.prototype.handleLine = function (raw) {
    const line = trimBlanks(String(raw));
    let m;
    if ((m = RE.running.exec(line))) {
      // An update seen from its first step counts even if this page did not start it.
      if (!this.active && this.result !== null) this.reset();
      this.active = true;
      this.current = Number(m[1]) - 1;
      const s = this.steps[this.current];
      s.status = 'running';
      s.pct = 0;
      s.note = '';
      this.bossacPhase[m[1]] = 'write';
      this.live = 'Running ' + s.title.toLowerCase() + '...';
      return true;
    }
    if (!this.active) return false;

    if (line === SUCCESS_LINE) {
      this.result = 'success';
      this.active = false;
      this.live = 'Update completed.';
      return true;
    }
    if (line.startsWith('[ERROR') || line.startsWith('\u274C')) {
      if (this.current < 0 && line.startsWith('\u274C')) this.refusal = line;
      this.fail();
      const text = line.replace(/^\[[^\]]*\]\s*/, '');
      if (text) this.live = text; // the closing "[ERROR UPDATE FAILED]" keeps the reason shown
      return true;
    }
    if ((m = RE.skip.exec(line))) {
      const s = this.step(Number(m[1]));
      s.status = 'skipped';
      s.pct = 100;
      s.note = 'Skipped';
      return true;
    }
    if ((m = RE.retry.exec(line))) {
      // A failed attempt of a retried step: the run goes on, so the failure is not final.
      const s = this.step(Number(m[1]));
      s.status = 'running';
      s.pct = 0;
      s.note = 'Retry ' + m[2] + '/' + m[3];
      this.current = Number(m[1]) - 1;
      this.result = null;
      this.bossacPhase[m[1]] = 'write';
      this.live = 'Retrying ' + s.title.toLowerCase() + '...';
      return true;
    }
    if ((m = RE.ok.exec(line))) {
      this.markDone('STEP-' + m[1]);
      return true;
    }
    if ((m = RE.bossacPhase.exec(line))) {
      this.bossacPhase[m[1]] = m[2].toLowerCase();
      this.live = line.replace(/^\[[^\]]*\]\s*/, '');
      return true;
    }
    if ((m = RE.bossacBar.exec(line))) {
      // Write then verify, each reported 0-100 by the tool: half of the bar each, rounded down
      // so that 100 % shows only at the end.
      const pct = clampPct(Number(m[2]));
      const base = this.bossacPhase[m[1]] === 'verify' ? 50 : 0;
      this.setPct(Number(m[1]), base + Math.floor(pct / 2));
      this.live = (base ? 'Verifying' : 'Writing') + ' flash... ' + pct + '%';
      return true;
    }
    if ((m = RE.esp.exec(line))) {
      this.setPct(2, Number(m[1]));
      this.live = line.replace(/^\[STEP-2\]\s*/, '');
      return true;
    }
    if ((m = RE.nrf.exec(line))) {
      this.setPct(4, Number(m[2]));
      this.live = 'Bluetooth ' + (m[1] === 'soft' ? 'stack' : 'firmware') + '... ' + clampPct(Number(m[2])) + '%';
      return true;
    }
    if ((m = RE.wait.exec(line))) {
      this.live = m[1];
      return true;
    }
    if (RE.serialStart.test(line)) {
      this.setPct(5, 10);
      this.live = 'Writing the name and serial number...';
      return true;
    }
    if (RE.serialName.test(line)) {
      this.setPct(5, 35);
      return true;
    }
    if (RE.serialSerial.test(line)) {
      this.setPct(5, 65);
      return true;
    }
    if (RE.serialDone.test(line)) {
      this.setPct(5, 100);
      return true;
    }
    if ((m = RE.activity.exec(line))) {
      this.live = m[1];
      return true;
    }
    return false;
  };

  /** step-done event, or the "[OK] STEP-n done." line. */
  UpdateTracker.prototype.markDone = function (name) {
    const i = STEPS.findIndex((s) => s.name === name);
    if (i < 0) return false;
    const s = this.steps[i];
    s.status = 'done';
    s.pct = 100;
    s.note = '';
    return true;
  };

  /**
   * update-done: an update that did not report success has failed; one that ended before its
   * first step was refused by the core, and nothing was written to the device.
   */
  UpdateTracker.prototype.finish = function () {
    if (!this.active) return false;
    this.active = false;
    if (this.current < 0) {
      this.result = 'refused';
      const why = this.refusal.replace(/^\u274C\s*/, '');
      this.live = 'Nothing was written to the device' + (why ? ': ' + why : '.');
      return true;
    }
    if (this.result === null) {
      this.fail();
      this.live = 'The update did not complete.';
    }
    return true;
  };

  /** Overall percentage over the five steps (skipped steps count as done). */
  UpdateTracker.prototype.overall = function () {
    const sum = this.steps.reduce((acc, s) => acc + (s.status === 'done' || s.status === 'skipped' ? 100 : s.pct), 0);
    return Math.round(sum / this.steps.length);
  };

  window.Orvane = window.Orvane || {};
  window.Orvane.UpdateTracker = UpdateTracker;
})();

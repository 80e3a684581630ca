// The update as the user sees it: Start, the questions before it, progress, and the outcome.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  useBrowser, openPage, calls, waitForCall, dispatch, setAnswer, readReplay, replay, stepView,
} from './harness.mjs';

const shared = useBrowser();

const PORT = '/dev/ttyACM0';

/** A device identified in normal mode, with the given firmware and target. */
async function identified(page, { version = '1.5.40', target = '1.5.41', verdict = 'device-ready' } = {}) {
  await dispatch(page, 'firmware-mode', '', target);
  await dispatch(page, 'device-found', PORT, 'normal');
  await dispatch(page, 'device-info', { id: 'VKTN-1234', name: 'VKTN1234', version });
  await dispatch(page, 'device-info-wifi', '1.2.0');
  await dispatch(page, 'device-info-ble', '0.9.4');
  await dispatch(page, verdict);
}

async function startUpdate(page) {
  await page.click('#startBtn');
  await waitForCall(page, 'start_update');
}

async function waitResult(page, kind) {
  await page.waitForSelector(`#result.result-${kind}`, { timeout: 10000 });
}

test('progress, live line and outcome follow a recorded update', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  await identified(page);
  await startUpdate(page);

  const expect = {
    'step1-write': async (v) => {
      assert.deepEqual(v.map((s) => s.status), ['running', 'pending', 'pending', 'pending', 'pending']);
      assert.equal(v[0].pct, 25); // write phase at 50 % is the first half of the step
    },
    'step1-verify': async (v) => {
      assert.equal(v[0].pct, 62); // verify at 25 %: 50 + 12.5, rounded down
      assert.match(await page.textContent('#liveLine'), /Verifying flash\.\.\. 25%/);
    },
    'step1-waiting': async (v) => {
      assert.equal(v[0].status, 'done');
      assert.equal(await page.textContent('#liveLine'), 'Waiting...');
      assert.equal(await page.textContent('#overallPct'), '20%');
    },
    'step2-half': async (v) => {
      assert.deepEqual([v[1].status, v[1].pct], ['running', 50]);
      assert.match(await page.textContent('#liveLine'), /Writing at 0x00058000\.\.\. \(50 %\)/);
    },
    'step3-retry': async (v) => {
      assert.deepEqual([v[2].status, v[2].pct, v[2].text], ['running', 0, 'Retry 1/2']);
      // bossac's own error output is not the end of the update
      assert.equal(await page.getAttribute('#result', 'class'), 'result result-running');
    },
    'step4-soft': async (v) => assert.deepEqual([v[3].status, v[3].pct], ['running', 25]),
    'step4-firm': async (v) => assert.equal(v[3].pct, 75),
    'step5-serial': async (v) => assert.deepEqual([v[4].status, v[4].pct], ['running', 65]),
    done: async (v) => {
      assert.ok(v.every((s) => s.status === 'done'), JSON.stringify(v));
      assert.equal(await page.textContent('#overallPct'), '100%');
      assert.match(await page.textContent('#result'), /Update completed/);
    },
  };

  for (const part of readReplay('update-run.log')) {
    await replay(page, part.actions);
    const check = expect[part.name];
    assert.ok(check, 'no expectation for checkpoint ' + part.name);
    // Progress is drawn with the console's next batch: wait for the drawing, then look.
    await page.waitForFunction(() => document.querySelectorAll('#console .line').length > 0);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 150)));
    await check(await stepView(page));
  }

  await waitForCall(page, 'show_ok_dialog');
  const okDialogs = await calls(page, 'show_ok_dialog');
  assert.deepEqual(okDialogs.map((c) => c.args[0]), ['\u2705 The update completed successfully.']);
  const uploads = await calls(page, 'send_log_to_server');
  assert.match(uploads.at(-1).args[0], /\[OK\] STEP-5 done\.\n[\s\S]*✅ Update sequence completed! ✅$/);
  assert.ok((await calls(page, 'stop_connect')).length >= 2, 'stop_connect before the update and on device-lost');
  assert.equal(await page.isEnabled('#fwSelect'), true, 'picker unlocked after the update');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the step bars read the table of progress lines the core is tested against', async () => {
  const table = JSON.parse(
    fs.readFileSync(new URL('../fixtures/step_progress_lines.json', import.meta.url), 'utf8'));
  assert.ok(table.cases.length > 0);
  const { page, context, errors } = await openPage(shared.browser);
  const failures = await page.evaluate((cases) => {
    const out = [];
    for (const c of cases) {
      const tracker = new window.Orvane.UpdateTracker();
      tracker.begin();
      for (const [line, step, pct] of c.rows) {
        const before = tracker.steps.map((s) => s.pct);
        tracker.handleLine(line);
        const after = tracker.steps.map((s) => s.pct);
        if (step === null) {
          if (after.some((p, i) => p !== before[i])) {
            out.push(`${c.name}: ${JSON.stringify(line)} moved a step: ${after}`);
          }
        } else if (after[Number(step.slice(5)) - 1] !== pct) {
          out.push(`${c.name}: ${JSON.stringify(line)} gave ${after[Number(step.slice(5)) - 1]}, not ${pct}`);
        }
      }
    }
    return out;
  }, table.cases);
  assert.deepEqual(failures, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('step-done alone completes its step', async () => {
  const { page, context } = await openPage(shared.browser);
  await identified(page);
  await startUpdate(page);
  await dispatch(page, 'log-line', '[INFO] Running: STEP-3');
  await dispatch(page, 'step-done', { name: 'STEP-3' });
  await page.waitForSelector('#steps li:nth-child(3).st-done');
  assert.equal((await stepView(page))[2].pct, 100);
  await context.close();
});

test('an ERROR-family line or a silent end of a started update shows the failure', async () => {
  const cases = [
    {
      name: 'step failure',
      lines: ['[INFO] Running: STEP-1', '[INFO] Skip: STEP-1', '[INFO] Running: STEP-2',
        '[STEP-2] Writing at 0x00010000... (30 %)',
        '[ERROR] STEP-2 failed: USB device disconnected during flash'],
      failedStep: 2,
      tail: ['\u274C Update failed. Please check the logs and try again.', '[ERROR UPDATE FAILED]'],
      live: /^\u274C Update failed\. Please check the logs and try again\.$/,
    },
    {
      name: 'update-done without the success line',
      lines: ['[INFO] Running: STEP-1', '[STEP-1] Write 1000 bytes to flash'],
      afterDone: true,
      live: /did not complete/,
    },
  ];
  for (const c of cases) {
    const { page, context, errors } = await openPage(shared.browser);
    await identified(page);
    await startUpdate(page);
    for (const line of c.lines) await dispatch(page, 'log-line', line);
    if (!c.afterDone) {
      await waitResult(page, 'failure');
      assert.match(await page.textContent('#result'), /Error/, c.name);
    }
    for (const line of c.tail || []) await dispatch(page, 'log-line', line);
    await dispatch(page, 'update-done');
    await dispatch(page, 'device-lost');
    await waitResult(page, 'failure');
    assert.match(await page.textContent('#result'), /Update failed/, c.name);
    assert.match(await page.textContent('#liveLine'), c.live, c.name);
    if (c.failedStep) {
      const v = await stepView(page);
      assert.equal(v[0].status, 'skipped', c.name);
      assert.equal(v[c.failedStep - 1].status, 'failed', c.name);
    }
    await waitForCall(page, 'show_ok_dialog');
    const msg = (await calls(page, 'show_ok_dialog'))[0].args[0];
    assert.equal(msg, '\u274C The update failed. Check the console for details, then try again.', c.name);
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
});

test('a start the core refuses says that nothing was written, and why', async () => {
  const cases = [
    ["[ERROR] Cannot start update: port /dev/ttyACM0 is held by 'Orvane Control'",
      '\u274C Please close Orvane Control and try again.'],
    ['[DIAG] VKTN-1234 failed 2\u00D7 this session \u2014 auto re-flash stopped (suspected hardware: cable/chip/marginal flash).',
      '\u274C This device failed 2 times. Check the USB cable or recover via SWD/J-Link \u2014 contact support before retrying.'],
    ['[ERROR] Cannot start update: firmware files missing or empty: NINA_W102-2.0.0.rc.bin',
      '\u274C Firmware files are incomplete. Please check your internet connection and restart the app.'],
    [], // no reason logged at all
  ];
  for (const [diagnosis, reason] of cases) {
    const { page, context, errors } = await openPage(shared.browser);
    await identified(page);
    await startUpdate(page);
    if (diagnosis) await dispatch(page, 'log-line', diagnosis);
    if (reason) await dispatch(page, 'log-line', reason);
    await dispatch(page, 'update-done');
    await dispatch(page, 'device-lost');
    await waitResult(page, 'failure');
    assert.equal(await page.textContent('#result'), '\u2715 Not started', reason);
    const why = reason ? ': ' + reason.slice(2) : '.';
    assert.equal(await page.textContent('#liveLine'), 'Nothing was written to the device' + why);
    assert.ok((await stepView(page)).every((s) => s.status === 'pending'), 'no step shown as failed');
    await waitForCall(page, 'show_ok_dialog');
    const msg = (await calls(page, 'show_ok_dialog'))[0].args[0];
    assert.equal(msg, '\u274C Start failed \u2014 nothing was written to the device.\n\n' +
      (reason || 'See the console for the reason.'));
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('ERROR lines of an identification are not an update failure', async () => {
  const { page, context } = await openPage(shared.browser);
  await dispatch(page, 'device-found', PORT, 'normal');
  await dispatch(page, 'log-line', '[ERROR] Device not recognized, possibly in stuck mode.');
  await dispatch(page, 'device-found', PORT, 'stuck');
  await page.waitForSelector('#console .line');
  assert.equal(await page.getAttribute('#result', 'class'), 'result result-idle');
  await context.close();
});

test('Start asks the notice, then frees the port, then starts', async () => {
  const { page, context } = await openPage(shared.browser, { answers: { firmware_notice: 'Keep the cable in.' } });
  await identified(page);
  await startUpdate(page);
  const seq = (await calls(page)).map((c) => c.method).filter((m) =>
    ['firmware_notice', 'show_notice_dialog', 'stop_connect', 'start_update', 'show_confirm_dialog'].includes(m));
  assert.deepEqual(seq, ['firmware_notice', 'show_notice_dialog', 'stop_connect', 'start_update']);
  assert.deepEqual((await calls(page, 'show_notice_dialog'))[0].args, ['Keep the cable in.']);
  assert.deepEqual((await calls(page, 'start_update'))[0].args, [PORT, 'normal', '', false]);
  // While it runs: no second start, no firmware change, no connect.
  assert.equal(await page.isDisabled('#startBtn'), true);
  assert.equal(await page.isDisabled('#fwSelect'), true);
  assert.equal(await page.isDisabled('#connectBtn'), true);
  await page.evaluate(() => document.getElementById('startBtn').click());
  assert.equal((await calls(page, 'start_update')).length, 1);
  await context.close();
});

test('Cancel on the notice or on the factory-reset question starts nothing', async () => {
  const cases = [
    { answers: { firmware_notice: 'Beta firmware.', show_notice_dialog: false }, version: '1.5.40' },
    { answers: { show_confirm_dialog: false }, version: '1.5.41', verdict: 'device-already-todate' },
  ];
  for (const c of cases) {
    const { page, context } = await openPage(shared.browser, { answers: c.answers });
    await identified(page, { version: c.version, verdict: c.verdict });
    await page.click('#startBtn');
    await page.waitForFunction(() => !document.getElementById('startBtn').disabled);
    assert.equal((await calls(page, 'start_update')).length, 0, JSON.stringify(c));
    assert.equal((await calls(page, 'stop_connect')).length, 0, JSON.stringify(c));
    await context.close();
  }
});

test('a factory reset is confirmed, then started with the flag', async () => {
  const { page, context } = await openPage(shared.browser);
  await identified(page, { version: '1.5.41', verdict: 'device-ready-factoryreset' });
  assert.equal(await page.textContent('#startBtn'), 'Factory Reset');
  await startUpdate(page);
  const confirm = await calls(page, 'show_confirm_dialog');
  assert.equal(confirm.length, 1);
  assert.match(confirm[0].args[0].toLowerCase(), /factory reset/);
  assert.deepEqual((await calls(page, 'start_update'))[0].args, [PORT, 'normal', '', true]);
  await context.close();
});

test('stuck and boot modes: Start Update, no factory-reset question, the serial number checked', async () => {
  for (const mode of ['stuck', 'boot']) {
    const { page, context, errors } = await openPage(shared.browser);
    await dispatch(page, 'device-found', PORT, mode);
    await page.waitForSelector('#extraInput', { state: 'visible' });
    assert.equal(await page.textContent('#startBtn'), 'Start Update', mode);
    // The placeholder is a hint, not something that could pass for a typed serial number.
    const placeholder = await page.getAttribute('#extraInput', 'placeholder');
    assert.doesNotMatch(placeholder, /VKTN-[0-9]{4}|^[0-9]{4}$/, mode);

    // Refused entries: a hint by the field, nothing started.
    const refused = [
      ['', /Enter the serial number/],
      ['   ', /Enter the serial number/],
      ['VKTN-12345', /Use VKTN- and four digits/],
      ['VKTN-12a4', /Use VKTN- and four digits/],
      ['VKTN1234', /Use VKTN- and four digits/],
      ['123', /Use VKTN- and four digits/],
      ['ABCD-1234', /Use VKTN- and four digits/],
      ['VKTN-\uFF11234', /Use VKTN- and four digits/], // a full-width digit
      ['VKTN-0000', /factory placeholder/],
      ['0001', /factory placeholder/],
      ['VKTN_0021', /Use VKTN- and four digits/],
    ];
    for (const [typed, hint] of refused) {
      await page.fill('#extraInput', typed);
      await page.click('#startBtn');
      await page.waitForSelector('#snHint', { state: 'visible' });
      assert.match(await page.textContent('#snHint'), hint, JSON.stringify(typed));
      assert.equal(await page.getAttribute('#extraInput', 'aria-invalid'), 'true');
      await page.fill('#extraInput', 'V'); // typing clears the hint
      assert.equal(await page.isVisible('#snHint'), false);
    }
    assert.equal((await calls(page, 'start_update')).length, 0, mode);

    // The way the automation does it: a bare number, set by script, then a click.
    await page.evaluate(() => {
      document.getElementById('extraInput').value = '1234';
      document.getElementById('startBtn').click();
    });
    await waitForCall(page, 'start_update');
    assert.deepEqual((await calls(page, 'start_update'))[0].args, [PORT, mode, 'VKTN-1234', false], mode);
    assert.equal(await page.inputValue('#extraInput'), 'VKTN-1234');
    assert.equal((await calls(page, 'show_confirm_dialog')).length, 0, 'no factory-reset question');
    assert.deepEqual(errors, []);
    await context.close();
  }

  // Accepted spellings, in their written form.
  const { page, context } = await openPage(shared.browser);
  const accepted = [[' 0042 ', 'VKTN-0042'], ['vktn-0777', 'VKTN-0777'], ['Vktn-9001\t', 'VKTN-9001'],
    ['VKTN-0002', 'VKTN-0002']];
  for (let i = 0; i < accepted.length; i++) {
    await dispatch(page, 'update-done');
    await dispatch(page, 'device-found', PORT, 'stuck');
    await page.fill('#extraInput', accepted[i][0]);
    await page.click('#startBtn');
    await waitForCall(page, 'start_update', i + 1);
    assert.deepEqual((await calls(page, 'start_update'))[i].args, [PORT, 'stuck', accepted[i][1], false]);
  }
  await dispatch(page, 'device-found', PORT, 'normal');
  assert.equal(await page.isVisible('#extraInput'), false);
  await context.close();
});

test('the action button is named from the target and the device version', async () => {
  const cases = [
    // [device version, firmware-mode arguments, verdict, expected name]
    ['1.5.40', ['', '1.5.41'], 'device-ready', 'Update'],
    ['1.5.41', ['', '1.5.40'], 'device-downgrade', 'Downgrade'],
    ['1.5.41', ['', '1.5.41'], 'device-already-todate', 'Factory Reset'],
    ['1.5.41', ['', '1.5.41'], 'device-ready-factoryreset', 'Factory Reset'],
    ['1.5.41', ['', '1.5.42'], 'device-ready', 'Update'],
    ['1.5.40', ['Dev beta-7', '2.0.0'], 'device-ready', 'Update'],
    ['1.5.9', ['', '1.5.10'], 'device-ready', 'Update'], // compared as numbers, not text
    ['2.0.1', ['Debug firmware', ''], 'device-ready', 'Update'], // target unknown
  ];
  const { page, context } = await openPage(shared.browser);
  for (const [version, mode, verdict, name] of cases) {
    await dispatch(page, 'device-lost');
    await dispatch(page, 'firmware-mode', ...mode);
    await dispatch(page, 'device-found', PORT, 'normal');
    await dispatch(page, 'device-info', { id: 'VKTN-1', name: 'n', version });
    await dispatch(page, verdict);
    assert.equal(await page.textContent('#startBtn'), name, JSON.stringify([version, mode, verdict]));
    assert.equal(await page.isEnabled('#startBtn'), true);
  }
  // A label alone (as at the handshake): the default release's version comes from the picker.
  await dispatch(page, 'device-lost');
  await dispatch(page, 'firmware-mode', '');
  await waitForCall(page, 'firmware_options', 3);
  await dispatch(page, 'device-found', PORT, 'normal');
  await dispatch(page, 'device-info', { id: 'VKTN-1', name: 'n', version: '1.5.41' });
  await dispatch(page, 'device-already-todate');
  await page.waitForFunction(() => document.getElementById('startBtn').textContent === 'Factory Reset');
  // Choosing an older target renames the button at once.
  await dispatch(page, 'firmware-mode', '', '1.5.40');
  assert.equal(await page.textContent('#startBtn'), 'Downgrade');
  await context.close();
});

// The console keeps up with a flood of lines and the page stays responsive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, calls, waitForCall, dispatch } from './harness.mjs';

const shared = useBrowser();

const LINES = 10000;
const GUARD_MS = 5000; // generous: a blocked page would take far longer

test('10,000 console lines keep the page responsive and the log whole', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  await dispatch(page, 'device-found', '/dev/ttyACM0', 'normal');

  // Like the core: many separate scripts, each dispatching lines.
  const started = Date.now();
  for (let i = 0; i < LINES; i += 250) {
    await page.evaluate(([from, n]) => {
      for (let k = from; k < from + n; k++) {
        window.__dispatch('log-line', `[STEP-1] [=====                         ] ${k % 101}% (${k}/10000 pages)`);
      }
    }, [i, 250]);
  }
  assert.ok(Date.now() - started < 60000, 'dispatching took ' + (Date.now() - started) + ' ms');

  // The page answers at once and a click goes through.
  let t = Date.now();
  await page.evaluate(() => 1);
  assert.ok(Date.now() - t < GUARD_MS, 'evaluate took ' + (Date.now() - t) + ' ms');
  t = Date.now();
  await page.click('#connectBtn');
  await waitForCall(page, 'connect_port');
  assert.ok(Date.now() - t < GUARD_MS, 'click took ' + (Date.now() - t) + ' ms');

  // The last line is drawn, the document holds a bounded number of lines.
  await page.waitForFunction(() => /9999\/10000 pages/.test(document.querySelector('#console').lastElementChild?.textContent || ''));
  const domLines = await page.locator('#console .line').count();
  assert.ok(domLines > 100 && domLines <= 2000, 'lines in the document: ' + domLines);

  // The uploaded text still holds every line.
  await dispatch(page, 'device-info', { id: 'VKTN-1', name: 'n', version: '1.5.40' });
  await waitForCall(page, 'send_log_to_server');
  const text = (await calls(page, 'send_log_to_server'))[0].args[0];
  assert.equal(text.split('\n').length, LINES);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a burst in one batch draws its newest lines after a note of the rest', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  await dispatch(page, 'log-line', '[INFO] before');
  await page.waitForSelector('#console .line');
  await page.evaluate(() => {
    for (let k = 0; k < 5000; k++) window.__dispatch('log-line', `[INFO] burst ${k}`);
  });
  await page.waitForFunction(() => document.querySelector('#console').lastElementChild.textContent === '[INFO] burst 4999');
  const shown = await page.$$eval('#console .line', (els) => els.map((e) => e.textContent));
  assert.deepEqual(shown.slice(0, 2), ['[INFO] before', '\u2026 4,800 more lines (kept in the log)']);
  assert.deepEqual(shown.slice(2), Array.from({ length: 200 }, (_, i) => `[INFO] burst ${4800 + i}`));
  // Every line is still in the text that is uploaded.
  await dispatch(page, 'device-info', { id: 'VKTN-1', name: 'n', version: '1.5.40' });
  await waitForCall(page, 'send_log_to_server');
  const text = (await calls(page, 'send_log_to_server'))[0].args[0].split('\n');
  assert.equal(text.length, 5001);
  assert.equal(text[4801], '[INFO] burst 4800');
  assert.deepEqual(errors, []);
  await context.close();
});

// The in-page dialog asked by the core: one on screen, each answered exactly once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, calls, waitForCall } from './harness.mjs';

const shared = useBrowser();

function spec(id, extra = {}) {
  return { id, kind: 'confirm', title: 'Confirm', message: 'Proceed?', buttons: ['Ok', 'Cancel'], ...extra };
}

async function show(page, s) {
  return page.evaluate((s) => window.__nativeDialog.show(s), s);
}

async function results(page) {
  return (await calls(page, 'dialog_result')).map((c) => c.args);
}

test('Enter answers the first button and Escape the last, once each', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  await show(page, spec('1', { title: 'Confirm Factory Reset', message: 'Reset it?' }));
  await page.waitForSelector('.modal');
  assert.equal(await page.textContent('.modal-title'), 'Confirm Factory Reset');
  assert.equal(await page.textContent('.modal-message'), 'Reset it?');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter'); // a second key after the answer changes nothing
  await waitForCall(page, 'dialog_result');
  assert.equal(await page.isVisible('.modal'), false);

  await show(page, spec('2', { kind: 'critical', title: 'Important', buttons: ['Ok', 'Cancel'] }));
  await page.waitForSelector('.modal.kind-critical');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await waitForCall(page, 'dialog_result', 2);

  await show(page, spec('3', { kind: 'success', title: 'Done', buttons: ['Ok'] }));
  await page.waitForSelector('.modal');
  await page.keyboard.press('Escape'); // one-button message: Escape is its only button
  await waitForCall(page, 'dialog_result', 3);

  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(await results(page), [['1', 0], ['2', 1], ['3', 0]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a click, a key and a repeated show of the same id still answer once', async () => {
  const { page, context } = await openPage(shared.browser);
  assert.equal(await show(page, spec('7', { buttons: ['Download', 'Later'] })), true);
  assert.equal(await show(page, spec('7', { buttons: ['Download', 'Later'] })), false);
  assert.equal(await page.locator('.modal').count(), 1);
  // Click "Later", then an Enter and a second click arrive in the same turn.
  await page.evaluate(() => {
    const later = [...document.querySelectorAll('.modal-btn')][1];
    later.click();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    later.click();
  });
  await waitForCall(page, 'dialog_result');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(await results(page), [['7', 1]]);
  await context.close();
});

test('dialogs asked together are shown one after the other', async () => {
  const { page, context } = await openPage(shared.browser);
  await show(page, spec('10', { title: 'First' }));
  await show(page, spec('11', { title: 'Second' }));
  assert.equal(await page.locator('.modal').count(), 1);
  assert.equal(await page.textContent('.modal-title'), 'First');
  await page.click('.modal-btn >> nth=0');
  await page.waitForFunction(() => document.querySelector('.modal-title')?.textContent === 'Second');
  await page.click('.modal-btn >> nth=1');
  await waitForCall(page, 'dialog_result', 2);
  assert.deepEqual(await results(page), [['10', 0], ['11', 1]]);
  await context.close();
});

test('Tab keeps the focus on the buttons and Enter takes the focused one', async () => {
  const { page, context } = await openPage(shared.browser);
  await show(page, spec('20'));
  await page.waitForSelector('.modal');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Ok');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await waitForCall(page, 'dialog_result');
  assert.deepEqual(await results(page), [['20', 1]]);
  await context.close();
});

test('texts of a dialog are shown as text, never as markup', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  await show(page, spec('30', {
    title: '<i>T</i>',
    message: 'Orvane Control is running.\n\n<img src=x onerror="window.__pwned=1">',
    buttons: ['<b>Ok</b>'],
  }));
  await page.waitForSelector('.modal');
  assert.equal(await page.textContent('.modal-title'), '<i>T</i>');
  assert.match(await page.textContent('.modal-message'), /<img src=x/);
  assert.equal(await page.locator('.modal img, .modal i, .modal b').count(), 0);
  assert.equal(await page.textContent('.modal-btn'), '<b>Ok</b>');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

// Loading, the handshake, the device panel, Connect, the firmware picker and the title bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useBrowser, openPage, calls, waitForCall, dispatch, setAnswer, FIRMWARE_OPTIONS, PAGE_URL,
} from './harness.mjs';

const shared = useBrowser();

const PORT = '/dev/ttyACM0';

/** The identification's re-arm script, as the core runs it. */
async function rearmConnect(page) {
  await page.evaluate(() => {
    const b = document.getElementById('connectBtn');
    b.disabled = false;
    b.textContent = 'Connect';
    b.classList.remove('bg-gray-500', 'bg-green-500', 'hover:bg-green-700');
    b.classList.add('bg-blue-500');
  });
}

test('loads from file:// with no errors and shakes hands once', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  await waitForCall(page, 'firmware_options'); // asked after the handshake has been answered
  assert.equal((await calls(page, 'bridge_ready')).length, 1);
  assert.equal(await page.title(), 'Orvane Updater');
  await dispatch(page, 'no-such-event', 1, 'two'); // unknown events are ignored
  await dispatch(page, 'device-lost');
  assert.deepEqual(errors, []);
  await context.close();

  // Without any bridge (a plain browser) the page still draws and logs no error.
  const bare = await openPage(shared.browser, { stub: false });
  await bare.page.waitForSelector('#connectBtn');
  await bare.page.evaluate(() => window.__dispatch('device-found', '/dev/ttyACM0', 'normal'));
  assert.equal(await bare.page.textContent('#modeBadge'), 'Application');
  await bare.page.waitForFunction(() => /No bridge/.test(document.getElementById('console').textContent),
    null, { timeout: 10000 });
  assert.deepEqual(bare.errors, []);
  await bare.context.close();
});

test('auto-connect, identification and the re-arm script', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  // The core dispatches the event and clicks Connect in the same script.
  await page.evaluate((port) => {
    window.__dispatch('device-found', port, 'normal');
    document.getElementById('connectBtn').click();
  }, PORT);
  await waitForCall(page, 'connect_port');
  assert.deepEqual((await calls(page, 'connect_port'))[0].args, [PORT]);
  assert.equal(await page.isDisabled('#connectBtn'), true);
  assert.match(await page.getAttribute('#connectBtn', 'class'), /bg-gray-500/);

  await dispatch(page, 'log-line', '[INFO] Port /dev/ttyACM0 opened.');
  await dispatch(page, 'device-info', { id: 'VKTN-1234', name: 'Bench unit', version: '1.5.40' });
  await dispatch(page, 'device-info-wifi', '2.0.0');
  await dispatch(page, 'device-info-ble', '?');
  assert.equal(await page.textContent('#devSn'), 'VKTN-1234');
  assert.equal(await page.textContent('#devName'), 'Bench unit');
  assert.equal(await page.textContent('#devFw'), 'v1.5.40');
  assert.equal(await page.textContent('#devWifi'), 'v2.0.0');
  assert.equal(await page.textContent('#devBle'), 'Unreadable');
  assert.match(await page.getAttribute('#connectBtn', 'class'), /bg-green-500/);
  // The console text goes up with the identification.
  await waitForCall(page, 'send_log_to_server');
  assert.deepEqual((await calls(page, 'send_log_to_server'))[0].args, ['[INFO] Port /dev/ttyACM0 opened.']);

  await rearmConnect(page);
  await page.click('#connectBtn');
  await waitForCall(page, 'connect_port', 2);
  assert.match(await page.textContent('#devStatus'), /Identifying/);
  // A refused identification: the core logs why and re-arms the button; the page stops waiting.
  await rearmConnect(page);
  await page.waitForFunction(() => !/Identifying/.test(document.getElementById('devStatus').textContent));

  // A click while the session is still live is ignored by the core: the button comes back.
  await page.click('#connectBtn');
  await waitForCall(page, 'connect_port', 3);
  assert.equal(await page.isDisabled('#connectBtn'), true);
  await dispatch(page, 'log-line', '[INFO] Already connected on /dev/ttyACM0 \u2014 ignoring duplicate connect.');
  assert.equal(await page.isEnabled('#connectBtn'), true);
  assert.equal(await page.textContent('#connectBtn'), 'Connect');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a device name holding markup is shown as text', async () => {
  const { page, context } = await openPage(shared.browser);
  await dispatch(page, 'device-found', PORT, 'normal');
  await dispatch(page, 'device-info', { id: 'VKTN-<i>1</i>', name: '<b>Bold</b> & <img src=x onerror="window.__pwned=1">', version: '1.5.40' });
  await dispatch(page, 'log-line', '[INFO] ID: VKTN-1, Name: <b>Bold</b>, Firmware Version: 1.5.40');
  await page.waitForSelector('#console .line');
  assert.equal(await page.textContent('#devName'), '<b>Bold</b> & <img src=x onerror="window.__pwned=1">');
  assert.equal(await page.textContent('#devSn'), 'VKTN-<i>1</i>');
  assert.equal(await page.locator('#devName b, #devName img, #devSn i, #console b').count(), 0);
  assert.match(await page.textContent('#console'), /Name: <b>Bold<\/b>/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test('device-lost frees the port and clears the panel; up-to-date is reported once', async () => {
  const { page, context } = await openPage(shared.browser);
  await dispatch(page, 'firmware-mode', '', '1.5.41');
  await dispatch(page, 'device-found', PORT, 'normal');
  await dispatch(page, 'device-info', { id: 'VKTN-1234', name: 'VKTN1234', version: '1.5.41' });
  await dispatch(page, 'device-already-todate');
  await waitForCall(page, 'show_ok_dialog');
  assert.deepEqual((await calls(page, 'show_ok_dialog')).map((c) => c.args),
    [['\u2705 The device is already up-to-date!']]);
  assert.match(await page.textContent('#devStatus'), /up to date/);

  await dispatch(page, 'device-lost');
  await waitForCall(page, 'stop_connect');
  assert.equal(await page.textContent('#modeBadge'), 'No device');
  assert.equal(await page.textContent('#devSn'), '\u2014');
  assert.equal(await page.isDisabled('#connectBtn'), true);
  assert.equal(await page.isDisabled('#startBtn'), true);
  await context.close();
});

test('title bar buttons minimise and close the window', async () => {
  const { page, context } = await openPage(shared.browser);
  await page.click('#minBtn');
  await page.click('#closeBtn');
  await waitForCall(page, 'close_window');
  assert.equal((await calls(page, 'minimize_window')).length, 1);
  assert.equal((await calls(page, 'start_window_move')).length, 0, 'a button press is no move');
  await context.close();
});

test('a left press on the title bar, off its buttons, starts a window move', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  await page.click('.titlebar-title', { button: 'right' });
  await page.click('.titlebar-title', { button: 'middle' });
  await page.click('#minBtn');
  await page.click('.titlebar-buttons', { position: { x: 1, y: 1 } }); // the gap beside the buttons
  assert.equal((await calls(page, 'start_window_move')).length, 0);
  for (const target of ['.titlebar-title', '.titlebar-icon', '.titlebar-sub']) await page.click(target);
  const box = await page.locator('.titlebar').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2); // empty middle of the bar
  await page.mouse.down();
  await page.mouse.up();
  await waitForCall(page, 'start_window_move', 4);
  assert.ok((await calls(page, 'start_window_move')).every((c) => c.args.length === 0));
  // An older core without the command: the press changes nothing on the page.
  await setAnswer(page, 'start_window_move', { __reject: 'unknown command' });
  await page.click('.titlebar-title');
  await waitForCall(page, 'start_window_move', 5);
  assert.deepEqual(errors, []);
  await context.close();
});

test('while the module versions are read the status says so under "Connected"', async () => {
  const { page, context } = await openPage(shared.browser);
  await dispatch(page, 'firmware-mode', '', '1.5.41');
  await page.evaluate((port) => {
    window.__dispatch('device-found', port, 'normal');
    document.getElementById('connectBtn').click();
  }, PORT);
  assert.equal(await page.textContent('#devStatus'), 'Identifying the device...');
  await dispatch(page, 'device-info', { id: 'VKTN-1234', name: 'VKTN1234', version: '1.5.40' });
  assert.equal(await page.textContent('#connectBtn'), 'Connected');
  assert.equal(await page.textContent('#devStatus'), 'Reading the WiFi and Bluetooth versions...');
  await dispatch(page, 'device-info-wifi', '2.0.0');
  assert.equal(await page.textContent('#devStatus'), 'Reading the WiFi and Bluetooth versions...');
  await dispatch(page, 'device-info-ble', '2.0.4');
  await dispatch(page, 'device-ready');
  assert.equal(await page.textContent('#devStatus'), 'Update available: v1.5.40 \u2192 v1.5.41.');

  // Identification given up by the core (the button re-armed): no longer "reading".
  await dispatch(page, 'device-lost');
  await dispatch(page, 'device-found', PORT, 'normal');
  await page.click('#connectBtn');
  await dispatch(page, 'device-info', { id: 'VKTN-1234', name: 'VKTN1234', version: '1.5.40' });
  await rearmConnect(page);
  await page.waitForFunction(() =>
    document.getElementById('devStatus').textContent === 'Click Connect to identify the device.');
  await context.close();
});

test('long serial numbers, names and ports are cut with a tooltip and move no panel', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  const layout = () => page.evaluate(() =>
    [...document.querySelectorAll('.panel, #connectBtn, #startBtn, #steps, #console, #devStatus, #devPort')].map((e) => {
      const r = e.getBoundingClientRect();
      return [e.id || e.className, r.x, r.y, r.width, r.height].join(' ');
    }));
  await dispatch(page, 'firmware-mode', '', '1.5.41');
  await dispatch(page, 'device-found', PORT, 'normal');
  await dispatch(page, 'device-info', { id: 'VKTN-1234', name: 'VKTN1234', version: '1.5.40' });
  await dispatch(page, 'device-ready');
  const before = await layout();

  const sn = 'VKTN-' + '7'.repeat(300);
  const name = 'A very long device name '.repeat(12).trim();
  const port = '/dev/serial/by-id/usb-Orvane_VKT-N_' + 'F'.repeat(200) + '-if00';
  const version = '1.5.' + '4'.repeat(120);
  await dispatch(page, 'device-lost');
  await dispatch(page, 'device-found', port, 'normal');
  await dispatch(page, 'device-info', { id: sn, name, version });
  await dispatch(page, 'device-ready');
  assert.deepEqual(await layout(), before);
  for (const [id, full] of [['#devSn', sn], ['#devName', name], ['#devFw', 'v' + version], ['#devPort', 'Port: ' + port]]) {
    assert.equal(await page.getAttribute(id, 'title'), full, id);
    assert.equal(await page.textContent(id), full, id);
    const cut = await page.$eval(id, (e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === 'ellipsis');
    assert.ok(cut, id + ' is not cut with an ellipsis');
  }
  assert.match(await page.getAttribute('#devStatus', 'title'), /^Update available: v1\.5\.4{120} /);

  // The stuck-mode field and its hint leave the panels where they were too.
  await dispatch(page, 'device-found', port, 'stuck');
  await page.click('#startBtn');
  await page.waitForSelector('#snHint', { state: 'visible' });
  assert.deepEqual(await layout(), before);
  assert.deepEqual(errors, []);
  await context.close();
});

const OPTIONS_WITH_DEV = {
  ...FIRMWARE_OPTIONS,
  dev: [
    { name: 'beta-7', label: '2.0.0-beta.7', subtitle: 'New radio stack', tag: '(beta)' },
    { name: 'beta-8', label: '2.0.0-beta.8', subtitle: '', tag: '' },
  ],
};

test('firmware picker lists releases and test builds and selects them', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  await page.waitForSelector('#fwSelect option[value="r:1.5.40"]', { state: 'attached' });
  const labels = await page.$$eval('#fwSelect option', (o) => o.map((x) => x.textContent));
  assert.deepEqual(labels, ['1.5.41 (latest release)', '1.5.40']);
  assert.equal(await page.textContent('#fwSubtitle'), 'Bluetooth fixes');

  await page.selectOption('#fwSelect', 'r:1.5.40');
  await waitForCall(page, 'select_firmware_version');
  await page.waitForFunction(() => !document.getElementById('fwSelect').disabled);
  await page.selectOption('#fwSelect', 'r:');
  await waitForCall(page, 'select_firmware_version', 2);
  assert.deepEqual((await calls(page, 'select_firmware_version')).map((c) => c.args), [['1.5.40'], [null]]);

  await setAnswer(page, 'firmware_options', OPTIONS_WITH_DEV);
  await page.check('#fwDev');
  await page.waitForSelector('#fwSelect option[value="d:beta-7"]', { state: 'attached' });
  assert.deepEqual((await calls(page, 'firmware_options')).at(-1).args, [true]);
  assert.equal(await page.textContent('#fwSelect option[value="d:beta-7"]'), 'Dev 2.0.0-beta.7 (beta)');
  await page.selectOption('#fwSelect', 'd:beta-8');
  await waitForCall(page, 'select_firmware_beta');
  assert.deepEqual((await calls(page, 'select_firmware_beta'))[0].args, ['beta-8']);

  await page.waitForFunction(() => !document.getElementById('fwFolder').disabled);
  await page.click('#fwFolder');
  await waitForCall(page, 'select_firmware_debug_folder');
  assert.deepEqual(errors, []);
  await context.close();
});

test('firmware picker shows the current target and locks during an update', async () => {
  const cases = [
    [{ ...OPTIONS_WITH_DEV, current: { kind: 'dev', betaName: '2.0.0-beta.8' } }, 'd:beta-8', false],
    [{ ...FIRMWARE_OPTIONS, current: { kind: 'debug' } }, 'x:debug', false],
    [{ ...FIRMWARE_OPTIONS, current: { kind: 'release', version: '1.5.40' } }, 'r:1.5.40', false],
    [{ ...FIRMWARE_OPTIONS, updating: true }, 'r:', true],
  ];
  for (const [options, value, locked] of cases) {
    const { page, context } = await openPage(shared.browser, { answers: { firmware_options: options } });
    await page.waitForFunction((v) => document.getElementById('fwSelect').value === v, value, { timeout: 10000 });
    assert.equal(await page.isDisabled('#fwSelect'), locked, value);
    if (value.startsWith('d:')) assert.equal(await page.isChecked('#fwDev'), true);
    await context.close();
  }

  const { page, context } = await openPage(shared.browser, { answers: { firmware_ui_enabled: false } });
  await page.waitForSelector('#fwBox', { state: 'hidden' });
  await context.close();
});

test('the firmware panel shows a download while it runs and why it is locked', async () => {
  const { page, context, errors } = await openPage(shared.browser);
  await page.waitForSelector('#fwSelect option[value="r:1.5.40"]', { state: 'attached' });
  assert.equal(await page.isVisible('#fwProgress'), false);
  assert.equal(await page.isVisible('#fwLock'), false);

  // Each download begins and ends with the core's own lines, success or failure.
  await page.selectOption('#fwSelect', 'r:1.5.40');
  assert.equal(await page.textContent('#fwProgress'), 'Getting firmware 1.5.40\u2026');
  const steps = [
    ['[INFO] Firmware target = 1.5.40', 'Getting firmware 1.5.40\u2026'],
    ['[INFO] \u2705 Ready to flash v1.5.40', null],
    ["[INFO] Downloading test build 'Beta (7)'..", 'Downloading test build Beta (7)\u2026'],
    ["[WARN] Test build 'b7': x.bin \u2014 404", 'Downloading test build Beta (7)\u2026'],
    ["\u274c Test build 'Beta (7)' unavailable \u2014 keeping current firmware", null],
    ['[INFO] Downloading firmware 2.0.0..', 'Downloading firmware 2.0.0\u2026'],
    ['[INFO] Firmware 2.0.0 ready', null],
  ];
  for (const [line, shown] of steps) {
    await dispatch(page, 'log-line', line);
    assert.equal(await page.isVisible('#fwProgress'), shown !== null, line);
    if (shown) assert.equal(await page.textContent('#fwProgress'), shown, line);
  }
  await context.close();

  // Locked by a running update: disabled, and the reason is on screen.
  const locked = await openPage(shared.browser, { answers: { firmware_options: { ...FIRMWARE_OPTIONS, updating: true } } });
  await locked.page.waitForSelector('#fwLock', { state: 'visible' });
  assert.match(await locked.page.textContent('#fwLock'), /Locked: an update is running/);
  assert.equal(await locked.page.isDisabled('#fwFolder'), true);
  assert.equal(await locked.page.isDisabled('#fwDev'), true);
  await locked.context.close();
  assert.deepEqual(errors, []);
});

test('the firmware-mode label is shown beside the picker', async () => {
  const { page, context } = await openPage(shared.browser);
  await dispatch(page, 'firmware-mode', 'Dev 2.0.0-beta.7', '2.0.0');
  assert.equal(await page.textContent('#fwMode'), 'Dev 2.0.0-beta.7');
  await dispatch(page, 'firmware-mode', '', '1.5.41');
  assert.equal(await page.isVisible('#fwMode'), false);
  await context.close();
});

test('over the Qt web channel: invoke with JSON arguments, answers through resolved', async () => {
  const context = await shared.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  // A stand-in of qwebchannel.js with the one bridge object the window exposes.
  await page.addInitScript(() => {
    window.__invoked = [];
    const listeners = [];
    const bridge = {
      invoke(callId, method, argsJson) {
        window.__invoked.push([callId, method, argsJson]);
        const answer = method === 'firmware_notice'
          ? { ok: false, error: 'no catalog' }
          : { ok: true, value: method === 'firmware_options' ? null : true };
        setTimeout(() => listeners.forEach((fn) => fn(callId, JSON.stringify(answer))), 0);
      },
      resolved: { connect: (fn) => listeners.push(fn) },
    };
    window.qt = { webChannelTransport: {} };
    window.QWebChannel = function (transport, ready) {
      setTimeout(() => ready({ objects: { bridge } }), 0);
    };
  });
  await page.goto(PAGE_URL);
  await page.waitForFunction(() => window.__invoked.some(([, m]) => m === 'firmware_options'));
  const first = await page.evaluate(() => window.__invoked[0]);
  assert.deepEqual(first.slice(1), ['bridge_ready', '[]']);
  assert.equal(typeof first[0], 'number');

  const outcome = await page.evaluate(async () => {
    const ok = await window.api.call('connect_port', '/dev/ttyACM0');
    const failed = await window.api.call('firmware_notice').then(() => 'resolved', (e) => e.message);
    const sent = window.__invoked.find(([, m]) => m === 'connect_port');
    return { ok, failed, args: sent[2] };
  });
  assert.deepEqual(outcome, { ok: true, failed: 'no catalog', args: '["/dev/ttyACM0"]' });
  const ids = await page.evaluate(() => window.__invoked.map(([id]) => id));
  assert.equal(new Set(ids).size, ids.length, 'every call has its own id');
  assert.equal((await page.evaluate(() => window.__invoked.filter(([, m]) => m === 'bridge_ready').length)), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

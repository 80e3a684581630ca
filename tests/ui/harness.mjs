// Shared helpers for the page tests: Chromium with a stand-in bridge that records every call.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_URL = pathToFileURL(path.resolve(here, '../../ui/index.html')).href;

const CHROMIUM = process.env.ORVANE_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const FIRMWARE_OPTIONS = {
  releases: [
    { version: null, label: '1.5.41 (latest release)', isLatest: true, subtitle: 'Bluetooth fixes' },
    { version: '1.5.40', label: '1.5.40', isLatest: false, subtitle: '' },
  ],
  dev: [],
  current: { kind: 'release', version: null },
  updating: false,
};

const DEFAULT_ANSWERS = {
  bridge_ready: true,
  dialog_result: true,
  firmware_ui_enabled: true,
  firmware_options: FIRMWARE_OPTIONS,
  select_firmware_version: true,
  select_firmware_beta: true,
  select_firmware_debug_folder: true,
  firmware_notice: '',
  show_confirm_dialog: true,
  show_notice_dialog: true,
  show_ok_dialog: true,
};

/** One browser per test file; a fresh profile comes with each launch. */
export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

/** One browser for the tests of a file: launched before them, closed after them. */
export function useBrowser() {
  const shared = { browser: null };
  before(async () => {
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
  });
  return shared;
}

/**
 * Opens the page in a new context. `answers` overrides what the stand-in bridge returns per
 * method (a value, or {__reject: "text"} for a failed command). With `stub: false` the page is
 * loaded with no bridge at all, as a plain browser would.
 */
export async function openPage(browser, { answers = {}, stub = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 730, height: 685 } });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (stub) {
    await page.addInitScript((answers) => {
      window.__calls = [];
      window.__answers = answers;
      window.__bridgeStub = (method, args) => {
        window.__calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
        const has = Object.prototype.hasOwnProperty.call(window.__answers, method);
        const a = has ? window.__answers[method] : null;
        if (a && typeof a === 'object' && '__reject' in a) return Promise.reject(new Error(a.__reject));
        return a;
      };
    }, { ...DEFAULT_ANSWERS, ...answers });
  }
  await page.goto(PAGE_URL);
  if (stub) await page.waitForFunction(() => window.__calls.some((c) => c.method === 'bridge_ready'));
  return { page, context, errors };
}

/** Calls of the stand-in bridge, optionally of one method only. */
export async function calls(page, method) {
  const all = await page.evaluate(() => window.__calls);
  return method ? all.filter((c) => c.method === method) : all;
}

export async function waitForCall(page, method, count = 1) {
  await page.waitForFunction(
    ([m, n]) => window.__calls.filter((c) => c.method === m).length >= n,
    [method, count],
    { timeout: 10000 },
  );
}

export async function dispatch(page, event, ...args) {
  await page.evaluate(([e, a]) => window.__dispatch(e, ...a), [event, args]);
}

/** Sets what the stand-in bridge answers from now on. */
export async function setAnswer(page, method, value) {
  await page.evaluate(([m, v]) => {
    window.__answers[m] = v;
  }, [method, value]);
}

/**
 * Reads a replay fixture: one console line per line, or "@event arg..." for an event
 * ("@step-done STEP-1", "@update-done"), or "@checkpoint name". Returns the parts between
 * checkpoints as {name, actions}.
 */
export function readReplay(file) {
  const text = fs.readFileSync(path.resolve(here, 'fixtures', file), 'utf8');
  const parts = [];
  let actions = [];
  for (const raw of text.split('\n')) {
    if (!raw.trim() || raw.startsWith('#')) continue;
    if (raw.startsWith('@checkpoint ')) {
      parts.push({ name: raw.slice(12).trim(), actions });
      actions = [];
    } else if (raw.startsWith('@step-done ')) {
      actions.push(['step-done', { name: raw.slice(11).trim() }]);
    } else if (raw.startsWith('@')) {
      actions.push([raw.slice(1).trim()]);
    } else {
      actions.push(['log-line', raw]);
    }
  }
  if (actions.length) parts.push({ name: 'end-of-file', actions });
  return parts;
}

export async function replay(page, actions) {
  await page.evaluate((list) => {
    for (const [event, ...args] of list) window.__dispatch(event, ...args);
  }, actions);
}

/** What a user sees of the five steps: status class and percentage. */
export async function stepView(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#steps li')].map((li) => ({
      status: li.className.replace('step st-', ''),
      pct: Number(li.getAttribute('data-pct')),
      text: li.querySelector('.step-pct').textContent,
    })),
  );
}

export async function visible(page, selector) {
  return page.isVisible(selector);
}

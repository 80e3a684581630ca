// A normal (not simulated) start against the local update server over HTTPS: the boot fetches
// the latest release, the picker offers it and an older one, a chosen older version and a test
// build are downloaded, and an application update answer opens the browser. The second
// scenario starts with the firmware download switched off, then with no network at all.
//   node --experimental-websocket boot_e2e.mjs <orvane-updater> <orvane-update-server> <scenario>
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App, freePort, withTimeout } from './app.mjs';
import { check, checkEqual } from './sim.mjs';

const [exe, serverExe, scenario] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-e2e-boot-'));
const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');

const SET = (v) => [`VKT-N_firmware_${v}.bin`, 'NINA_W102-2.0.0.rc.bin', 'dataflashfirm.json',
  'dataflashsoft.json', 'passthroughESP32-115200.bin'];

function put(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

/** A test CA and a server certificate for 127.0.0.1, with the openssl command. */
function makeCertificates(dir) {
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  const p = (n) => path.join(dir, n);
  put(p('ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  ssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2', '-subj', '/CN=Orvane e2e CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  ssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', p('server.key'), '-out', p('server.csr'), '-subj', '/CN=127.0.0.1');
  ssl('x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-out', p('server.pem'), '-days', '2', '-extfile', p('ext.cnf'));
  return { ca: p('ca.pem'), cert: p('server.pem'), key: p('server.key') };
}

/** A file of a set: SAMD images start with an initial stack pointer in SRAM, as real ones do. */
function content(name) {
  if (!/^(VKT-N_firmware|passthroughESP32)/.test(name)) return `${name}\n`;
  const image = Buffer.alloc(1024, 0xff);
  image.writeUInt32LE(0x20008000, 0);
  return image;
}

/** The served tree: two releases, one test build, the application update answer. */
function makeServerRoot(root) {
  for (const v of ['2.0.0', '1.5.41']) for (const f of SET(v)) put(path.join(root, 'release', v, f), content(f));
  put(path.join(root, 'release', 'index.json'), JSON.stringify({
    latest: '2.0.0',
    versions: [{ version: '2.0.0', files: SET('2.0.0') }, { version: '1.5.41', files: SET('1.5.41') }],
  }));
  put(path.join(root, 'beta', 'b1', 'VKT-N_firmware_2.1.0.bin'), content('VKT-N_firmware_2.1.0.bin'));
  put(path.join(root, 'beta', 'index.json'), JSON.stringify({
    tag: '(beta)', builds: [{ name: 'b1', label: 'Beta One', files: ['VKT-N_firmware_2.1.0.bin'] }],
  }));
  put(path.join(root, 'update-2804001', 'check-app-update.php'),
    '{"updateAvailable": true, "latestVersion": "9.9.9", "downloadUrl": "{{origin}}/get-app"}');
}

async function startServer(root, certs, record) {
  const proc = spawn(serverExe, ['--root', root, '--cert', certs.cert, '--key', certs.key, '--record', record],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const origin = await withTimeout(new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /^listening on (\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', () => reject(new Error(`update server ended: ${out}`)));
  }), 10000, 'update server start');
  return { proc, origin };
}

/**
 * A copy of the application whose development tree is a scratch folder: the page and the tools
 * are the real ones, the firmware folder is empty and private to this run.
 */
function privateApp() {
  const root = path.join(tmp, 'tree');
  fs.mkdirSync(path.join(root, 'firmwares'), { recursive: true });
  for (const d of ['ui', 'bin']) fs.symlinkSync(path.join(repo, d), path.join(root, d));
  const bin = path.join(tmp, 'app');
  fs.mkdirSync(bin);
  fs.copyFileSync(exe, path.join(bin, 'orvane-updater'));
  fs.chmodSync(path.join(bin, 'orvane-updater'), 0o755);
  fs.writeFileSync(path.join(bin, 'orvane-dev-root'), `${root}\n`);
  return { exe: path.join(bin, 'orvane-updater'), firmwares: path.join(root, 'firmwares') };
}

/** A stand-in browser (xdg-open) first on PATH that appends each address it gets to a file. */
function standInBrowser() {
  const dir = path.join(tmp, 'browser');
  const log = path.join(dir, 'opened.txt');
  put(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`);
  fs.chmodSync(path.join(dir, 'xdg-open'), 0o755);
  return { dir, log };
}

function serverEnv(origin, certs) {
  return {
    ORVANE_SERVICE_URL: `${origin}/update-2804001/`,
    ORVANE_RELEASE_URL: `${origin}/release`,
    ORVANE_BETA_URL: `${origin}/beta`,
    ORVANE_CATALOG_URL: '',
    ORVANE_CONNECTIVITY_URL: `${origin}/`,
    ORVANE_PUBLIC_IP_URL: `${origin}/myip`,
    ORVANE_CA_FILE: certs.ca,
    ORVANE_AUTODIALOG: 'ok',
  };
}

function records(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

async function waitFor(what, test, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = test();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const options = (dev) => `window.api.call('firmware_options', ${dev})`;

const scenarios = {
  async online(ctx) {
    const browser = standInBrowser();
    const app = await App.start(ctx.app.exe, [], {
      ...serverEnv(ctx.origin, ctx.certs), PATH: `${browser.dir}:${process.env.PATH}`,
    });
    ctx.running = app;
    await app.waitForLine('[UI] [INFO] Firmware 2.0.0 ready (5 file(s))', 30000);
    await app.connect();
    check(fs.existsSync(path.join(ctx.app.firmwares, '2.0.0', 'VKT-N_firmware_2.0.0.bin')),
      'the latest release folder is missing');
    const o = await app.evaluate(options(false));
    checkEqual(o.releases.map((r) => [r.version, r.label]),
      [[null, '2.0.0 (latest release)'], ['1.5.41', '1.5.41']], 'releases');

    // The application update answer: auto-answered, and the browser asked for the address.
    await app.waitForLine('[UI] [TEST] Update Available dialog (True): A new version (9.9.9)');
    const opened = await waitFor('the stand-in browser', () =>
      fs.existsSync(browser.log) && fs.readFileSync(browser.log, 'utf8'));
    checkEqual(opened.trim(), `${ctx.origin}/get-app`, 'address opened');

    // An older version chosen in the page is fetched, with its progress in the firmware panel.
    await app.waitForValue("!!document.querySelector('#fwSelect option[value=\"r:1.5.41\"]')", true);
    await app.evaluate("(() => { const s = document.getElementById('fwSelect'); s.value = 'r:1.5.41'; s.dispatchEvent(new Event('change')); return true; })()");
    await app.waitForLine('[UI] [INFO] ✅ Ready to flash v1.5.41');
    check(fs.existsSync(path.join(ctx.app.firmwares, '1.5.41', 'VKT-N_firmware_1.5.41.bin')),
      'the chosen version was not downloaded');
    await app.waitForValue("document.getElementById('fwProgress').hidden", true);

    // Test builds: listed behind the switch, chosen, downloaded, and the mode follows.
    await app.evaluate("(() => { const d = document.getElementById('fwDev'); d.click(); return true; })()");
    await app.waitForValue("document.querySelector('#fwSelect option[value=\"d:b1\"]')?.textContent ?? ''",
      'Dev Beta One (beta)');
    await app.evaluate("(() => { const s = document.getElementById('fwSelect'); s.value = 'd:b1'; s.dispatchEvent(new Event('change')); return true; })()");
    await app.waitForLine('[UI] [INFO] ✅ Ready to flash Dev Beta One');
    await app.waitForValue("document.getElementById('fwMode').textContent", 'Dev Beta One');
    checkEqual((await app.evaluate(options(true))).current, { kind: 'dev', betaName: 'Beta One' }, 'current');
    check(fs.existsSync(path.join(ctx.app.firmwares, '_beta', 'b1', 'VKT-N_firmware_2.1.0.bin')),
      'the test build was not downloaded');
    app.fire('close_window');
    checkEqual((await withTimeout(app.exited, 10000, 'exit')).code, 0, 'exit status');
  },

  async 'skip-offline'(ctx) {
    // Firmware download switched off: the boot reaches its end, no firmware file is asked for.
    let app = await App.start(ctx.app.exe, [], { ...serverEnv(ctx.origin, ctx.certs), ORVANE_SKIP_DOWNLOAD: '1' });
    ctx.running = app;
    await app.waitForLine('[UI] [INFO] Firmware download skipped (ORVANE_SKIP_DOWNLOAD=1)');
    await app.connect();
    app.fire('close_window');
    await withTimeout(app.exited, 10000, 'exit');
    const files = records(ctx.record).filter((r) => /\/(release|beta)\/.+\/./.test(r.path));
    checkEqual(files.map((r) => r.path), [], 'firmware requests');

    // No network: the error is shown in the page, and once answered the application ends.
    const closed = await freePort();
    app = await App.start(ctx.app.exe, [], {
      ...serverEnv(ctx.origin, ctx.certs), ORVANE_CONNECTIVITY_URL: `http://127.0.0.1:${closed}/`,
    });
    ctx.running = app;
    await app.connect();
    await app.waitForValue(
      "(() => { const t = document.querySelector('.modal-title'); return t ? t.textContent : ''; })()",
      'No Internet Connection', 20000);
    // The answer closes the window: the page may be gone before the evaluation returns.
    app.send('Runtime.evaluate', { expression: "document.querySelector('.modal-btn').click()" }).catch(() => {});
    const end = await withTimeout(app.exited, 15000, 'exit after the offline error');
    checkEqual(end.code, 0, 'exit status');
    check(app.lines.some((l) => l.startsWith('Check Internet Error: ')), 'no connectivity error line');
  },
};

const ctx = { running: null };
let server;
try {
  const run = scenarios[scenario];
  if (!run) throw new Error(`unknown scenario ${scenario}; known: ${Object.keys(scenarios).join(', ')}`);
  const root = path.join(tmp, 'served');
  makeServerRoot(root);
  ctx.certs = makeCertificates(tmp);
  ctx.record = path.join(tmp, 'requests.jsonl');
  server = await startServer(root, ctx.certs, ctx.record);
  ctx.origin = server.origin;
  ctx.app = privateApp();
  await run(ctx);
} catch (err) {
  console.error(`FAIL ${scenario}: ${err.message}`);
  if (ctx.running) {
    console.error('--- application console ---');
    console.error(ctx.running.lines.join('\n'));
    ctx.running.kill();
  }
  process.exitCode = 1;
} finally {
  if (server) server.proc.kill('SIGKILL');
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(process.exitCode ?? 0);

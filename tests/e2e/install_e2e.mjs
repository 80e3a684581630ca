// The installed application as a user starts it: no development marker beside it, so it reads
// its page from the install and keeps its logs and firmware in the user's data folder. In
// simulation mode, with the development firmware set copied where a packaged run looks for it,
// it loads the page, runs an automatic update to its end, and writes app.log and the session log.
// A packaged run sends its standard output to app.log, so the lines are read from the logs.
//   node --experimental-websocket install_e2e.mjs <installed orvane-updater> <firmware folder>
import fs from 'node:fs';
import path from 'node:path';
import { SimApp, check, reportFailure } from './sim.mjs';

const [exe, firmwares] = process.argv.slice(2);
const COMPLETED = '✅ Update sequence completed! ✅';
const data = path.join(process.env.HOME, 'Orvane Updater');

let app;
try {
  fs.mkdirSync(path.join(data, 'firmwares'), { recursive: true });
  for (const f of fs.readdirSync(firmwares))
    if (/\.(bin|json)$/.test(f)) fs.copyFileSync(path.join(firmwares, f), path.join(data, 'firmwares', f));

  app = await SimApp.start(exe, { ORVANE_AUTOSTART: '1', ORVANE_AUTODIALOG: 'ok' });
  const page = await app.page();
  check(page.start !== '', 'the page did not draw its Start Update button');
  const logs = path.join(data, 'logs');
  const read = (f) => { try { return fs.readFileSync(path.join(logs, f), 'utf8'); } catch { return ''; } };
  const deadline = Date.now() + 60000;
  while (!read('updater.log').includes(COMPLETED)) {
    if (Date.now() > deadline) throw new Error(`the session log never showed "${COMPLETED}"`);
    await new Promise((r) => setTimeout(r, 200));
  }
  await app.close();
  check(read('app.log').includes(COMPLETED), 'app.log lacks the echoed lines of the update');
} catch (err) {
  reportFailure('install', err, app);
  for (const f of ['updater.log', 'app.log']) {
    try {
      console.error(`--- ${f} ---\n${fs.readFileSync(path.join(data, 'logs', f), 'utf8')}`);
    } catch {}
  }
}
process.exit(process.exitCode ?? 0);

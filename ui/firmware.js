/*
 * Firmware picker: the release the next update writes, the test builds when asked for, and a
 * firmware folder on disk. Locked while an update runs, since the update reads its firmware
 * set once when it starts. It also knows the target version the action button compares with.
 */
(function () {
  'use strict';

  const VERSION_AT_START = /^(\d+(?:\.\d+)+)/;

  function FirmwarePicker(els, hooks) {
    this.els = els; // {box, select, dev, folder, subtitle, mode, lock, progress}
    this.hooks = hooks; // {onChange(), note(text)}
    this.options = null;
    this.showDev = false;
    this.locked = false; // the page's own lock (an update runs)
    this.busy = false; // a selection is on its way to the core
    this.pendingValue = null;
    this.label = ''; // label of the last firmware-mode event
    this.eventTarget = undefined; // version sent with firmware-mode, when one was sent
    this.seq = 0;
    this.download = null; // {text, end: RegExp}: a firmware download the core is running

    els.select.addEventListener('change', () => this.choose(els.select.value));
    els.dev.addEventListener('change', () => {
      this.showDev = els.dev.checked;
      this.refresh();
    });
    els.folder.addEventListener('click', () => {
      this.call('select_firmware_debug_folder');
    });
  }

  FirmwarePicker.prototype.call = function (method, ...args) {
    return window.api.call(method, ...args).catch((err) => {
      this.hooks.note(method + ' failed: ' + (err && err.message));
      return null;
    });
  };

  FirmwarePicker.prototype.enable = function (enabled) {
    this.els.box.hidden = !enabled;
  };

  /** Target version to compare with the device's, or null when it cannot be told. */
  FirmwarePicker.prototype.targetVersion = function () {
    if (this.eventTarget !== undefined) return this.eventTarget || null;
    const o = this.options;
    if (!o || !o.current || o.current.kind !== 'release') return null;
    if (o.current.version) return String(o.current.version);
    const first = Array.isArray(o.releases) && o.releases[0];
    const m = first && VERSION_AT_START.exec(String(first.label || ''));
    return m ? m[1] : null;
  };

  /** firmware-mode(label[, version]). */
  FirmwarePicker.prototype.onMode = function (args) {
    this.label = args.length ? String(args[0] == null ? '' : args[0]) : '';
    this.eventTarget = args.length >= 2 ? String(args[1] == null ? '' : args[1]) : undefined;
    this.els.mode.textContent = this.label;
    this.els.mode.hidden = !this.label;
    this.hooks.onChange();
    this.refresh();
  };

  FirmwarePicker.prototype.setLocked = function (locked) {
    this.locked = locked;
    this.render();
  };

  FirmwarePicker.prototype.refresh = function () {
    const seq = ++this.seq;
    return this.call('firmware_options', this.showDev).then((o) => {
      if (seq !== this.seq || !o) return;
      // A selected test build is only listed with the test builds: show them.
      if (o.current && o.current.kind === 'dev' && !this.showDev) {
        this.showDev = true;
        this.els.dev.checked = true;
        this.refresh();
        return;
      }
      this.options = o;
      this.busy = false;
      this.render();
      this.hooks.onChange();
    });
  };

  FirmwarePicker.prototype.currentValue = function () {
    const o = this.options;
    const cur = (o && o.current) || {};
    if (cur.kind === 'debug') return 'x:debug';
    if (cur.kind === 'dev') {
      const build = (o.dev || []).find((b) => b.label === cur.betaName);
      return build ? 'd:' + build.name : 'x:dev';
    }
    return 'r:' + (cur.version == null ? '' : cur.version);
  };

  FirmwarePicker.prototype.render = function () {
    const { select, subtitle, folder, dev } = this.els;
    const o = this.options;
    select.textContent = '';
    let subtitles = {};
    if (o) {
      const rel = document.createElement('optgroup');
      rel.label = 'Releases';
      for (const r of o.releases || []) {
        const value = 'r:' + (r.version == null ? '' : r.version);
        rel.appendChild(new Option(String(r.label || r.version || 'Latest release'), value));
        subtitles[value] = r.subtitle || '';
      }
      select.appendChild(rel);
      if (this.showDev) {
        const grp = document.createElement('optgroup');
        grp.label = 'Test builds';
        for (const b of o.dev || []) {
          const value = 'd:' + b.name;
          const text = 'Dev ' + String(b.label || b.name) + (b.tag ? ' ' + b.tag : '');
          grp.appendChild(new Option(text, value));
          subtitles[value] = b.subtitle || '';
        }
        if (!grp.children.length) {
          const none = new Option('No test builds available', 'x:none');
          none.disabled = true;
          grp.appendChild(none);
        }
        select.appendChild(grp);
      }
      const value = this.currentValue();
      if (value === 'x:debug' || value === 'x:dev') {
        const text = value === 'x:debug' ? 'Debug firmware (folder)' : 'Dev ' + String(o.current.betaName || '');
        const opt = new Option(text, value);
        select.insertBefore(opt, select.firstChild);
      }
      select.value = this.busy && this.pendingValue ? this.pendingValue : value;
      subtitle.textContent = subtitles[select.value] || '';
    } else {
      select.appendChild(new Option('Loading firmware list...', 'x:loading'));
      subtitle.textContent = '';
    }
    const locked = this.locked || this.busy || !o || !!(o && o.updating);
    select.disabled = locked;
    dev.disabled = locked;
    folder.disabled = locked;
    this.els.box.classList.toggle('locked', locked);
    const byUpdate = !!(this.locked || (o && o.updating));
    this.els.box.title = byUpdate ? 'The firmware target is locked while an update runs' : '';
    if (this.els.lock) this.els.lock.hidden = !byUpdate;
  };

  function escapeRe(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  /** Follows the core's log lines to show a firmware download while it runs. */
  FirmwarePicker.prototype.onLine = function (text) {
    let m;
    if (this.download && this.download.end.test(text)) {
      this.setDownload(null);
    } else if ((m = /^\[INFO\] Downloading test build '(.*)'\.\.$/.exec(text))) {
      const label = escapeRe(m[1]);
      this.setDownload('Downloading test build ' + m[1] + '\u2026',
        new RegExp('Ready to flash Dev ' + label + '$|Test build \'' + label + '\' unavailable'));
    } else if ((m = /^\[INFO\] Downloading firmware (\S+)\.\.$/.exec(text))) {
      const v = escapeRe(m[1]);
      this.setDownload('Downloading firmware ' + m[1] + '\u2026',
        new RegExp('^\\[INFO\\] Firmware ' + v + ' ready|Firmware ' + v + ' download failed|' +
          'Ready to flash v' + v + '$|v' + v + ' unavailable'));
    }
  };

  FirmwarePicker.prototype.setDownload = function (text, end) {
    this.download = text ? { text, end } : null;
    const p = this.els.progress;
    if (!p) return;
    p.textContent = text || '';
    p.hidden = !text;
  };

  FirmwarePicker.prototype.choose = function (value) {
    if (this.locked) return;
    let done;
    if (value.startsWith('r:')) done = this.call('select_firmware_version', value.slice(2) || null);
    else if (value.startsWith('d:')) done = this.call('select_firmware_beta', value.slice(2));
    else return;
    this.busy = true;
    this.pendingValue = value;
    // A chosen release that is not on disk yet is fetched by the core, which ends with "Ready
    // to flash" or "unavailable" either way.
    if (value.length > 2 && value.startsWith('r:')) {
      const v = value.slice(2);
      this.setDownload('Getting firmware ' + v + '\u2026',
        new RegExp('Ready to flash v' + escapeRe(v) + '$|v' + escapeRe(v) + ' unavailable'));
    }
    this.render();
    // firmware-mode follows from the core; refresh in any case so the picker never stays busy.
    done.then(() => this.refresh());
  };

  window.Orvane = window.Orvane || {};
  window.Orvane.FirmwarePicker = FirmwarePicker;
})();

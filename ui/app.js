/*
 * The page itself: device panel, Connect and Start, progress of the update, console, and the
 * dispatcher of the core's events (window.__dispatch). Every text that comes from the core is
 * inserted with textContent.
 */
(function () {
  'use strict';

  const UPTODATE_MSG = '\u2705 The device is already up-to-date!';
  const FACTORY_RESET_TEXT =
    'This will run a factory reset of the device: every firmware image is written again and ' +
    'the device name is reset from its serial number. Continue with the factory reset?';
  const SUCCESS_MSG = '\u2705 The update completed successfully.';
  const FAILURE_MSG = '\u274C The update failed. Check the console for details, then try again.';
  // Said when the core refused to start: the word "failed" gives the dialog its error look.
  const REFUSED_MSG = '\u274C Start failed \u2014 nothing was written to the device.';

  // Serial numbers typed in stuck and boot modes are written into the device.
  const SERIAL_FORM = /^VKTN-[0-9]{4}$/;
  const PLACEHOLDER_SERIALS = ['VKTN-0000', 'VKTN-0001'];

  const $ = (id) => document.getElementById(id);
  const els = {
    modeBadge: $('modeBadge'),
    sn: $('devSn'),
    name: $('devName'),
    fw: $('devFw'),
    wifi: $('devWifi'),
    ble: $('devBle'),
    status: $('devStatus'),
    port: $('devPort'),
    snBox: $('snBox'),
    snInput: $('extraInput'),
    snHint: $('snHint'),
    connect: $('connectBtn'),
    start: $('startBtn'),
    steps: $('steps'),
    overall: $('overallPct'),
    result: $('result'),
    live: $('liveLine'),
  };

  const state = {
    port: null,
    mode: null, // 'normal', 'stuck', 'boot' or null when no device
    info: { id: '', name: '', version: '' },
    wifi: '',
    ble: '',
    verdict: null, // 'ready', 'factoryreset', 'downgrade', 'todate'
    identifying: false,
    reading: false, // identified; the module versions and the verdict are still to come
    starting: false, // the Start click is asking its questions
    updating: false,
  };

  const logConsole = new window.Orvane.LogConsole($('console'));
  const tracker = new window.Orvane.UpdateTracker();
  const picker = new window.Orvane.FirmwarePicker(
    {
      box: $('fwBox'),
      select: $('fwSelect'),
      dev: $('fwDev'),
      folder: $('fwFolder'),
      subtitle: $('fwSubtitle'),
      mode: $('fwMode'),
      lock: $('fwLock'),
      progress: $('fwProgress'),
    },
    { onChange: () => render(), note: (text) => note(text) },
  );

  /** A failure on the page's side, shown in its console (and so in an uploaded log). */
  function note(text) {
    logConsole.append('[WARN] ' + text);
  }

  function call(method, ...args) {
    return window.api.call(method, ...args);
  }

  function quietCall(method, ...args) {
    return call(method, ...args).catch((err) => {
      console.warn(method + ' failed:', err && err.message);
      return null;
    });
  }

  // ---- versions and the action button -------------------------------------------------------

  function parseVersion(v) {
    if (typeof v !== 'string' || !/^\d+(\.\d+)*$/.test(v.trim())) return null;
    return v.trim().split('.').map(Number);
  }

  /** >0 when a is newer, 0 when equal, <0 when older, null when either is unreadable. */
  function compareVersions(a, b) {
    const x = parseVersion(a);
    const y = parseVersion(b);
    if (!x || !y) return null;
    for (let i = 0; i < Math.max(x.length, y.length); i++) {
      const d = (x[i] || 0) - (y[i] || 0);
      if (d) return d;
    }
    return 0;
  }

  function recoveryMode() {
    return state.mode === 'stuck' || state.mode === 'boot';
  }

  /** Update, Downgrade, Factory Reset or Start Update: what Start will do. */
  function actionName() {
    if (recoveryMode()) return 'Start Update'; // as the detection line says; no confirmation
    const c = compareVersions(picker.targetVersion(), state.info.version);
    if (c !== null && c > 0) return 'Update';
    if (state.verdict === 'factoryreset') return 'Factory Reset';
    if (c === null) return 'Update';
    return c < 0 ? 'Downgrade' : 'Factory Reset';
  }

  function canStart() {
    return !!state.port && !state.starting && !state.updating && (recoveryMode() || state.verdict !== null);
  }

  // ---- Connect button (the core re-arms it with its own script) ------------------------------

  const CONNECT_CLASSES = ['bg-blue-500', 'bg-gray-500', 'bg-green-500', 'hover:bg-green-700'];

  let connectKind = 'off';

  function setConnect(kind) {
    connectKind = kind;
    const b = els.connect;
    b.classList.remove(...CONNECT_CLASSES);
    if (kind === 'armed') {
      b.disabled = false;
      b.textContent = 'Connect';
      b.classList.add('bg-blue-500');
    } else if (kind === 'connecting') {
      b.disabled = true;
      b.textContent = 'Connecting...';
      b.classList.add('bg-gray-500');
    } else if (kind === 'connected') {
      b.disabled = false;
      b.textContent = 'Connected';
      b.classList.add('bg-green-500', 'hover:bg-green-700');
    } else {
      b.disabled = true;
      b.textContent = 'Connect';
      b.classList.add('bg-gray-500');
    }
  }

  let beforeClick = { kind: 'armed', identifying: false, reading: false }; // what a duplicate click restores
  const DUPLICATE_CONNECT = /^\[INFO\] Already connected on .* ignoring duplicate connect\.$/;

  function onConnect() {
    if (!state.port || state.updating || state.starting) return;
    beforeClick = { kind: connectKind, identifying: state.identifying, reading: state.reading };
    state.identifying = true;
    state.reading = false;
    setConnect('connecting');
    render();
    call('connect_port', state.port).catch((err) => {
      note('connect_port failed: ' + (err && err.message));
      state.identifying = false;
      setConnect('armed');
      render();
    });
  }

  // ---- Start ----------------------------------------------------------------------------------

  /** The S/N field's text in its written form: "1234" and "vktn-1234" become "VKTN-1234". */
  function normaliseSerial(raw) {
    const text = String(raw == null ? '' : raw).trim();
    if (/^[0-9]{4}$/.test(text)) return 'VKTN-' + text;
    if (/^vktn-/i.test(text)) return 'VKTN-' + text.slice(5);
    return text;
  }

  /** Why a normalised serial number cannot be written, or '' when it can. */
  function serialProblem(sn) {
    if (!sn) return 'Enter the serial number from the device label.';
    if (!SERIAL_FORM.test(sn)) return 'Use VKTN- and four digits, as on the label.';
    if (PLACEHOLDER_SERIALS.includes(sn)) return sn + ' is a factory placeholder, not the label\u2019s.';
    return '';
  }

  function showSerialHint(text) {
    els.snHint.textContent = text;
    els.snHint.hidden = !text;
    els.snInput.setAttribute('aria-invalid', text ? 'true' : 'false');
  }

  async function onStart() {
    if (!canStart()) return;
    const port = state.port;
    const mode = state.mode || 'normal';
    let sn = '';
    if (recoveryMode()) {
      sn = normaliseSerial(els.snInput.value);
      const problem = serialProblem(sn);
      if (problem) {
        showSerialHint(problem);
        els.snInput.focus();
        return;
      }
      els.snInput.value = sn;
    }
    showSerialHint('');
    // Only an identified device is factory reset; stuck and boot modes start as an update.
    const factoryReset = !recoveryMode() && actionName() === 'Factory Reset';
    state.starting = true;
    render();
    try {
      if (factoryReset && !(await call('show_confirm_dialog', FACTORY_RESET_TEXT))) return;
      const notice = await call('firmware_notice');
      if (notice && String(notice).trim() && !(await call('show_notice_dialog', String(notice)))) return;
      if (state.port !== port) {
        note('The device went away before the update started.');
        return;
      }
      try {
        await call('stop_connect');
      } catch (err) {
        note('stop_connect failed: ' + (err && err.message));
      }
      tracker.begin();
      state.updating = true;
      state.starting = false;
      picker.setLocked(true);
      setConnect('off');
      render();
      // Returns once the update is launched (or refused); update-done reports the end.
      call('start_update', port, mode, sn, factoryReset).catch((err) => {
        note('start_update failed: ' + (err && err.message));
        endUpdate();
      });
    } catch (err) {
      note('Could not start the update: ' + (err && err.message));
    } finally {
      state.starting = false;
      render();
    }
  }

  function endUpdate() {
    if (!state.updating) return;
    state.updating = false;
    tracker.finish();
    picker.setLocked(false);
    picker.refresh();
    render();
  }

  // ---- drawing --------------------------------------------------------------------------------

  const MODE_TEXT = { normal: 'Application', stuck: 'Stuck', boot: 'Bootloader' };

  function statusText() {
    const target = picker.targetVersion();
    const dev = state.info.version;
    if (state.updating) return 'Updating \u2014 keep the device plugged in.';
    if (!state.mode) return 'Plug in your VKT-N with its USB cable.';
    if (state.mode === 'boot') return 'The device is in its bootloader. Enter its serial number to recover it.';
    if (state.mode === 'stuck') return 'The device did not identify itself. Enter its serial number to recover it.';
    switch (state.verdict) {
      case 'ready':
        return target && dev ? 'Update available: v' + dev + ' \u2192 v' + target + '.' : 'An update is available.';
      case 'factoryreset':
        return 'The Bluetooth module does not report its version: a factory reset is required.';
      case 'downgrade':
        return 'The selected firmware' + (target ? ' (v' + target + ')' : '') + ' is older than the device\u2019s.';
      case 'todate':
        return 'The device is up to date.';
      default:
        if (state.identifying) return 'Identifying the device...';
        if (state.reading) return 'Reading the WiFi and Bluetooth versions...';
        return 'Click Connect to identify the device.';
    }
  }

  /** Sets a text that may be cut with an ellipsis; the tooltip holds it whole. */
  function setText(el, text) {
    el.textContent = text;
    el.title = text;
  }

  function show(el, value, fallback) {
    el.textContent = value ? String(value) : fallback || '\u2014';
    el.title = value ? String(value) : '';
  }

  let stepRows = null;

  function buildSteps() {
    stepRows = tracker.steps.map((s, i) => {
      const li = document.createElement('li');
      li.className = 'step';
      const num = document.createElement('span');
      num.className = 'step-num';
      num.textContent = String(i + 1);
      const title = document.createElement('span');
      title.className = 'step-title';
      title.textContent = s.title;
      const bar = document.createElement('div');
      bar.className = 'bar';
      const fill = document.createElement('div');
      fill.className = 'bar-fill';
      bar.appendChild(fill);
      const pct = document.createElement('span');
      pct.className = 'step-pct';
      li.append(num, title, bar, pct);
      els.steps.appendChild(li);
      return { li, fill, pct };
    });
  }

  function renderProgress() {
    tracker.steps.forEach((s, i) => {
      const row = stepRows[i];
      row.li.className = 'step st-' + s.status;
      row.fill.style.width = s.pct + '%';
      row.pct.textContent =
        s.status === 'done' ? '\u2713' : s.status === 'pending' ? '' : s.note || Math.round(s.pct) + '%';
      row.li.setAttribute('data-pct', String(Math.round(s.pct)));
    });
    const busy = tracker.active || state.updating;
    els.overall.textContent = busy || (tracker.result && tracker.result !== 'refused') ? tracker.overall() + '%' : '';
    let kind = 'idle';
    let text = 'Ready';
    if (tracker.result === 'success') {
      kind = 'success';
      text = '\u2713 Update completed';
    } else if (tracker.result === 'refused') {
      kind = 'failure';
      text = '\u2715 Not started';
    } else if (tracker.result === 'failure') {
      kind = 'failure';
      text = busy ? '\u2715 Error \u2014 see the console' : '\u2715 Update failed';
    } else if (busy) {
      kind = 'running';
      text = 'Updating\u2026 do not unplug';
    }
    els.result.className = 'result result-' + kind;
    els.result.textContent = text;
    setText(els.live, busy || tracker.result ? tracker.live || 'Waiting...' : 'Waiting...');
  }

  function render() {
    els.modeBadge.textContent = state.mode ? MODE_TEXT[state.mode] || state.mode : 'No device';
    els.modeBadge.className = 'badge mode-' + (state.mode || 'none');
    show(els.sn, state.info.id);
    show(els.name, state.info.name);
    show(els.fw, state.info.version && 'v' + state.info.version);
    show(els.wifi, state.wifi && 'v' + state.wifi);
    show(els.ble, state.ble === '?' ? 'Unreadable' : state.ble && 'v' + state.ble);
    setText(els.status, statusText());
    setText(els.port, state.port ? 'Port: ' + state.port : '');
    els.snBox.hidden = !recoveryMode();
    els.start.textContent = state.updating ? 'Updating...' : actionName();
    els.start.disabled = !canStart();
    const action = actionName();
    els.start.classList.toggle('btn-danger', action === 'Downgrade' || action === 'Factory Reset');
    renderProgress();
  }

  // ---- events from the core -------------------------------------------------------------------

  function clearDevice() {
    state.port = null;
    state.mode = null;
    state.info = { id: '', name: '', version: '' };
    state.wifi = '';
    state.ble = '';
    state.verdict = null;
    state.identifying = false;
    state.reading = false;
  }

  const handlers = {
    'device-found'(port, mode) {
      state.port = port == null ? null : String(port);
      state.mode = mode === 'stuck' || mode === 'boot' ? mode : 'normal';
      if (state.mode !== 'normal') {
        state.identifying = false;
        state.reading = false;
      }
      if (!state.updating) {
        // Synchronous: the core clicks Connect right after a "normal" announcement.
        setConnect(state.mode === 'boot' ? 'off' : 'armed');
      }
      render();
    },
    'device-lost'() {
      quietCall('stop_connect');
      clearDevice();
      setConnect('off');
      showSerialHint('');
      render();
    },
    'device-info'(info) {
      const o = info && typeof info === 'object' ? info : {};
      state.info = {
        id: o.id == null ? '' : String(o.id),
        name: o.name == null ? '' : String(o.name),
        version: o.version == null ? '' : String(o.version),
      };
      state.wifi = '';
      state.ble = '';
      state.verdict = null;
      state.identifying = false;
      state.reading = true;
      if (!state.updating) setConnect('connected');
      render();
      quietCall('send_log_to_server', logConsole.text());
    },
    'device-info-wifi'(version) {
      state.wifi = version == null ? '' : String(version);
      render();
    },
    'device-info-ble'(version) {
      state.ble = version == null ? '' : String(version);
      render();
    },
    'device-ready'() {
      state.verdict = 'ready';
      state.reading = false;
      render();
    },
    'device-ready-factoryreset'() {
      state.verdict = 'factoryreset';
      state.reading = false;
      render();
    },
    'device-downgrade'() {
      state.verdict = 'downgrade';
      state.reading = false;
      render();
    },
    'device-already-todate'() {
      state.verdict = 'todate';
      state.reading = false;
      render();
      quietCall('show_ok_dialog', UPTODATE_MSG);
    },
    'step-done'(step) {
      if (step && tracker.markDone(String(step.name))) renderProgress();
    },
    'update-done'() {
      const wasUpdating = state.updating || tracker.active;
      endUpdate();
      if (tracker.active) tracker.finish();
      render();
      quietCall('send_log_to_server', logConsole.text());
      if (!wasUpdating) return;
      if (tracker.result === 'refused') {
        const why = tracker.refusal ? '\n\n' + tracker.refusal : '\n\nSee the console for the reason.';
        quietCall('show_ok_dialog', REFUSED_MSG + why);
      } else {
        quietCall('show_ok_dialog', tracker.result === 'success' ? SUCCESS_MSG : FAILURE_MSG);
      }
    },
    'log-line'(line) {
      const text = line == null ? '' : String(line);
      logConsole.append(text);
      tracker.handleLine(text);
      picker.onLine(text);
      // A click while the session is live changes nothing in the core: undo "Connecting...".
      if (connectKind === 'connecting' && DUPLICATE_CONNECT.test(text)) {
        setConnect(beforeClick.kind === 'connected' ? 'connected' : 'armed');
        state.identifying = beforeClick.identifying;
        state.reading = beforeClick.reading;
        render();
      }
    },
    'firmware-mode'(...args) {
      picker.onMode(args);
    },
  };

  window.__dispatch = function (event, ...args) {
    if (!Object.prototype.hasOwnProperty.call(handlers, event)) return;
    // Console lines come many to a script: one failing handler must not cost the lines after it.
    try {
      handlers[event](...args);
    } catch (err) {
      console.error('handling ' + event + ' failed:', err);
    }
  };

  // ---- start-up -------------------------------------------------------------------------------

  els.connect.addEventListener('click', onConnect);
  els.start.addEventListener('click', onStart);
  els.snInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') els.start.click();
  });
  els.snInput.addEventListener('input', () => showSerialHint(''));
  $('minBtn').addEventListener('click', () => quietCall('minimize_window'));
  // The window has no frame: a press on the title bar, off its buttons, lets the system move it.
  document.querySelector('.titlebar').addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    e.preventDefault();
    quietCall('start_window_move');
  });
  $('closeBtn').addEventListener('click', () => quietCall('close_window'));
  logConsole.onFlush(renderProgress);
  // The core re-arms Connect by script when an identification cannot go on (port refused,
  // companion app running): the page then stops saying that it identifies.
  new MutationObserver(() => {
    if ((state.identifying || state.reading) && !els.connect.disabled && els.connect.textContent === 'Connect') {
      state.identifying = false;
      state.reading = false;
      render();
    }
  }).observe(els.connect, { attributes: true, childList: true, characterData: true, subtree: true });

  buildSteps();
  picker.render();
  render();

  let handshakeSent = false;
  window.api.ready.then(
    () => {
      if (handshakeSent) return;
      handshakeSent = true;
      quietCall('bridge_ready').then(() => quietCall('firmware_ui_enabled')).then((enabled) => {
        picker.enable(enabled !== false);
        picker.refresh();
      });
    },
    (err) => note((err && err.message) || 'No bridge to the application'),
  );
})();

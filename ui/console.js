/*
 * The page's console. Lines arrive in batches, sometimes thousands in a burst, so they are kept
 * in an array and drawn a few times a second in one DOM update; only the most recent lines stay
 * in the document. A draw is bounded: of a burst only its newest lines are drawn, after a note of
 * how many were left out, so drawing never holds the page up. The whole text (up to
 * MAX_KEPT_LINES) is what gets uploaded.
 */
(function () {
  'use strict';

  const FLUSH_MS = 100;
  const MAX_DOM_LINES = 1500;
  const MAX_DRAWN_PER_FLUSH = 200;
  const MAX_KEPT_LINES = 50000;
  const STICK_PX = 24; // a view this close to the bottom follows new lines

  function lineClass(line) {
    const t = line.trimStart();
    if (t.startsWith('[ERROR') || t.startsWith('\u274C') || /^\[STEP-\d ERROR\]/.test(t)) return 'l-err';
    if (t.startsWith('[WARN') || t.startsWith('\u26A0')) return 'l-warn';
    if (t.startsWith('[OK]') || t.startsWith('\u2705')) return 'l-ok';
    if (/^\[(STEP-\d|PROGRESS|WAIT|NRFFLASH|SERIALFLASH|BOOT|DIAG|DEBUG)\b/.test(t)) return 'l-dim';
    return '';
  }

  function LogConsole(container, limits) {
    this.container = container;
    this.maxDom = (limits && limits.maxDomLines) || MAX_DOM_LINES;
    this.maxKept = (limits && limits.maxKeptLines) || MAX_KEPT_LINES;
    this.maxDrawn = (limits && limits.maxDrawnPerFlush) || MAX_DRAWN_PER_FLUSH;
    this.lines = [];
    this.pending = [];
    this.timer = null;
    this.listeners = [];
  }

  LogConsole.prototype.append = function (line) {
    this.lines.push(line);
    if (this.lines.length > this.maxKept + 1000) this.lines.splice(0, this.lines.length - this.maxKept);
    this.pending.push(line);
    if (this.timer === null) this.timer = setTimeout(() => this.flush(), FLUSH_MS);
  };

  /** Calls fn() after each batch is drawn (the page redraws its progress then). */
  LogConsole.prototype.onFlush = function (fn) {
    this.listeners.push(fn);
  };

  LogConsole.prototype.flush = function () {
    this.timer = null;
    const box = this.container;
    let batch = this.pending;
    this.pending = [];
    if (batch.length) {
      const follow = box.scrollTop + box.clientHeight >= box.scrollHeight - STICK_PX;
      const frag = document.createDocumentFragment();
      const left = batch.length - this.maxDrawn;
      if (left > 0) {
        batch = batch.slice(left);
        const note = document.createElement('div');
        note.className = 'line l-skip';
        note.textContent = '\u2026 ' + left.toLocaleString('en-US') + ' more lines (kept in the log)';
        frag.appendChild(note);
      }
      for (const line of batch) {
        const div = document.createElement('div');
        const cls = lineClass(line);
        div.className = cls ? 'line ' + cls : 'line';
        div.textContent = line;
        frag.appendChild(div);
      }
      box.appendChild(frag);
      let extra = box.childElementCount - this.maxDom;
      while (extra-- > 0) box.firstElementChild.remove();
      if (follow) box.scrollTop = box.scrollHeight;
    }
    for (const fn of this.listeners) fn();
  };

  LogConsole.prototype.text = function () {
    return this.lines.join('\n');
  };

  window.Orvane = window.Orvane || {};
  window.Orvane.LogConsole = LogConsole;
})();

/*
 * In-page modal dialogs asked by the core: window.__nativeDialog.show(spec) with
 * spec = {id, kind, title, message, buttons}. One dialog is on screen at a time (later ones
 * wait their turn) and each is answered with dialog_result(id, index) exactly once.
 *
 * Keyboard: Enter chooses the focused button, which is the first button when the dialog opens
 * (so a plain Enter answers 0); Escape chooses the last button (Cancel / Later; the only button
 * of a one-button message). Tab cycles through the buttons and never leaves the dialog.
 */
(function () {
  'use strict';

  const KINDS = {
    info: 'i',
    confirm: '?',
    critical: '!',
    error: '\u2715',
    success: '\u2713',
  };

  const queue = [];
  const seen = new Set(); // ids already shown or waiting: a repeated show is ignored
  let current = null;

  function answer(dlg, index) {
    if (dlg.answered) return;
    dlg.answered = true;
    document.removeEventListener('keydown', dlg.onKey, true);
    dlg.root.remove();
    if (dlg.restoreFocus && document.contains(dlg.restoreFocus)) dlg.restoreFocus.focus();
    current = null;
    window.api.call('dialog_result', dlg.spec.id, index).catch((err) => {
      console.warn('dialog_result failed:', err && err.message);
    });
    if (queue.length) open(queue.shift());
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function open(spec) {
    const kind = Object.prototype.hasOwnProperty.call(KINDS, spec.kind) ? spec.kind : 'info';
    const labels = Array.isArray(spec.buttons) && spec.buttons.length
      ? spec.buttons.map((b) => String(b))
      : ['Ok'];

    const root = el('div', 'modal-backdrop');
    const box = el('div', 'modal kind-' + kind);
    box.setAttribute('role', kind === 'critical' || kind === 'error' ? 'alertdialog' : 'dialog');
    box.setAttribute('aria-modal', 'true');
    const head = el('div', 'modal-head');
    head.appendChild(el('span', 'modal-icon', KINDS[kind]));
    const title = el('h2', 'modal-title', String(spec.title == null ? '' : spec.title));
    title.id = 'modalTitle';
    box.setAttribute('aria-labelledby', title.id);
    head.appendChild(title);
    box.appendChild(head);
    box.appendChild(el('p', 'modal-message', String(spec.message == null ? '' : spec.message)));

    const row = el('div', 'modal-buttons');
    const dlg = { spec, root, answered: false, restoreFocus: document.activeElement, buttons: [] };
    labels.forEach((label, index) => {
      const b = el('button', index === 0 ? 'modal-btn primary' : 'modal-btn', label);
      b.type = 'button';
      b.addEventListener('click', () => answer(dlg, index));
      dlg.buttons.push(b);
      row.appendChild(b);
    });
    box.appendChild(row);
    root.appendChild(box);

    dlg.onKey = (e) => {
      if (e.key === 'Enter') {
        const focused = dlg.buttons.indexOf(document.activeElement);
        answer(dlg, focused >= 0 ? focused : 0);
      } else if (e.key === 'Escape') {
        answer(dlg, dlg.buttons.length - 1);
      } else if (e.key === 'Tab') {
        const n = dlg.buttons.length;
        const at = dlg.buttons.indexOf(document.activeElement);
        const next = at < 0 ? 0 : (at + (e.shiftKey ? n - 1 : 1)) % n;
        dlg.buttons[next].focus();
      } else {
        return; // other keys (e.g. copy shortcuts) behave normally
      }
      e.preventDefault();
      e.stopPropagation();
    };
    document.addEventListener('keydown', dlg.onKey, true);
    // Clicks outside the box do not answer: the question must be answered on purpose.
    current = dlg;
    document.body.appendChild(root);
    dlg.buttons[0].focus();
  }

  window.__nativeDialog = {
    show(spec) {
      if (!spec || spec.id === undefined || spec.id === null) return false;
      const key = String(spec.id);
      if (seen.has(key)) return false;
      seen.add(key);
      if (current) queue.push(spec);
      else open(spec);
      return true;
    },
    /** Whether a dialog is on screen (used by the page to keep its own keys quiet). */
    isOpen() {
      return current !== null;
    },
  };
})();

/*
 * Bridge between the page and the application core.
 *
 * window.api.call(method, ...args) returns a Promise of the command's return value and rejects
 * when the core reports a failure. In the application the window injects qwebchannel.js and
 * exposes one object, "bridge": invoke(callId, method, argsJson) and the signal
 * resolved(callId, resultJson). Page tests install window.__bridgeStub(method, args) instead.
 */
(function () {
  'use strict';

  const CHANNEL_WAIT_MS = 3000; // how long to wait for the Qt transport to appear
  const CHANNEL_POLL_MS = 25;

  let resolveReady;
  let rejectReady;
  const ready = new Promise((resolve, reject) => {
    resolveReady = resolve;
    rejectReady = reject;
  });
  // A page without a bridge (opened in a plain browser) must not report unhandled rejections.
  ready.catch(() => {});

  function connectStub(stub) {
    resolveReady((method, args) => {
      try {
        return Promise.resolve(stub(method, args));
      } catch (err) {
        return Promise.reject(err);
      }
    });
  }

  function connectQt() {
    const pending = new Map();
    let nextId = 1;
    // eslint-disable-next-line no-undef
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.bridge;
      if (!bridge) {
        rejectReady(new Error('The application exposes no bridge object'));
        return;
      }
      bridge.resolved.connect((callId, resultJson) => {
        const waiter = pending.get(Number(callId));
        if (!waiter) return;
        pending.delete(Number(callId));
        let result;
        try {
          result = JSON.parse(resultJson);
        } catch (err) {
          waiter.reject(new Error('Unreadable answer from the application: ' + err.message));
          return;
        }
        if (result && result.ok) waiter.resolve(result.value === undefined ? null : result.value);
        else waiter.reject(new Error((result && result.error) || 'command failed'));
      });
      resolveReady((method, args) => new Promise((resolve, reject) => {
        const callId = nextId++;
        pending.set(callId, { resolve, reject });
        try {
          bridge.invoke(callId, method, JSON.stringify(args));
        } catch (err) {
          pending.delete(callId);
          reject(err);
        }
      }));
    });
  }

  function start() {
    if (typeof window.__bridgeStub === 'function') {
      connectStub(window.__bridgeStub);
      return;
    }
    const deadline = Date.now() + CHANNEL_WAIT_MS;
    (function attempt() {
      if (typeof window.QWebChannel === 'function' && window.qt && window.qt.webChannelTransport) {
        try {
          connectQt();
        } catch (err) {
          rejectReady(err);
        }
      } else if (Date.now() < deadline) {
        setTimeout(attempt, CHANNEL_POLL_MS);
      } else {
        rejectReady(new Error('No bridge to the application'));
      }
    })();
  }

  window.api = {
    /** Resolves once the bridge is connected; rejects when there is none. */
    ready: ready.then(() => true),
    call(method, ...args) {
      return ready.then((send) => send(method, args));
    },
  };
  window.api.ready.catch(() => {});

  start();
})();

// The page bridge of the Veltrasol window.
//
// The host injects this script into its own page before any of the page's scripts run. It defines
// one frozen global object, window.veltrasol, with two operations (both usable unbound, e.g.
// `const invoke = window.veltrasol.invoke;`):
//
//   veltrasol.invoke(command, args = {}) -> Promise
//     Runs one of the host's commands by name with an object of named arguments (keys in lower
//     camel case, e.g. invoke("capture_monitor_thumbnail", { adapterIndex: 0, outputIndex: 0 })).
//     Resolves with the command's JSON answer (null for commands without a value). Rejects with the
//     command's failure text as a plain string, e.g. "already streaming".
//
//   veltrasol.listen(event, handler) -> Promise<() => void>
//     Calls handler(payload) for every event of that name that the host sends; payload is the
//     event's JSON data. The host sends "host-status" about every 500 ms with the run's status
//     object. Resolves with a function that removes the handler again.
//
// Commands are answered only for the host's own page; any other content gets a refusal.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.veltrasol;
  const handlers = new Map();

  const invoke = (command, args = {}) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const message = bytes ? { command: String(command), bytes: true }
                          : { command: String(command), args };
    return channel.postMessage(message).catch((error) => {
      throw error instanceof Error ? error.message : error;
    });
  };

  const listen = (event, handler) => {
    const name = String(event);
    if (!handlers.has(name)) handlers.set(name, new Set());
    const set = handlers.get(name);
    const entry = (payload) => handler(payload);
    set.add(entry);
    return Promise.resolve(() => set.delete(entry));
  };

  // Called by the host to deliver one event.
  const deliver = (event, payload) => {
    const set = handlers.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try {
        entry(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, "veltrasol", {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();

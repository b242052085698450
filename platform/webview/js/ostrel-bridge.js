// Injected into every app page before its own scripts. Contract and wire
// format: ostrel-bridge.md beside this file.
(function () {
  "use strict";
  if (window.__OSTREL__) return;

  var IPC_BASE = "ipc://localhost/";
  var listeners = new Map();

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function invoke(name, args) {
    var body;
    var type;
    if (isBytes(args)) {
      body = args;
      type = "application/octet-stream";
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      type = "application/json";
    }
    return fetch(IPC_BASE + encodeURIComponent(String(name)), {
      method: "POST",
      headers: { "Content-Type": type },
      body: body,
    }).then(
      function (response) {
        var kind = response.headers.get("Ostrel-Reply");
        if (kind === "bytes") return response.arrayBuffer();
        return response.text().then(function (text) {
          var value;
          try {
            value = JSON.parse(text);
          } catch (_) {
            throw "invalid IPC reply";
          }
          if (kind === "json") return value;
          throw typeof value === "string" ? value : "invalid IPC reply";
        });
      },
      function () {
        throw "IPC transport failed";
      }
    );
  }

  function listen(event, handler) {
    var key = String(event);
    var set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    // Each registration is its own entry, so listening twice with one
    // function needs two unlistens.
    var entry = { handler: handler };
    set.add(entry);
    return function unlisten() {
      set.delete(entry);
      if (set.size === 0 && listeners.get(key) === set) listeners.delete(key);
    };
  }

  // Called by the native side through evaluated script.
  function emit(event, payload) {
    var set = listeners.get(String(event));
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try {
        entry.handler({ event: String(event), payload: payload });
      } catch (error) {
        setTimeout(function () {
          throw error;
        });
      }
    });
  }

  Object.defineProperty(window, "__OSTREL__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();

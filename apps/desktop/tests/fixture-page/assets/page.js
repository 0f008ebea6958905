// A small page for the shell's own tests: the bridge's page half, a status line, the
// workspace list and the window buttons.
(() => {
  "use strict";
  let nextId = 1;
  let nextChannel = 1;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();

  window.__ostrelIpc = (m) => {
    if (m.kind === "reply") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(m.error);
    } else if (m.kind === "channel") {
      const cb = channels.get(m.channel);
      if (cb) cb(m.message);
    } else if (m.kind === "event") {
      for (const cb of listeners.get(m.event) || []) cb(m.payload);
    }
  };

  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      window.webkit.messageHandlers.ostrel.postMessage(JSON.stringify({ id, cmd, args }));
    });
  const channel = (cb) => {
    const id = nextChannel++;
    channels.set(id, cb);
    return { __channel: id };
  };
  const listen = async (event, cb) => {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(cb);
    return invoke("event:listen", { event });
  };
  window.ostrelPage = { invoke, channel, listen };

  const status = document.getElementById("status");
  const log = (text) => {
    document.getElementById("log").textContent += text + "\n";
  };
  document.getElementById("minimize").addEventListener("click", () => invoke("window:minimize"));
  document.getElementById("maximize").addEventListener("click", () => invoke("window:toggle_maximize"));
  document.getElementById("close").addEventListener("click", () => invoke("window:close"));
  document.querySelector("[data-drag-region]").addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.target.tagName !== "BUTTON") invoke("window:start_dragging");
  });

  listen("deep-link://new-url", (urls) => log("deep link: " + JSON.stringify(urls)));
  invoke("window:show").then(
    () => {
      status.textContent = "ready";
      document.body.dataset.ready = "1";
    },
    (e) => {
      status.textContent = "window:show failed: " + JSON.stringify(e);
    },
  );
  invoke("workspace_list", {}).then(
    (list) => {
      const ul = document.getElementById("workspaces");
      for (const w of Array.isArray(list) ? list : []) {
        const li = document.createElement("li");
        li.textContent = w.name;
        ul.appendChild(li);
      }
    },
    (e) => log("workspace_list: " + JSON.stringify(e)),
  );
  invoke("deep_link:get_current").then((urls) => urls && log("opened with: " + JSON.stringify(urls)));
})();

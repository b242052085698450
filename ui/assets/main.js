// Stand-in entry script until the real UI lands: shows that module scripts
// run and, when the IPC bridge is present, that one invoke round-trips.
const status = document.getElementById("status");

function show(text) {
  if (status) status.textContent = text;
}

const boot = document.documentElement.dataset.boot === "inline" ? "inline script ran" : "no inline script";
const bridge = globalThis.__OSTREL__;
const invoke = bridge && typeof bridge.invoke === "function" ? bridge.invoke.bind(bridge) : null;

if (invoke) {
  show(`Ready (${boot}); invoking…`);
  // Reports the first frame, the one call the shell expects from every UI.
  requestAnimationFrame(() => {
    Promise.resolve(invoke("desktop_startup_frame_ready", {}))
      .then((result) => show(`Ready (${boot}); invoke answered ${JSON.stringify(result)}`))
      .catch((error) => show(`Ready (${boot}); invoke failed: ${String(error)}`));
  });
} else {
  show(`Ready (${boot})`);
}

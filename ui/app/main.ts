import "./style.css";
import { startApp } from "./app";
import { hasBridge } from "./bridge";
import { commands } from "./commands";
import { startTestDriver } from "./test-driver";
import { installDatasets } from "./datasets/datasets-panel";
import { installFeeds } from "./feeds/feeds-panel";
import { installWebClip } from "./web-clip/web-clip";
import { installRemotePackages } from "./extensions/remote-packages";
import { installAgent } from "./agent/agent-workspace";
import { installAskAgent } from "./agent/context-sources";
import { installTaskPanel } from "../tasks/task-entry";
import { installSettings } from "./extensions/settings-workspace";
import { installAccount } from "./accounts/account-view";
import { installQuickNotes } from "./quick-notes/quick-notes-view";
import { notify } from "./dom";
import { browserStorage } from "./drafts";
import { startPreferences } from "./extensions/preferences";
import { recoveryNotice } from "./recovery";
import { installTooltips } from "./tooltips";

startPreferences(browserStorage());
installTooltips();
const root = document.getElementById("app")!;
const app = startApp(root);
installDatasets(root);
installFeeds(root);
installWebClip(app.notes, root);
installRemotePackages(root);
installAgent();
installAskAgent((id) => app.shell.show(id));
installTaskPanel();
installSettings();
installAccount();
installQuickNotes(app.notes);

if (hasBridge()) {
  // The shell measures start-up up to the first drawn frame.
  requestAnimationFrame(() => {
    // The page's own share of start-up, read by the start-up benchmark.
    document.documentElement.dataset.firstFrameMs = performance.now().toFixed(1);
    // Only the start-up benchmark reads this; the window opens either way.
    void commands.desktop_startup_frame_ready().catch(() => {});
    const recovered = recoveryNotice(location.hash);
    if (recovered) history.replaceState(null, "", location.pathname + location.search);
    void app.start().then(() => {
      if (recovered) notify(recovered, "error", "页面已恢复");
    });
    void startTestDriver(app);
  });
}

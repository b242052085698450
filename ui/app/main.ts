import "./style.css";
import { startApp } from "./app";
import { call, hasBridge } from "./bridge";
import { startTestDriver } from "./test-driver";
import { installDatasets } from "./datasets/datasets-panel";
import { installFeeds } from "./feeds/feeds-panel";
import { installRemotePackages } from "./extensions/remote-packages";
import { installAgent } from "./agent/agent-workspace";
import { installSettings } from "./extensions/settings-workspace";
import { installAccount } from "./accounts/account-view";

const root = document.getElementById("app")!;
const app = startApp(root);
installDatasets(root);
installFeeds(root);
installRemotePackages(root);
installAgent();
installSettings();
installAccount();

if (hasBridge()) {
  // The shell measures start-up up to the first drawn frame.
  requestAnimationFrame(() => {
    // The page's own share of start-up, read by the start-up benchmark.
    document.documentElement.dataset.firstFrameMs = performance.now().toFixed(1);
    void call("desktop_startup_frame_ready").catch(() => {});
    void app.start();
    void startTestDriver(app);
  });
}

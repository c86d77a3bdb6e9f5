// Loads the direct-mode viewer page, as its source in src/transport/viewer_page.cpp gives it, into
// the system Chromium with the host played by the test: each request to the host's paths goes to a
// handler the test sets, and the browser's peer connection is a stand-in that the test connects and
// ends (the real one is driven against the real host by tests/stream_e2e/).
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const sourcePath = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "transport", "viewer_page.cpp");
const pageHtml = readFileSync(sourcePath, "utf8").match(/R"page\(([\s\S]*?)\)page"/)[1];
const origin = "http://viewer.page.test";

// Runs in the page before its own script. Each peer connection gathers at once and is "connected"
// once it has the host's answer; window.__endConnection() fails the newest one.
function installPeerConnection() {
  const connections = [];
  class StandInPeerConnection extends EventTarget {
    constructor() {
      super();
      this.connectionState = "new";
      this.iceGatheringState = "new";
      this.localDescription = null;
      connections.push(this);
    }
    addTransceiver() {}
    async createOffer() {
      return { type: "offer", sdp: "v=0\r\n" };
    }
    async setLocalDescription(description) {
      this.localDescription = description;
      this.iceGatheringState = "complete";
      this.dispatchEvent(new Event("icegatheringstatechange"));
    }
    async setRemoteDescription() {
      this.connectionState = "connected";
    }
    getReceivers() {
      return [];
    }
    async getStats() {
      return new Map();
    }
    close() {
      this.connectionState = "closed";
    }
  }
  window.RTCPeerConnection = StandInPeerConnection;
  window.__endConnection = () => {
    const pc = connections[connections.length - 1];
    pc.connectionState = "failed";
    pc.dispatchEvent(new Event("connectionstatechange"));
  };
}

export const answerBody = JSON.stringify({ type: "answer", sdp: "v=0\r\n" });

// Opens the page. `host[path]` handles a request to that path with the Playwright route (fulfil,
// abort, or keep it to settle later); a path without a handler gets 404. The handlers may be
// replaced while the page runs. `requests[path]` counts the requests made.
export async function openViewerPage(context, host) {
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const requests = {};
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.route(`${origin}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    requests[path] = (requests[path] ?? 0) + 1;
    if (path === "/") {
      return route.fulfill({ status: 200, body: pageHtml, headers: { "Content-Type": "text/html; charset=utf-8" } });
    }
    return host[path] ? host[path](route) : route.fulfill({ status: 404, body: "" });
  });
  await page.addInitScript(installPeerConnection);
  await page.goto(`${origin}/`);
  return {
    page,
    requests,
    pageErrors,
    overlay: () => page.evaluate(() => document.getElementById("overlay").textContent),
    // Whether the overlay holds only text (no element that markup would have made).
    overlayIsText: () => page.evaluate(() => document.getElementById("overlay").children.length === 0),
    endConnection: () => page.evaluate(() => window.__endConnection()),
    // Waits until the overlay's text satisfies `holds`; its last text otherwise.
    async overlayWhere(holds, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      let text = await this.overlay();
      while (!holds(text) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        text = await this.overlay();
      }
      return text;
    },
  };
}

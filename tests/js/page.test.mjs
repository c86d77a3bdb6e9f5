import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "./page_harness.mjs";

// A 2x1 PNG (one red, one blue pixel) and a 1x1 green one, to tell the cards' images apart.
const redBluePng = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8DwnwEIGBgAHfgC/mI4mAEAAAAASUVORK5CYII=";
const greenPng = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNg+M/wHwAEAQH/7yMK/gAAAABJRU5ErkJggg==";

const defaults = {
  fpsChoices: [60, 120, 144, 165, 240],
  defaultFps: 144,
  defaultBitrateMbps: 20,
  defaultUseMesh: true,
  defaultPublicHost: "192.0.2.10",
};
const monitors = [
  { adapterIndex: 0, adapterName: "Xvfb screen 0", outputIndex: 0, outputName: "left" },
  { adapterIndex: 0, adapterName: "Xvfb screen 0", outputIndex: 1, outputName: "<b>right</b>" },
];
const windows = [
  { hwnd: "4194311", title: "Game" },
  { hwnd: "-5", title: "Editor <i>markup</i>" },
  { hwnd: "6291462", title: "Terminal" },
];

function standardResponses(overrides = {}) {
  return {
    get_defaults: { value: defaults },
    list_monitor_targets: { value: monitors },
    list_window_targets: { value: windows },
    capture_monitor_thumbnail: { byArgs: { '{"adapterIndex":0,"outputIndex":1}': { value: greenPng } },
      otherwise: { value: redBluePng } },
    capture_window_thumbnail: { value: greenPng },
    start_streaming: { value: null },
    stop_streaming: { value: null },
    switch_capture_target: { value: null },
    copy_to_clipboard: { value: null },
    ...overrides,
  };
}

const idleStatus = {
  running: false, roomCode: "", viewerUrl: "", measuredFps: 0, width: 0, height: 0,
  currentBitrateBps: 0, portForward: null, switchError: null, error: null, captureWarning: null,
};
const runningStatus = {
  ...idleStatus, running: true, roomCode: "ABC123", viewerUrl: "https://example.invalid/watch/ABC123",
  measuredFps: 59.94, width: 1920, height: 1080, currentBitrateBps: 2500000,
};

// What the user sees of each element: hidden by an inline none, by the status block's class, or not.
async function visibility(page) {
  return page.evaluate(() => {
    const ids = ["switch-hint", "room-line", "watch-url-line", "preparing-text", "capture-warning",
      "switch-error", "idle-block", "error-text", "status-block", "public-host-row", "window-row",
      "monitor-row"];
    return Object.fromEntries(ids.map((id) => {
      const element = document.getElementById(id);
      return [id, element.offsetParent !== null || getComputedStyle(element).position === "fixed"];
    }));
  });
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const classes = (page, selector) =>
  page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.className), selector);

describe("window page", () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  test("start-up asks for defaults and both lists together, then fills the controls", async () => {
    const p = await openPage(browser, standardResponses({
      get_defaults: "pending", list_monitor_targets: "pending", list_window_targets: "pending",
    }));
    const startup = (await p.calls()).map((c) => c.command);
    assert.deepEqual(startup, ["get_defaults", "list_monitor_targets", "list_window_targets"]);
    await p.settle(2, { value: windows });
    await p.settle(1, { value: monitors });
    assert.equal(await p.page.locator(".thumb-card").count(), 0, "nothing before all three answer");
    await p.settle(0, { value: { ...defaults, defaultUseMesh: false } });
    await p.idle();

    const options = await p.page.$$eval("#fps-select option", (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [["60", "60"], ["120", "120"], ["144", "144"], ["165", "165"], ["240", "240"]]);
    assert.equal(await p.page.inputValue("#fps-select"), "144");
    assert.equal(await p.page.inputValue("#bitrate-slider"), "20");
    assert.equal(await p.page.inputValue("#public-host-input"), "192.0.2.10");
    assert.deepEqual(await classes(p.page, "#streaming-mode-toggle button"), ["active", ""]);
    const shown = await visibility(p.page);
    assert.equal(shown["public-host-row"], true, "direct mode shows the address row");
    assert.equal(shown["monitor-row"], true);
    assert.equal(shown["window-row"], false);
    assert.deepEqual(p.pageErrors, []);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("an unknown default frame rate shows the first choice and a large bitrate shows 50", async () => {
    const p = await openPage(browser, standardResponses({
      get_defaults: { value: { ...defaults, defaultFps: 30, defaultBitrateMbps: 80 } },
    }));
    await p.idle();
    assert.equal(await p.page.inputValue("#fps-select"), "60");
    assert.equal(await p.page.inputValue("#bitrate-slider"), "50");
    assert.equal(await visibility(p.page).then((v) => v["public-host-row"]), false, "mesh hides it");
    await p.page.click("#start-stop-button");
    const [start] = await p.callsOf("start_streaming");
    assert.equal(start.args.settings.fps, 60);
    assert.equal(start.args.settings.bitrateMbps, 50);
    await p.page.close();
  });

  test("a refused start-up command leaves the page empty but status still applies", async () => {
    const p = await openPage(browser, standardResponses({ list_window_targets: { error: "boom" } }));
    await p.idle();
    assert.equal(await p.page.locator(".thumb-card").count(), 0);
    assert.equal(await p.page.locator("#fps-select option").count(), 0);
    assert.equal(await p.page.inputValue("#bitrate-slider"), "26", "the middle of 1..50");
    assert.equal(await p.page.inputValue("#public-host-input"), "");
    assert.deepEqual(await classes(p.page, "#streaming-mode-toggle button"), ["", "active"]);
    assert.equal(await visibility(p.page).then((v) => v["error-text"]), false, "no message");
    await p.emitStatus(runningStatus);
    assert.equal(await text(p.page, "start-stop-button"), "Stop Streaming");
    await p.page.close();
  });

  test("cards carry their labels as text and each gets its own thumbnail", async () => {
    const p = await openPage(browser, standardResponses({
      capture_monitor_thumbnail: "pending", capture_window_thumbnail: { byArgs: {
        '{"hwnd":"-5"}': { error: "window has no icon" } }, otherwise: { value: greenPng } },
    }));
    await p.idle();
    const labels = await p.page.$$eval(".thumb-label", (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(labels, ["left (Xvfb screen 0)", "<b>right</b> (Xvfb screen 0)",
      "Game", "Editor <i>markup</i>", "Terminal"]);
    assert.equal(await p.page.locator(".thumb-label b, .thumb-label i").count(), 0);

    const thumbCalls = (await p.calls())
      .map((c, index) => ({ ...c, index }))
      .filter((c) => c.command.startsWith("capture_"));
    assert.deepEqual(thumbCalls.map((c) => [c.command, c.args]), [
      ["capture_monitor_thumbnail", { adapterIndex: 0, outputIndex: 0 }],
      ["capture_monitor_thumbnail", { adapterIndex: 0, outputIndex: 1 }],
      ["capture_window_thumbnail", { hwnd: "4194311" }],
      ["capture_window_thumbnail", { hwnd: "-5" }],
      ["capture_window_thumbnail", { hwnd: "6291462" }],
    ]);
    // Answers out of order still land on the card that asked.
    await p.settle(thumbCalls[1].index, { value: greenPng });
    await p.settle(thumbCalls[0].index, { value: redBluePng });
    await p.idle();
    const sources = await p.page.$$eval(".thumb-image", (is) => is.map((i) => i.getAttribute("src")));
    assert.deepEqual(sources, [redBluePng, greenPng, greenPng, null, greenPng]);
    assert.deepEqual(await classes(p.page, "#monitor-grid .thumb-card"), ["thumb-card selected", "thumb-card"]);
    assert.deepEqual(await classes(p.page, "#window-grid .thumb-card"),
      ["thumb-card selected", "thumb-card", "thumb-card"]);
    // Selecting never captures again.
    await p.page.click("#monitor-grid .thumb-card >> nth=1");
    assert.equal((await p.callsOf("capture_monitor_thumbnail")).length, 2);
    assert.deepEqual(await p.violations(), []);
    await p.page.close();
  });

  test("Refresh rebuilds the window cards and brings the selection into the new list", async () => {
    const p = await openPage(browser, standardResponses());
    await p.idle();
    await p.page.click("#capture-mode-toggle button[data-value=window]");
    await p.page.click("#window-grid .thumb-card >> nth=2");

    await p.setResponse("list_window_targets", { value: windows.slice(0, 2) });
    await p.page.click("#refresh-windows");
    await p.idle();
    assert.deepEqual(await classes(p.page, "#window-grid .thumb-card"), ["thumb-card", "thumb-card selected"]);
    assert.equal((await p.callsOf("capture_window_thumbnail")).length, 5, "every card fetched anew");

    await p.setResponse("list_window_targets", { error: "gone" });
    await p.page.click("#refresh-windows");
    await p.idle();
    assert.equal(await p.page.locator("#window-grid .thumb-card").count(), 2, "a refused Refresh keeps the cards");

    await p.setResponse("list_window_targets", { value: [] });
    await p.page.click("#refresh-windows");
    await p.idle();
    assert.equal(await p.page.locator("#window-grid .thumb-card").count(), 0);
    await p.page.click("#start-stop-button");
    const [start] = await p.callsOf("start_streaming");
    assert.equal(start.args.settings.windowHwnd, null, "position 0 of an empty list is no window");
    assert.equal((await p.callsOf("switch_capture_target")).length, 0, "Refresh never switches");
    await p.page.close();
  });

  test("targets switch only while running, and a refusal shows until the next status", async () => {
    const p = await openPage(browser, standardResponses());
    await p.idle();
    await p.page.click("#monitor-grid .thumb-card >> nth=1");
    await p.page.click("#capture-mode-toggle button[data-value=window]");
    assert.equal((await p.callsOf("switch_capture_target")).length, 0);

    await p.emitStatus(runningStatus);
    await p.page.click("#window-grid .thumb-card >> nth=1");
    await p.page.click("#capture-mode-toggle button[data-value=monitor]");
    await p.page.click("#capture-mode-toggle button[data-value=monitor]");
    await p.page.$eval("#capture-mode-toggle", (track) => track.click());
    await p.idle();
    const switches = (await p.callsOf("switch_capture_target")).map((c) => c.args);
    assert.deepEqual(switches, [
      { target: { captureMode: "window", adapterIndex: 0, outputIndex: 1, windowHwnd: "-5" } },
      { target: { captureMode: "monitor", adapterIndex: 0, outputIndex: 1, windowHwnd: null } },
      { target: { captureMode: "monitor", adapterIndex: 0, outputIndex: 1, windowHwnd: null } },
    ]);
    assert.deepEqual(Object.keys(switches[0].target), ["captureMode", "adapterIndex", "outputIndex", "windowHwnd"]);

    await p.setResponse("switch_capture_target", { error: "no window selected" });
    await p.page.click("#capture-mode-toggle button[data-value=window]");
    await p.idle();
    assert.equal(await text(p.page, "error-text"), "Error: no window selected");
    assert.equal(await visibility(p.page).then((v) => v["error-text"]), true);
    await p.emitStatus(runningStatus);
    assert.equal(await visibility(p.page).then((v) => v["error-text"]), false);
    await p.page.close();
  });

  test("the main button starts with the settings, stops while running, and changes only by status", async () => {
    const p = await openPage(browser, standardResponses());
    await p.idle();
    await p.page.click("#streaming-mode-toggle button[data-value=direct]");
    await p.page.fill("#public-host-input", "  host.example ");
    await p.page.selectOption("#fps-select", "240");
    await p.page.fill("#bitrate-slider", "8");
    await p.page.click("#monitor-grid .thumb-card >> nth=1");
    await p.page.click("#start-stop-button");
    await p.idle();
    const [start] = await p.callsOf("start_streaming");
    assert.deepEqual(Object.keys(start.args.settings),
      ["captureMode", "adapterIndex", "outputIndex", "windowHwnd", "fps", "bitrateMbps", "useMesh", "publicHost"]);
    assert.deepEqual(start.args.settings, {
      captureMode: "monitor", adapterIndex: 0, outputIndex: 1, windowHwnd: null, fps: 240,
      bitrateMbps: 8, useMesh: false, publicHost: "  host.example ",
    });
    assert.equal(await text(p.page, "start-stop-button"), "Start Streaming", "no change before the event");

    await p.setResponse("start_streaming", { error: "already streaming" });
    await p.page.click("#start-stop-button");
    await p.idle();
    assert.equal(await text(p.page, "error-text"), "Error: already streaming");

    await p.emitStatus(runningStatus);
    assert.equal(await text(p.page, "start-stop-button"), "Stop Streaming");
    assert.deepEqual(await classes(p.page, "#start-stop-button"), ["primary-button stop"]);
    await p.setResponse("stop_streaming", { error: "ignored" });
    await p.page.click("#start-stop-button");
    await p.idle();
    assert.equal((await p.callsOf("stop_streaming")).length, 1);
    assert.equal(await visibility(p.page).then((v) => v["error-text"]), false, "a stop refusal shows nothing");
    assert.equal(await text(p.page, "start-stop-button"), "Stop Streaming");

    // Window mode sends the chosen window's handle text unchanged.
    await p.emitStatus(idleStatus);
    await p.page.click("#capture-mode-toggle button[data-value=window]");
    await p.page.click("#window-grid .thumb-card >> nth=2");
    await p.setResponse("start_streaming", { value: null });
    await p.page.click("#start-stop-button");
    const starts = await p.callsOf("start_streaming");
    assert.equal(starts.at(-1).args.settings.windowHwnd, "6291462");
    await p.page.close();
  });

  test("every status field renders as described", async () => {
    const p = await openPage(browser, standardResponses());
    await p.idle();
    const before = await visibility(p.page);
    assert.equal(before["status-block"], false);
    assert.equal(before["idle-block"], true);

    const cases = [
      { name: "running without room code", status: { ...runningStatus, roomCode: "", measuredFps: 0,
        width: 0, height: 0, currentBitrateBps: 0 },
        shown: { "preparing-text": true, "room-line": false, "watch-url-line": false, "idle-block": false,
          "status-block": true, "switch-hint": true },
        metrics: "Resolution: 0x0   FPS: 0.0   Bitrate: 0Mbps",
        network: "Cross-network viewers: not available (same-network viewers only)" },
      { name: "running with room code", status: { ...runningStatus, portForward: "203.0.113.7" },
        shown: { "preparing-text": false, "room-line": true, "watch-url-line": true },
        metrics: "Resolution: 1920x1080   FPS: 59.9   Bitrate: 3Mbps",
        network: "Cross-network viewers: available (203.0.113.7)" },
      { name: "bitrate just under a half", status: { ...runningStatus, currentBitrateBps: 2499999,
        captureWarning: "Low frame rate", switchError: "window gone", error: "<b>bad</b>" },
        shown: { "capture-warning": true, "switch-error": true, "error-text": true },
        metrics: "Resolution: 1920x1080   FPS: 59.9   Bitrate: 2Mbps",
        texts: { "capture-warning": "\u26a0 Low frame rate",
          "switch-error": "\u26a0 Couldn't switch target: window gone", "error-text": "Error: <b>bad</b>" } },
      { name: "stopped with an error", status: { ...idleStatus, error: "capture failed",
        captureWarning: "ignored", switchError: "ignored" },
        shown: { "status-block": false, "idle-block": true, "error-text": true, "capture-warning": false,
          "switch-error": false, "switch-hint": false, "room-line": false, "preparing-text": false },
        metrics: "", network: "", texts: { "error-text": "Error: capture failed" } },
      { name: "empty texts count as absent", status: { ...runningStatus, captureWarning: "",
        switchError: "", error: "", portForward: "" },
        shown: { "capture-warning": false, "switch-error": false, "error-text": false },
        network: "Cross-network viewers: not available (same-network viewers only)" },
    ];
    for (const c of cases) {
      for (let twice = 0; twice < 2; twice++) {
        await p.emitStatus(c.status);
        const shown = await visibility(p.page);
        for (const [id, expected] of Object.entries(c.shown)) {
          assert.equal(shown[id], expected, `${c.name}: ${id}`);
        }
        if (c.metrics !== undefined) assert.equal(await text(p.page, "metrics"), c.metrics, c.name);
        if (c.network !== undefined) assert.equal(await text(p.page, "network-status"), c.network, c.name);
        for (const [id, expected] of Object.entries(c.texts ?? {})) {
          assert.equal(await text(p.page, id), expected, `${c.name}: ${id}`);
        }
      }
    }
    assert.equal(await p.page.locator("#error-text b").count(), 0, "errors are text, not markup");

    await p.emitStatus(runningStatus);
    assert.deepEqual(await classes(p.page, "#locked-settings"), ["disabled"]);
    assert.equal(await text(p.page, "room-code"), "ABC123");
    assert.equal(await text(p.page, "watch-url"), runningStatus.viewerUrl);
    await p.page.click("#copy-room-code");
    await p.page.click("#copy-watch-url");
    assert.deepEqual((await p.callsOf("copy_to_clipboard")).map((c) => c.args),
      [{ text: "ABC123" }, { text: runningStatus.viewerUrl }]);
    await p.emitStatus(idleStatus);
    assert.deepEqual(await classes(p.page, "#locked-settings"), [""]);
    assert.equal(await text(p.page, "room-code"), "ABC123", "the badge keeps its text while hidden");
    await p.page.close();
  });

  test("the look: fonts from the page's files, fixed card sizes, no policy violations", async () => {
    const p = await openPage(browser, standardResponses());
    await p.idle();
    await p.page.evaluate(() => document.fonts.ready);
    const faces = await p.page.evaluate(() => [...document.fonts]
      .filter((f) => f.status === "loaded")
      .map((f) => `${f.family.replace(/"/g, "")} ${f.weight}`)
      .sort());
    assert.deepEqual(faces, ["Inter 300", "Inter 400", "Inter 700"]);
    const card = await p.page.$eval(".thumb-card", (e) => e.getBoundingClientRect().width);
    const image = await p.page.$eval(".thumb-image", (e) => [e.clientWidth, e.clientHeight]);
    assert.equal(card, 96);
    assert.deepEqual(image, [90, 56]);
    const canvas = await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(canvas, "rgb(0, 0, 0)");
    assert.deepEqual(await p.violations(), []);
    assert.deepEqual(p.pageErrors, []);
    if (process.env.VELTRASOL_PAGE_SCREENSHOT) {
      await p.emitStatus(runningStatus);
      await p.page.screenshot({ path: process.env.VELTRASOL_PAGE_SCREENSHOT });
    }
    await p.page.close();
  });

  test("a focused slider shows a 2 px accent border on its frame, as the fields do", async () => {
    const p = await openPage(browser, standardResponses());
    await p.idle();
    const look = () => p.page.evaluate(() => {
      const slider = document.getElementById("bitrate-slider");
      const frame = getComputedStyle(slider.parentElement);
      const field = getComputedStyle(document.getElementById("fps-select"));
      return {
        frame: `${frame.borderTopWidth} ${frame.borderTopStyle} ${frame.borderTopColor}`,
        sliderOutline: getComputedStyle(slider).outlineStyle,
        field: `${field.borderTopWidth} ${field.borderTopColor}`,
      };
    });
    const idle = await look();
    assert.equal(idle.frame, "2px solid rgba(0, 0, 0, 0)", "no border shows without focus");
    await p.page.focus("#bitrate-slider");
    assert.equal((await look()).frame, "2px solid rgb(0, 112, 209)");
    assert.equal((await look()).sliderOutline, "none");
    await p.page.focus("#fps-select");
    const fieldFocused = await look();
    assert.equal(fieldFocused.field, "2px rgb(0, 112, 209)");
    assert.equal(fieldFocused.frame, idle.frame);
    await p.page.close();
  });

  test("many cards scroll inside their grid and long labels are cut, without widening the page", async () => {
    const many = Array.from({ length: 12 }, (_, i) => ({
      adapterIndex: 0, adapterName: "A very long adapter description that cannot fit", outputIndex: i,
      outputName: `output-${i}`,
    }));
    const p = await openPage(browser, standardResponses({ list_monitor_targets: { value: many } }));
    await p.idle();
    const layout = await p.page.evaluate(() => {
      const grid = document.getElementById("monitor-grid");
      const label = document.querySelector(".thumb-label");
      return {
        gridScrolls: grid.scrollWidth > grid.clientWidth,
        pageWidth: document.documentElement.scrollWidth,
        labelCut: label.scrollWidth > label.clientWidth && getComputedStyle(label).textOverflow === "ellipsis",
      };
    });
    assert.equal(layout.gridScrolls, true);
    assert.equal(layout.pageWidth, 560);
    assert.equal(layout.labelCut, true);
    const before = await p.page.$eval("#monitor-grid .thumb-card", (c) => JSON.stringify(c.getBoundingClientRect()));
    await p.page.click("#monitor-grid .thumb-card >> nth=1");
    const after = await p.page.$eval("#monitor-grid .thumb-card", (c) => JSON.stringify(c.getBoundingClientRect()));
    assert.equal(after, before, "selecting moves no card");
    await p.page.close();
  });
});

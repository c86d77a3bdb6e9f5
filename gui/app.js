"use strict";

// The shell places its bridge into the page before this script runs.
const invoke = window.veltrasol.invoke;
const listen = window.veltrasol.listen;

// The first of the frame rates the shell always offers; sent only when the defaults never arrived.
const FALLBACK_FPS = 60;

const el = (id) => document.getElementById(id);

const captureModeToggle = el("capture-mode-toggle");
const monitorRow = el("monitor-row");
const monitorGrid = el("monitor-grid");
const windowRow = el("window-row");
const windowGrid = el("window-grid");
const refreshWindowsButton = el("refresh-windows");
const switchHint = el("switch-hint");
const lockedSettings = el("locked-settings");
const fpsSelect = el("fps-select");
const bitrateSlider = el("bitrate-slider");
const streamingModeToggle = el("streaming-mode-toggle");
const publicHostRow = el("public-host-row");
const publicHostInput = el("public-host-input");
const startStopButton = el("start-stop-button");
const statusBlock = el("status-block");
const roomLine = el("room-line");
const roomCode = el("room-code");
const copyRoomCodeButton = el("copy-room-code");
const watchUrlLine = el("watch-url-line");
const watchUrl = el("watch-url");
const copyWatchUrlButton = el("copy-watch-url");
const metrics = el("metrics");
const networkStatus = el("network-status");
const preparingText = el("preparing-text");
const captureWarning = el("capture-warning");
const switchError = el("switch-error");
const idleBlock = el("idle-block");
const errorText = el("error-text");

let monitorTargets = [];
let windowTargets = [];
let selectedMonitorIndex = 0;
let selectedWindowIndex = 0;
let monitorCards = [];
let windowCards = [];
let running = false;

// Elements that start hidden carry an inline display of none; clearing it restores their own display.
function setShown(element, shown) {
  element.style.display = shown ? "" : "none";
}

function showError(text) {
  errorText.textContent = `Error: ${text}`;
  setShown(errorText, true);
}

// Null and the empty text both mean "not given".
function given(text) {
  return text !== null && text !== undefined && text !== "";
}

function segmentedValue(control) {
  const active = control.querySelector("button.active");
  return active ? active.dataset.value : "";
}

function setSegmented(control, value) {
  for (const button of control.querySelectorAll("button")) {
    button.classList.toggle("active", button.dataset.value === value);
  }
}

// The segment button under a click, or null when the click landed on the track beside them.
function clickedSegment(control, event) {
  const button = event.target.closest("button");
  return button && control.contains(button) ? button : null;
}

function clampSelection(position, list) {
  return list.length === 0 ? 0 : Math.min(position, list.length - 1);
}

function highlightSelected(cards, position) {
  cards.forEach((card, index) => card.classList.toggle("selected", index === position));
}

function buildThumbCard(label, onClick) {
  const card = document.createElement("div");
  card.className = "thumb-card";
  const image = document.createElement("img");
  image.className = "thumb-image";
  image.alt = "";
  const caption = document.createElement("div");
  caption.className = "thumb-label";
  caption.textContent = label;
  card.append(image, caption);
  card.addEventListener("click", onClick);
  return card;
}

// Each answer goes to the image of the card that asked; a refused thumbnail leaves the box empty.
function requestThumbnail(image, command, args) {
  invoke(command, args).then(
    (dataUrl) => { image.src = dataUrl; },
    () => {});
}

function renderMonitorGrid() {
  monitorGrid.replaceChildren();
  monitorCards = monitorTargets.map((target, index) => {
    const card = buildThumbCard(`${target.outputName} (${target.adapterName})`, () => {
      selectedMonitorIndex = index;
      highlightSelected(monitorCards, selectedMonitorIndex);
      maybeSwitchTarget();
    });
    monitorGrid.append(card);
    requestThumbnail(card.querySelector("img"), "capture_monitor_thumbnail",
      { adapterIndex: target.adapterIndex, outputIndex: target.outputIndex });
    return card;
  });
  selectedMonitorIndex = clampSelection(selectedMonitorIndex, monitorTargets);
  highlightSelected(monitorCards, selectedMonitorIndex);
}

function renderWindowGrid() {
  windowGrid.replaceChildren();
  windowCards = windowTargets.map((target, index) => {
    const card = buildThumbCard(target.title, () => {
      selectedWindowIndex = index;
      highlightSelected(windowCards, selectedWindowIndex);
      maybeSwitchTarget();
    });
    windowGrid.append(card);
    requestThumbnail(card.querySelector("img"), "capture_window_thumbnail", { hwnd: target.hwnd });
    return card;
  });
  selectedWindowIndex = clampSelection(selectedWindowIndex, windowTargets);
  highlightSelected(windowCards, selectedWindowIndex);
}

function currentSettings() {
  const captureMode = segmentedValue(captureModeToggle);
  const monitor = monitorTargets[selectedMonitorIndex];
  const chosenWindow = windowTargets[selectedWindowIndex];
  const fps = fpsSelect.options.length > 0 ? Number(fpsSelect.value) : FALLBACK_FPS;
  return {
    captureMode,
    adapterIndex: monitor ? monitor.adapterIndex : 0,
    outputIndex: monitor ? monitor.outputIndex : 0,
    windowHwnd: captureMode === "window" && chosenWindow ? chosenWindow.hwnd : null,
    fps,
    bitrateMbps: Number(bitrateSlider.value),
    useMesh: segmentedValue(streamingModeToggle) === "mesh",
    publicHost: publicHostInput.value,
  };
}

// A new choice made while idle counts only at the next start.
async function maybeSwitchTarget() {
  if (!running) {
    return;
  }
  const { captureMode, adapterIndex, outputIndex, windowHwnd } = currentSettings();
  try {
    await invoke("switch_capture_target",
      { target: { captureMode, adapterIndex, outputIndex, windowHwnd } });
  } catch (refusal) {
    showError(refusal);
  }
}

function showCaptureMode(mode) {
  setShown(windowRow, mode === "window");
  setShown(monitorRow, mode !== "window");
}

function showStreamingMode(mode) {
  setShown(publicHostRow, mode === "direct");
}

async function refreshWindows() {
  let targets;
  try {
    targets = await invoke("list_window_targets");
  } catch {
    return;
  }
  windowTargets = targets;
  renderWindowGrid();
}

// The view follows the next status event, never the command's answer.
async function onStartStop() {
  if (running) {
    try {
      await invoke("stop_streaming");
    } catch {
      // Stopping cannot go wrong in a way the user could act on.
    }
    return;
  }
  try {
    await invoke("start_streaming", { settings: currentSettings() });
  } catch (refusal) {
    showError(refusal);
  }
}

function copyText(text) {
  invoke("copy_to_clipboard", { text }).catch(() => {});
}

function formatMetrics(status) {
  const fps = Number(status.measuredFps).toFixed(1);
  const mbps = Math.round(status.currentBitrateBps / 1000000);
  return `Resolution: ${status.width}x${status.height}   FPS: ${fps}   Bitrate: ${mbps}Mbps`;
}

function formatNetwork(status) {
  return given(status.portForward)
    ? `Cross-network viewers: available (${status.portForward})`
    : "Cross-network viewers: not available (same-network viewers only)";
}

// Every step sets its elements completely, so the same payload applied twice changes nothing.
function applyStatus(status) {
  running = status.running === true;

  lockedSettings.classList.toggle("disabled", running);
  setShown(switchHint, running);

  startStopButton.textContent = running ? "Stop Streaming" : "Start Streaming";
  startStopButton.classList.toggle("stop", running);

  statusBlock.classList.toggle("visible", running);
  setShown(idleBlock, !running);

  const hasRoom = running && given(status.roomCode);
  if (hasRoom) {
    roomCode.textContent = status.roomCode;
    watchUrl.textContent = status.viewerUrl ?? "";
  }
  setShown(roomLine, hasRoom);
  setShown(watchUrlLine, hasRoom);
  setShown(preparingText, running && !hasRoom);

  metrics.textContent = running ? formatMetrics(status) : "";
  networkStatus.textContent = running ? formatNetwork(status) : "";

  const warning = running && given(status.captureWarning);
  captureWarning.textContent = warning ? `\u26a0 ${status.captureWarning}` : "";
  setShown(captureWarning, warning);

  const switchFailed = running && given(status.switchError);
  switchError.textContent = switchFailed ? `\u26a0 Couldn't switch target: ${status.switchError}` : "";
  setShown(switchError, switchFailed);

  if (given(status.error)) {
    showError(status.error);
  } else {
    errorText.textContent = "";
    setShown(errorText, false);
  }
}

function fillDefaults(defaults) {
  fpsSelect.replaceChildren();
  for (const fps of defaults.fpsChoices) {
    const option = document.createElement("option");
    option.value = String(fps);
    option.textContent = String(fps);
    option.selected = fps === defaults.defaultFps;
    fpsSelect.append(option);
  }
  bitrateSlider.value = String(defaults.defaultBitrateMbps);
  publicHostInput.value = defaults.defaultPublicHost;
  const mode = defaults.defaultUseMesh ? "mesh" : "direct";
  setSegmented(streamingModeToggle, mode);
  showStreamingMode(mode);
}

// A refused start-up command leaves the page empty; status events still apply.
async function init() {
  let defaults;
  try {
    [defaults, monitorTargets, windowTargets] = await Promise.all([
      invoke("get_defaults"),
      invoke("list_monitor_targets"),
      invoke("list_window_targets"),
    ]);
  } catch {
    return;
  }
  renderMonitorGrid();
  renderWindowGrid();
  fillDefaults(defaults);
}

captureModeToggle.addEventListener("click", (event) => {
  const button = clickedSegment(captureModeToggle, event);
  if (!button) {
    return;
  }
  setSegmented(captureModeToggle, button.dataset.value);
  showCaptureMode(button.dataset.value);
  maybeSwitchTarget();
});

streamingModeToggle.addEventListener("click", (event) => {
  const button = clickedSegment(streamingModeToggle, event);
  if (!button) {
    return;
  }
  setSegmented(streamingModeToggle, button.dataset.value);
  showStreamingMode(button.dataset.value);
});

refreshWindowsButton.addEventListener("click", refreshWindows);
startStopButton.addEventListener("click", onStartStop);
copyRoomCodeButton.addEventListener("click", () => copyText(roomCode.textContent));
copyWatchUrlButton.addEventListener("click", () => copyText(watchUrl.textContent));

listen("host-status", applyStatus);

init();

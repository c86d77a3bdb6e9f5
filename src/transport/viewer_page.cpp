#include "transport/viewer_page.h"

#include <array>
#include <cstddef>

namespace vt::transport {

namespace {

// Written here with plain line feeds for readability; the served text has CR LF line ends.
constexpr char kPageSource[] = R"page(<!DOCTYPE html>
<html lang="ja">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Veltrasol</title>
<style>
  html, body { margin: 0; height: 100%; background: #000; overflow: hidden; }
  #v { width: 100%; height: 100%; object-fit: contain; background: #000; display: block; }
  #overlay {
    position: fixed; top: 8px; left: 8px;
    color: #eee; background: rgba(0, 0, 0, 0.55);
    font-family: monospace; font-size: 13px; line-height: 1.4;
    padding: 8px 10px; border-radius: 4px;
    white-space: pre; pointer-events: none;
  }
  #hint {
    position: fixed; bottom: 8px; left: 8px;
    color: #aaa; background: rgba(0, 0, 0, 0.4);
    font-family: monospace; font-size: 11px;
    padding: 4px 8px; border-radius: 4px;
  }
</style>
</head>
<body>
<video id="v" autoplay muted playsinline></video>
<div id="overlay"></div>
<div id="hint">S: 統計表示切替 / F: フルスクリーン</div>
<script>
"use strict";

const video = document.getElementById("v");
const overlay = document.getElementById("overlay");

let statsVisible = true;
const stats = {
  phase: "connecting",
  resolution: "-",
  fps: 0,
  bitrateKbps: 0,
  rttMs: 0,
  packetLossPct: 0,
  error: null,
};

function render() {
  overlay.style.display = statsVisible ? "block" : "none";
  const lines = [
    "Veltrasol",
    "状態: " + stats.phase,
    "解像度: " + stats.resolution,
    "fps: " + stats.fps.toFixed(1),
    "ビットレート: " + Math.round(stats.bitrateKbps) + " kbps",
    "RTT: " + Math.round(stats.rttMs) + " ms",
    "パケットロス: " + stats.packetLossPct.toFixed(2) + " %",
  ];
  if (stats.error) lines.push("エラー: " + stats.error);
  overlay.textContent = lines.join("\n");
}

document.addEventListener("keydown", (event) => {
  if (event.key === "s" || event.key === "S") {
    statsVisible = !statsVisible;
    render();
  } else if (event.key === "f" || event.key === "F") {
    if (document.fullscreenElement) {
      document.exitFullscreen();
    } else {
      document.documentElement.requestFullscreen();
    }
  }
});

function iceGatheringComplete(pc) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") return resolve();
    pc.addEventListener("icegatheringstatechange", function check() {
      if (pc.iceGatheringState !== "complete") return;
      pc.removeEventListener("icegatheringstatechange", check);
      resolve();
    });
  });
}

// "disconnected" alone does not count: it can recover after a short network break.
function connectionEnded(pc) {
  const ended = () => pc.connectionState === "failed" || pc.connectionState === "closed";
  return new Promise((resolve) => {
    if (ended()) return resolve();
    pc.addEventListener("connectionstatechange", function check() {
      if (!ended()) return;
      pc.removeEventListener("connectionstatechange", check);
      resolve();
    });
  });
}

async function sampleStats(pc, sample) {
  const now = performance.now();
  const elapsedSeconds = (now - sample.lastTime) / 1000;
  const report = await pc.getStats();
  report.forEach((entry) => {
    if (entry.type === "inbound-rtp" && entry.kind === "video") {
      if (entry.framesPerSecond !== undefined) stats.fps = entry.framesPerSecond;
      if (entry.frameWidth && entry.frameHeight) {
        stats.resolution = entry.frameWidth + "x" + entry.frameHeight;
      }
      const bytes = entry.bytesReceived !== undefined ? entry.bytesReceived : sample.lastBytes;
      if (elapsedSeconds > 0) {
        stats.bitrateKbps = ((bytes - sample.lastBytes) * 8) / 1000 / elapsedSeconds;
      }
      sample.lastBytes = bytes;
      const lost = entry.packetsLost || 0;
      const received = entry.packetsReceived || 0;
      stats.packetLossPct = lost + received > 0 ? (lost / (lost + received)) * 100 : 0;
    } else if (
      entry.type === "candidate-pair" &&
      entry.state === "succeeded" &&
      entry.currentRoundTripTime !== undefined
    ) {
      stats.rttMs = entry.currentRoundTripTime * 1000;
    }
  });
  sample.lastTime = now;
  render();
}

async function connectOnce(onConnected) {
  let iceServers = [];
  try {
    const response = await fetch("/ice-config");
    const config = await response.json();
    iceServers = config.iceServers ?? [];
  } catch (err) {
    console.warn("ICE設定の取得に失敗（STUN/TURNなしで続行）", err);
  }

  const pc = new RTCPeerConnection({ iceServers });
  let sampler = null;
  try {
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.addEventListener("track", (event) => {
      video.srcObject = event.streams[0];
    });
    await pc.setLocalDescription(await pc.createOffer());
    await iceGatheringComplete(pc);

    const offer = pc.localDescription;
    const response = await fetch("/offer", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ type: offer.type, sdp: offer.sdp }),
    });
    if (!response.ok) throw new Error("オファー送信に失敗: HTTP " + response.status);
    await pc.setRemoteDescription(await response.json());

    stats.phase = "接続済み";
    stats.error = null;
    render();
    onConnected();

    const sample = { lastTime: performance.now(), lastBytes: 0 };
    sampler = setInterval(() => {
      sampleStats(pc, sample).catch(() => {});
    }, 1000);
    await connectionEnded(pc);
    throw new Error("接続が切断されました");
  } finally {
    if (sampler !== null) clearInterval(sampler);
    pc.close();
  }
}

async function retryForever() {
  let pauseMs = 1000;
  for (;;) {
    try {
      await connectOnce(() => {
        pauseMs = 1000;
      });
    } catch (err) {
      stats.phase = "再接続待機中";
      stats.error = String(err);
      render();
      console.warn("[veltrasol] 接続に失敗、再接続します", err);
    }
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
    pauseMs = Math.min(pauseMs * 2, 15000);
  }
}

retryForever();
render();
</script>
</body>
</html>
)page";

constexpr std::size_t with_crlf_size(const char* text) {
  std::size_t n = 0;
  for (; *text; ++text) n += *text == '\n' ? 2 : 1;
  return n;
}

template <std::size_t N>
constexpr std::array<char, N> with_crlf(const char* text) {
  std::array<char, N> out{};
  std::size_t i = 0;
  for (; *text; ++text) {
    if (*text == '\n') out[i++] = '\r';
    out[i++] = *text;
  }
  return out;
}

constexpr auto kPage = with_crlf<with_crlf_size(kPageSource)>(kPageSource);

}  // namespace

std::string_view viewer_page() { return {kPage.data(), kPage.size()}; }

}  // namespace vt::transport

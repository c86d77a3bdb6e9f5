/*
 * Holds the page served to a direct-mode viewer as one raw string, turns its line feeds into CR LF
 * at compile time and hands the result out as a view. The page's script reaches the host through
 * "/ice-config", "/offer" and "/share-end". Each offer carries a random page id, and a 409 reply
 * means a newer viewer took over, so the page stops and shows a resume button. While connected,
 * the page keeps a long-poll on "/share-end" so it can tell a host that ended the share from a
 * dropped connection. It refreshes its stats overlay once a second.
 */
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
    box-sizing: border-box; max-width: calc(100% - 16px);
    white-space: pre-wrap; overflow-wrap: anywhere; pointer-events: none;
  }
  #hint {
    position: fixed; bottom: 8px; left: 8px;
    color: #aaa; background: rgba(0, 0, 0, 0.4);
    font-family: monospace; font-size: 11px;
    padding: 4px 8px; border-radius: 4px;
  }
  #resume {
    position: fixed; top: 50%; left: 50%; transform: translate(-50%, -50%);
    color: #eee; background: rgba(0, 0, 0, 0.55);
    font-size: 16px; padding: 10px 20px;
    border: 1px solid #aaa; border-radius: 4px; cursor: pointer;
  }
</style>
</head>
<body>
<video id="v" autoplay muted playsinline></video>
<div id="overlay"></div>
<div id="hint">S: 統計表示切替 / F: フルスクリーン</div>
<button id="resume" hidden>視聴を再開</button>
<script>
"use strict";

const video = document.getElementById("v");
const overlay = document.getElementById("overlay");
const resume = document.getElementById("resume");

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

// Sent with every offer: the host tells this page load apart from a newer viewer that replaced it.
function newPageId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
let pageId = newPageId();

// The host's answer to an offer from a page that a newer viewer replaced.
class ReplacedError extends Error {}

// Resolves when ICE gathering is complete, or once it has run for a while with at least one
// candidate: with a STUN server that cannot be reached, gathering takes some 40 s to complete,
// and the host can be reached without that server's candidate. Call before setLocalDescription,
// which starts the gathering.
const gatheringWaitMs = 2000;
function iceGatheringDone(pc) {
  return new Promise((resolve) => {
    let candidates = 0;
    let waited = false;
    const check = () => {
      if (pc.iceGatheringState !== "complete" && !(waited && candidates > 0)) return;
      clearTimeout(timer);
      pc.removeEventListener("icegatheringstatechange", check);
      pc.removeEventListener("icecandidate", count);
      resolve();
    };
    const count = (event) => {
      if (event.candidate) candidates += 1;
      check();
    };
    const timer = setTimeout(() => {
      waited = true;
      check();
    }, gatheringWaitMs);
    pc.addEventListener("icegatheringstatechange", check);
    pc.addEventListener("icecandidate", count);
  });
}

// A host that ends the connection says so with a DTLS close_notify; the browser then closes the
// DTLS transport but may call the connection "connected" until its own time-outs run out, so the
// transport's end counts as the connection's end. "disconnected" alone does not count: it can
// recover after a short network break.
function connectionEnded(pc) {
  const transport = pc.getReceivers()[0]?.transport ?? null;
  const over = (state) => state === "failed" || state === "closed";
  const ended = () => over(pc.connectionState) || (transport !== null && over(transport.state));
  return new Promise((resolve) => {
    const check = () => {
      if (!ended()) return;
      pc.removeEventListener("connectionstatechange", check);
      transport?.removeEventListener("statechange", check);
      resolve();
    };
    pc.addEventListener("connectionstatechange", check);
    transport?.addEventListener("statechange", check);
    check();
  });
}

// The figures describe a live connection; once it has ended they would vouch for a picture that
// is gone.
function clearFigures() {
  stats.resolution = "-";
  stats.fps = 0;
  stats.bitrateKbps = 0;
  stats.rttMs = 0;
  stats.packetLossPct = 0;
}

async function sampleStats(pc, sample) {
  const now = performance.now();
  const elapsedSeconds = (now - sample.lastTime) / 1000;
  const report = await pc.getStats();
  if (sample.ended) return;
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

// Text from the host as the overlay shows it: one line (line breaks and other control or format
// characters become spaces), cut to a length that fits the overlay.
const reasonMaxChars = 300;
function oneBoundedLine(text) {
  const chars = Array.from(text.replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]+/gu, " ").trim());
  return chars.length > reasonMaxChars ? chars.slice(0, reasonMaxChars).join("") + "…" : chars.join("");
}

// Why the host refused an offer, as it says in its reply.
async function refusalReason(response) {
  try {
    return oneBoundedLine(await response.text());
  } catch {
    return "";
  }
}

// A request that got no answer at all (the host is gone, or the network is): the person watching
// is told so in the page's words, not with the browser's TypeError.
class HostUnreachableError extends Error {}
async function request(path, options) {
  try {
    return await fetch(path, options);
  } catch (err) {
    if (options?.signal?.aborted) throw err;
    throw new HostUnreachableError("ホストに接続できません");
  }
}

// The host ended the share (Stop, or an error whose text it gives as the reason).
const shareEndedPhase = "ホストが配信を終了しました";
class ShareEndedError extends Error {
  constructor(reason) {
    super(shareEndedPhase);
    this.reason = reason;
  }
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function whenAborted(signal) {
  return new Promise((resolve) => {
    if (signal.aborted) resolve(null);
    else signal.addEventListener("abort", () => resolve(null), { once: true });
  });
}

// The host holds this request open while it shares and answers it when it ends the share, just
// before it closes the connection. Resolves with {reason} (null after a Stop), or with null once
// `signal` is aborted. A request that fails meanwhile (the host closed it to make room for other
// clients, say) is made again after a pause; a host that refuses it has no end to tell.
const shareEndRetryMs = 2000;
async function shareEndNotice(signal) {
  while (!signal.aborted) {
    try {
      const response = await request("/share-end", { signal, cache: "no-store" });
      if (!response.ok) break;
      const body = await response.json();
      return { reason: typeof body?.reason === "string" ? oneBoundedLine(body.reason) : null };
    } catch {
      await Promise.race([delay(shareEndRetryMs), whenAborted(signal)]);
    }
  }
  return whenAborted(signal);
}

// The notice leaves the host just before its connection closes, but the two may reach the page in
// either order: a connection that ends first waits this long for a notice to explain it.
const shareEndGraceMs = 300;
async function connectionOrShareEnded(pc, signal) {
  const notice = shareEndNotice(signal);
  const first = await Promise.race([notice, connectionEnded(pc).then(() => null)]);
  const ended = first ?? (await Promise.race([notice, delay(shareEndGraceMs).then(() => null)]));
  if (ended) throw new ShareEndedError(ended.reason);
}

async function connectOnce(onConnected) {
  let iceServers = [];
  try {
    const response = await request("/ice-config");
    const config = await response.json();
    iceServers = config.iceServers ?? [];
  } catch (err) {
    console.warn("ICE設定の取得に失敗（STUN/TURNなしで続行）", err);
  }

  const pc = new RTCPeerConnection({ iceServers });
  const watch = new AbortController();
  let sampler = null;
  let sample = null;
  try {
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.addEventListener("track", (event) => {
      video.srcObject = event.streams[0];
    });
    const offer = await pc.createOffer();
    const gathered = iceGatheringDone(pc);
    await pc.setLocalDescription(offer);
    await gathered;

    const local = pc.localDescription;
    const response = await request("/offer", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ type: local.type, sdp: local.sdp, pageId }),
    });
    if (response.status === 409) throw new ReplacedError();
    if (!response.ok) {
      const reason = await refusalReason(response);
      throw new Error("オファー送信に失敗: HTTP " + response.status + (reason ? ": " + reason : ""));
    }
    await pc.setRemoteDescription(await response.json());

    stats.phase = "接続済み";
    stats.error = null;
    render();
    onConnected();

    sample = { lastTime: performance.now(), lastBytes: 0, ended: false };
    sampler = setInterval(() => {
      sampleStats(pc, sample).catch(() => {});
    }, 1000);
    await connectionOrShareEnded(pc, watch.signal);
    throw new Error("接続が切断されました");
  } finally {
    watch.abort();
    if (sampler !== null) clearInterval(sampler);
    if (sample !== null) {
      sample.ended = true;
      clearFigures();
    }
    pc.close();
  }
}

// Retries until a newer viewer has replaced this page; then waits for the user to take the
// stream back (or to reload the page). After the host ended the share the page says so, with the
// host's reason, for as long as the host cannot be reached; it goes on trying, so that it watches
// again as soon as the host shares again.
async function retryForever() {
  let pauseMs = 1000;
  let shareEnded = null;
  for (;;) {
    try {
      await connectOnce(() => {
        pauseMs = 1000;
        shareEnded = null;
      });
    } catch (err) {
      if (err instanceof ReplacedError) {
        stats.phase = "別のブラウザに交代しました";
        stats.error = null;
        render();
        resume.hidden = false;
        return;
      }
      if (err instanceof ShareEndedError) shareEnded = err;
      else if (!(err instanceof HostUnreachableError)) shareEnded = null;
      stats.phase = shareEnded ? shareEndedPhase : "再接続待機中";
      stats.error = shareEnded ? shareEnded.reason : String(err);
      render();
      console.warn("[veltrasol] 接続に失敗、再接続します", err);
    }
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
    pauseMs = Math.min(pauseMs * 2, 15000);
  }
}

resume.addEventListener("click", () => {
  resume.hidden = true;
  pageId = newPageId();
  stats.phase = "再接続待機中";
  render();
  retryForever();
});

retryForever();
render();
</script>
</body>
</html>
)page";

// Counts the characters the CR LF form will need, which is the source length plus one for each
// line feed. For example, "a\nb" gives 1 + 2 + 1 = 4. The text must end with a NUL, and that NUL
// is not counted.
constexpr std::size_t with_crlf_size(const char* text) {
  std::size_t n = 0;
  // Only a line feed gets an extra byte. A carriage return already in the text is counted once, so
  // an existing CR LF pair would grow to CR CR LF.
  for (; *text; ++text) n += *text == '\n' ? 2 : 1;
  return n;
}

// N must be exactly with_crlf_size(text); a smaller N would write past the array's end, so kPage
// would not be a constant expression. The result holds no NUL terminator, because every one of the
// N slots is filled with page text.
template <std::size_t N>
constexpr std::array<char, N> with_crlf(const char* text) {
  // The value-initialisation is needed because a constexpr function may not leave array elements
  // uninitialised; every slot is then written in the loop below.
  std::array<char, N> out{};
  std::size_t i = 0;
  for (; *text; ++text) {
    // The CR is put in front of the LF it pairs with. Tracing "a\nb" through the loop gives 'a',
    // '\r', '\n', 'b', with i ending at 4, which equals N.
    if (*text == '\n') out[i++] = '\r';
    out[i++] = *text;
  }
  return out;
}

// This runs entirely at compile time, so the page is stored once as static constant data and no
// conversion happens at run time. The raw string opens directly on "<!DOCTYPE" and closes after
// "</html>" and a line feed, so the served text starts with no blank line and ends with a CR LF.
constexpr auto kPage = with_crlf<with_crlf_size(kPageSource)>(kPageSource);

}  // namespace

// The view spans kPage by its size rather than by a terminator, since the array has no NUL. It
// points into static storage, so it stays valid for the whole run of the program, and every call
// returns the same bytes.
std::string_view viewer_page() { return {kPage.data(), kPage.size()}; }

}  // namespace vt::transport

// Opens a direct-mode host's viewer page in the system Chromium, as a person on the LAN would, and
// reports once every 500 ms, one JSON line on standard output: the overlay's text, the video
// element's decoded frame count and picture size, how many offers the page has posted and whether
// its resume button is shown, and where the overlay's error line lies (the box of its text and the
// viewport's size, or null). SIGUSR1 presses that button. Runs until it is ended.
// With --viewport WxH the page has that size (1280x720 without it).
// With --presented-frames each report also lists the frames presented since the last one, as
// [wall-clock ms when requestVideoFrameCallback ran, red, green, blue of the picture's centre,
// wall-clock ms when its last packet was received (0 if unknown)].
// SIGUSR2 writes one line {"snapshot": {"width", "height", "luma"}}: the picture shown now, as
// BT.601 luma (0.299 R + 0.587 G + 0.114 B, rounded) of every pixel, row by row, in Base64.
// With --inbound-stats each report also lists, as "inbound", the video receiver's counters as the
// page's peer connection gave them every 100 ms since the last report: [wall-clock ms,
// framesDecoded, framesReceived, packetsLost, framesDropped, freezeCount, pliCount, nackCount,
// keyFramesDecoded, packetsReceived].
// With --extra-candidates IP,N the offers the page posts also name N made-up host candidates at IP
// (ports 30000 on), as a hostile page could.
//   node direct_viewer.mjs http://10.77.0.1:8787/ [--presented-frames] [--inbound-stats] [--viewport 800x600]
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const url = process.argv[2];
const presentedFrames = process.argv.includes("--presented-frames");
const inboundStats = process.argv.includes("--inbound-stats");
const viewportArg = process.argv[process.argv.indexOf("--viewport") + 1];
const [width, height] = process.argv.includes("--viewport") ? viewportArg.split("x").map(Number) : [1280, 720];
const profileDir = mkdtempSync(join(tmpdir(), "veltrasol-viewer-"));
const context = await chromium.launchPersistentContext(profileDir, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width, height },
  args: [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--autoplay-policy=no-user-gesture-required",
    // Chromium's mDNS responder fails to start now and then inside the test namespaces, and the
    // page's ICE gathering then never completes: the browser offers its real address instead of
    // an mDNS name (the host's handling of .local candidates is covered by the SDP tests).
    "--disable-features=WebRtcHideLocalIpsWithMdns",
  ],
});
const stop = async () => {
  await context.close().catch(() => {});
  rmSync(profileDir, { recursive: true, force: true });
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

const page = context.pages()[0] ?? (await context.newPage());
let offers = 0;
page.on("request", (request) => {
  if (request.method() === "POST" && new URL(request.url()).pathname === "/offer") offers += 1;
});
process.on("SIGUSR1", () => {
  page.click("#resume").catch((err) => process.stderr.write(`resume: ${err}\n`));
});
process.on("SIGUSR2", () => {
  page
    .evaluate(() => {
      const video = document.getElementById("v");
      const canvas = document.createElement("canvas");
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const context = canvas.getContext("2d");
      context.drawImage(video, 0, 0);
      const rgba = context.getImageData(0, 0, canvas.width, canvas.height).data;
      const luma = new Uint8Array(canvas.width * canvas.height);
      for (let i = 0; i < luma.length; i++)
        luma[i] = Math.round(0.299 * rgba[4 * i] + 0.587 * rgba[4 * i + 1] + 0.114 * rgba[4 * i + 2]);
      let binary = "";
      for (let i = 0; i < luma.length; i += 8192) binary += String.fromCharCode(...luma.subarray(i, i + 8192));
      return { width: canvas.width, height: canvas.height, luma: btoa(binary) };
    })
    .then((snapshot) => process.stdout.write(JSON.stringify({ snapshot }) + "\n"))
    .catch((err) => process.stderr.write(`snapshot: ${err}\n`));
});
if (process.argv.includes("--extra-candidates")) {
  const [ip, count] = process.argv[process.argv.indexOf("--extra-candidates") + 1].split(",");
  const lines = Array.from({ length: Number(count) }, (_, i) => `a=candidate:${9000 + i} 1 udp 2122260223 ${ip} ${30000 + i} typ host\r\n`);
  await page.route("**/offer", (route) => {
    const body = JSON.parse(route.request().postData());
    body.sdp = body.sdp.replace(/(a=mid:[^\r\n]*\r\n)/, `$1${lines.join("")}`);
    route.continue({ postData: JSON.stringify(body) });
  });
}
if (inboundStats) {
  // The page keeps its peer connection to itself: every one it makes is noted before it runs.
  await page.addInitScript(() => {
    window.inbound = [];
    const connections = [];
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = function (...args) {
      const pc = new Native(...args);
      connections.push(pc);
      return pc;
    };
    window.RTCPeerConnection.prototype = Native.prototype;
    setInterval(async () => {
      const pc = connections[connections.length - 1];
      if (!pc) return;
      const stats = await pc.getStats().catch(() => null);
      stats?.forEach((s) => {
        if (s.type !== "inbound-rtp" || s.kind !== "video") return;
        window.inbound.push([performance.timeOrigin + performance.now(), s.framesDecoded ?? 0, s.framesReceived ?? 0,
                             s.packetsLost ?? 0, s.framesDropped ?? 0, s.freezeCount ?? 0, s.pliCount ?? 0,
                             s.nackCount ?? 0, s.keyFramesDecoded ?? 0, s.packetsReceived ?? 0]);
      });
    }, 100);
  });
}
await page.goto(url);
if (presentedFrames) {
  await page.evaluate(() => {
    window.presented = [];
    const video = document.getElementById("v");
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const onFrame = (now, metadata) => {
      if (video.videoWidth) {
        context.drawImage(video, video.videoWidth / 2, video.videoHeight / 2, 1, 1, 0, 0, 1, 1);
        const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
        const received = metadata.receiveTime ? performance.timeOrigin + metadata.receiveTime : 0;
        window.presented.push([performance.timeOrigin + now, r, g, b, received]);
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    // A page on a real display is drawn at every refresh; headless Chromium draws only when
    // something asks, and a video frame could wait there for the next report's evaluation.
    const refresh = () => requestAnimationFrame(refresh);
    refresh();
  });
}
// With --probe FX,FY each report also gives, as "probe", the red, green and blue of the picture
// shown at that place (fractions of the picture's width and height), e.g. --probe 0.8,0.5.
const probeAt = process.argv.includes("--probe")
  ? process.argv[process.argv.indexOf("--probe") + 1].split(",").map(Number)
  : null;
for (;;) {
  const report = await page.evaluate(([withFrames, withInbound]) => {
    const video = document.getElementById("v");
    const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : null;
    const overlay = document.getElementById("overlay");
    const errorLine = () => {
      const text = overlay.firstChild;
      const at = text ? text.data.indexOf("エラー: ") : -1;
      if (at < 0) return null;
      const range = document.createRange();
      range.setStart(text, at);
      range.setEnd(text, text.data.length);
      const box = range.getBoundingClientRect();
      return { left: box.left, top: box.top, right: box.right, bottom: box.bottom,
               viewportWidth: innerWidth, viewportHeight: innerHeight };
    };
    return {
      overlay: overlay.textContent,
      errorLine: errorLine(),
      frames: quality ? quality.totalVideoFrames : 0,
      width: video.videoWidth,
      height: video.videoHeight,
      resumeShown: document.getElementById("resume")?.hidden === false,
      presented: withFrames ? window.presented.splice(0) : undefined,
      inbound: withInbound ? window.inbound.splice(0) : undefined,
    };
  }, [presentedFrames, inboundStats]).catch((err) => ({ error: String(err) }));
  report.offers = offers;
  if (probeAt) {
    report.probe = await page.evaluate(([fx, fy]) => {
      const video = document.getElementById("v");
      if (!video.videoWidth) return undefined;
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 1;
      const context = canvas.getContext("2d");
      context.drawImage(video, video.videoWidth * fx, video.videoHeight * fy, 1, 1, 0, 0, 1, 1);
      return Array.from(context.getImageData(0, 0, 1, 1).data.slice(0, 3));
    }, probeAt).catch(() => undefined);
  }
  process.stdout.write(JSON.stringify(report) + "\n");
  await new Promise((resolve) => setTimeout(resolve, 500));
}

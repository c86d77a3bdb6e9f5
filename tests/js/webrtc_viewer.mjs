// A WebRTC viewer in the system Chromium, driven over stdin/stdout with one JSON object per line,
// for end-to-end tests of the host's WebRTC layer.
//
// Out: {"event":"offer","sdp"} once the recvonly video offer has gathered every candidate;
//      {"event":"answered"} or {"event":"error","message"} after an answer; {"event":"stats",...};
//      {"event":"closed"}.
// In:  {"cmd":"answer","sdp"}, {"cmd":"stats"}, {"cmd":"close"} (closes the connection and exits).
// Arguments: --loopback (a loopback-only namespace: fake camera so that Chromium gathers at all);
//            --stun <host:port> (a STUN server for the browser's own server-reflexive candidate);
//            --connections <n> (n connections in the one page, as n viewers would make: n offers,
//            each with its "index", which an answer names too; stats and close are the first's).
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const loopback = process.argv.includes("--loopback");
const stunAt = process.argv.indexOf("--stun");
const iceServers = stunAt > 0 ? [{ urls: `stun:${process.argv[stunAt + 1]}` }] : [];
const connectionsAt = process.argv.indexOf("--connections");
const connections = connectionsAt > 0 ? Number(process.argv[connectionsAt + 1]) : 1;
const send = (object) => process.stdout.write(JSON.stringify(object) + "\n");

const profileDir = mkdtempSync(join(tmpdir(), "veltrasol-viewer-"));
const args = [
  "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--autoplay-policy=no-user-gesture-required",
  // Chromium's mDNS responder fails to start now and then inside the test namespaces, and the
  // page's ICE gathering then never completes: the browser offers its real address instead of an
  // mDNS name (the host's handling of .local candidates is covered by the SDP tests).
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];
if (loopback) {
  args.push("--allow-loopback-in-peer-connection", "--use-fake-ui-for-media-stream",
            "--use-fake-device-for-media-stream");
}
const context = await chromium.launchPersistentContext(profileDir, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args,
});

async function shutdown(code) {
  try { await context.close(); } catch {}
  rmSync(profileDir, { recursive: true, force: true });
  process.exit(code);
}

try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setContent("<video id=v autoplay muted playsinline></video>");
  const offers = await page.evaluate(async ([useCamera, iceServers, count]) => {
    if (useCamera) {
      const stream = await navigator.mediaDevices.getUserMedia({ video: true });
      stream.getTracks().forEach((t) => t.stop());
    }
    window.pcs = Array.from({ length: count }, () => new RTCPeerConnection({ iceServers }));
    const pc = window.pcs[0];
    window.pc = pc;
    window.states = [];
    pc.onconnectionstatechange = () => window.states.push(pc.connectionState);
    pc.ontrack = (e) => {
      const v = document.getElementById("v");
      v.srcObject = new MediaStream([e.track]);
      v.play().catch(() => {});
    };
    const offerOf = async (pc) => {
      pc.addTransceiver("video", { direction: "recvonly" });
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === "complete") return resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && resolve();
      });
      return pc.localDescription.sdp;
    };
    return Promise.all(window.pcs.map(offerOf));
  }, [loopback, iceServers, connections]);
  offers.forEach((sdp, index) => send({ event: "offer", sdp, index }));

  for await (const line of createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const message = JSON.parse(line);
    if (message.cmd === "answer") {
      try {
        await page.evaluate(([sdp, index]) => window.pcs[index].setRemoteDescription({ type: "answer", sdp }),
                            [message.sdp, message.index ?? 0]);
        send({ event: "answered" });
      } catch (e) {
        send({ event: "error", message: String(e) });
      }
    } else if (message.cmd === "stats") {
      send(await page.evaluate(async () => {
        const out = { event: "stats", framesDecoded: 0, frameWidth: 0, frameHeight: 0, packetsReceived: 0,
                      pliCount: 0, firCount: 0, nackCount: 0, codec: "", connectionState: window.pc.connectionState,
                      transportState: window.pc.getReceivers()[0]?.transport?.state ?? "",
                      states: window.states, localPort: 0, remoteType: "", remoteAddress: "", remotePort: 0 };
        const report = await window.pc.getStats();
        report.forEach((s) => {
          if (s.type === "inbound-rtp" && s.kind === "video") {
            for (const k of ["framesDecoded", "frameWidth", "frameHeight", "packetsReceived", "pliCount",
                             "firCount", "nackCount"]) {
              out[k] = s[k] ?? 0;
            }
            const codec = s.codecId && report.get(s.codecId);
            out.codec = codec ? codec.mimeType : "";
          }
          // The pair in use: our own port, and which of the host's candidates carries the media.
          if (s.type === "transport" && s.selectedCandidatePairId) {
            const pair = report.get(s.selectedCandidatePairId);
            const local = pair && report.get(pair.localCandidateId);
            const remote = pair && report.get(pair.remoteCandidateId);
            if (local) out.localPort = local.port ?? 0;
            if (remote) {
              out.remoteType = remote.candidateType ?? "";
              out.remoteAddress = remote.address ?? "";
              out.remotePort = remote.port ?? 0;
            }
          }
        });
        return out;
      }));
    } else if (message.cmd === "close") {
      await page.evaluate(() => window.pc.close());
      send({ event: "closed" });
      break;
    }
  }
  await shutdown(0);
} catch (e) {
  process.stderr.write(`viewer failed: ${e?.stack ?? e}\n`);
  send({ event: "error", message: String(e) });
  await shutdown(1);
}

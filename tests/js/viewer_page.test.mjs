import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./page_harness.mjs";
import { answerBody, openViewerPage } from "./viewer_page_harness.mjs";

const json = (body) => (route) =>
  route.fulfill({ status: 200, body: JSON.stringify(body), headers: { "Content-Type": "application/json" } });
const answer = (route) =>
  route.fulfill({ status: 200, body: answerBody, headers: { "Content-Type": "application/json" } });
const unreachable = (route) => route.abort("connectionrefused");

async function until(holds, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!holds()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const errorLine = (overlay) => overlay.split("\n").find((line) => line.startsWith("エラー: ")) ?? null;

describe("viewer page", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const code of ["failed", "connectionrefused", "connectionreset"]) {
    test(`an offer that gets no answer (${code}) is told in the page's words`, async () => {
      const viewer = await openViewerPage(browser.context, {
        "/ice-config": (route) => route.abort(code),
        "/offer": (route) => route.abort(code),
      });
      const overlay = await viewer.overlayWhere((text) => errorLine(text) !== null);
      assert.equal(errorLine(overlay), "エラー: Error: ホストに接続できません", overlay);
      assert.match(overlay, /状態: 再接続待機中/);
      assert.deepEqual(viewer.pageErrors, []);
      await viewer.page.close();
    });
  }

  const sizeError = "キャプチャ対象のサイズが640x480から800x600に変わりました。一度配信を停止し、再度開始してください。";
  const hostilePrefix = "<b>bold</b> second line evil ";
  const cases = [
    { name: "after a Stop, when the connection's end comes first", reason: null, shown: null, connectionFirst: true },
    { name: "with the run's error", reason: sizeError, shown: sizeError },
    {
      name: "with markup, control characters and no end to it",
      reason: "<b>bold</b>\n\tsecond\u0007line\u202Eevil " + "x".repeat(1000),
      shown: hostilePrefix + "x".repeat(300 - hostilePrefix.length) + "…",
    },
  ];
  for (const { name, reason, shown, connectionFirst } of cases) {
    test(`the host's end of the share is shown ${name}, while the host cannot be reached`, async () => {
      const held = [];
      const host = {
        "/ice-config": json({ iceServers: [] }),
        "/offer": answer,
        "/share-end": (route) => held.push(route),
      };
      const viewer = await openViewerPage(browser.context, host);
      await viewer.overlayWhere((text) => text.includes("状態: 接続済み"));
      await until(() => held.length === 1, "the page to ask for the end of the share");

      host["/offer"] = unreachable;
      host["/ice-config"] = unreachable;
      if (connectionFirst) await viewer.endConnection();
      await json({ reason })(held[0]);
      const ended = await viewer.overlayWhere((text) => text.includes("ホストが配信を終了しました"));
      assert.match(ended, /\n状態: ホストが配信を終了しました\n/);
      assert.equal(errorLine(ended), shown === null ? null : `エラー: ${shown}`, ended);
      assert.ok(await viewer.overlayIsText());

      // The page goes on trying; a host that cannot be reached leaves the end on show.
      const offers = viewer.requests["/offer"];
      await until(() => viewer.requests["/offer"] > offers, "a new attempt", 5000);
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(await viewer.overlay(), ended);

      // The host shares again: the page watches, and the end is gone.
      host["/offer"] = answer;
      host["/ice-config"] = json({ iceServers: [] });
      const watching = await viewer.overlayWhere((text) => text.includes("状態: 接続済み"));
      assert.equal(errorLine(watching), null, watching);
      assert.deepEqual(viewer.pageErrors, []);
      await viewer.page.close();
    });
  }
});

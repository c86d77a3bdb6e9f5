// Loads the window page from gui/ into the system Chromium, under the shell's content security
// policy, with a stand-in for the shell's bridge that records every invocation and answers from a
// table the test gives.
import { chromium } from "playwright-core";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const guiDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "gui");
const origin = "http://veltrasol.page.test";
const contentSecurityPolicy =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:";
const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

export const pageUrl = `${origin}/index.html`;

export async function launchBrowser() {
  const profileDir = mkdtempSync(join(tmpdir(), "veltrasol-page-"));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 560, height: 760 },
    args: [
      "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  // Only the page's own files exist; every other request fails, as no network is wanted.
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) {
      return route.abort();
    }
    const relative = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
    let body;
    try {
      body = readFileSync(join(guiDir, relative));
    } catch {
      return route.fulfill({ status: 404, body: "" });
    }
    return route.fulfill({
      status: 200,
      body,
      headers: {
        "Content-Type": contentTypes[extname(relative)] ?? "application/octet-stream",
        "Content-Security-Policy": contentSecurityPolicy,
      },
    });
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profileDir, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its own script: the bridge global of the shell, answering every command
// from `responses`. A response is {value}, {error} or "pending" (settled later by the test); a
// response with `byArgs` picks an entry by the JSON text of the arguments.
function installBridge(responses) {
  const listeners = {};
  const calls = [];
  const waiting = new Map();
  const pick = (command, args) => {
    const entry = responses[command];
    if (entry && entry.byArgs) {
      return entry.byArgs[JSON.stringify(args)] ?? entry.otherwise;
    }
    return entry;
  };
  window.__bridge = {
    responses,
    calls,
    violations: [],
    emit(name, payload) {
      for (const handler of listeners[name] ?? []) {
        handler(payload);
      }
    },
    settle(index, outcome) {
      const { resolve, reject } = waiting.get(index);
      waiting.delete(index);
      if ("error" in outcome) {
        reject(outcome.error);
      } else {
        resolve(outcome.value);
      }
    },
  };
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__bridge.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.veltrasol = {
    invoke(command, args) {
      const index = calls.length;
      calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      const outcome = pick(command, args);
      return new Promise((resolve, reject) => {
        if (outcome === "pending") {
          waiting.set(index, { resolve, reject });
        } else if (outcome === undefined) {
          reject(`no answer for ${command}`);
        } else if ("error" in outcome) {
          reject(outcome.error);
        } else {
          resolve(outcome.value);
        }
      });
    },
    listen(name, handler) {
      (listeners[name] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// Opens the page with the given answers and waits until its script has run.
export async function openPage(browser, responses) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(5000);
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript(installBridge, responses);
  await page.goto(pageUrl);
  return {
    page,
    pageErrors,
    calls: () => page.evaluate(() => window.__bridge.calls),
    callsOf: async (command) =>
      (await page.evaluate(() => window.__bridge.calls)).filter((c) => c.command === command),
    setResponse: (command, outcome) =>
      page.evaluate(([c, o]) => { window.__bridge.responses[c] = o; }, [command, outcome]),
    emitStatus: (status) => page.evaluate((s) => window.__bridge.emit("host-status", s), status),
    settle: (index, outcome) =>
      page.evaluate(([i, o]) => window.__bridge.settle(i, o), [index, outcome]),
    violations: () => page.evaluate(() => window.__bridge.violations),
    // Lets the page's pending promise reactions run.
    idle: () => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0))),
  };
}

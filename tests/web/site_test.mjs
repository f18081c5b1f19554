// The site folder served from a web address, as a person would use it: installed as an app in
// Chromium (through the DevTools protocol), its .pdb handler opening a database in the app's window;
// after one visit, converting with no network in every engine; a new version served at the same
// address taking over without mixing with the old one. A static server started here on 127.0.0.1
// serves the folder, and stands for the network going away by refusing every connection.
//   PALMCONV_ENGINES=firefox PALMCONV_SITE=build/web/site SCREENSHOTS=build/web \
//   node --test site_test.mjs
import {after, before, describe, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import {chromium} from "playwright-core";
import {basePage, chromiumOptions, startXvfb} from "./engines.mjs";
import {chosenEngines, launch, top, waitForResults} from "./page_driver.mjs";

const site = path.resolve(top, process.env.PALMCONV_SITE ?? "build/web/site");
const screenshots = process.env.SCREENSHOTS;
const golden = path.join(top, "tests/golden/decode");
const databases = ["one_record", "edge_lengths", "long_record0"];
// What marks the next version's page, beside its version in the service worker.
const NEXT_MARK = '<meta name="palmconv-test" content="the next version">';

let scratch;
let next;     // the next version of the site
let torn;     // a host caught halfway through updating: the next service worker, the old page
let server;

// The version a site's service worker keeps.
const versionOf = (folder) =>
  fs.readFileSync(path.join(folder, "service-worker.js"), "utf8").match(/"version": "([^"]+)"/)[1];

// A static server for `root` (changed at will) on 127.0.0.1; while `down`, it refuses every
// connection, as a host out of reach would. `served` lists the paths it answered.
function startServer() {
  const types = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".webmanifest": "application/manifest+json", ".png": "image/png",
                 ".txt": "text/plain; charset=utf-8"};
  const state = {root: site, down: false, served: [], sockets: new Set()};
  const httpServer = http.createServer((request, response) => {
    if (state.down) {
      request.socket.destroy();
      return;
    }
    const url = new URL(request.url, "http://127.0.0.1");
    const name = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
    const file = path.join(state.root, name);
    if (name.includes("/") || !fs.existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    state.served.push(url.pathname);
    response.writeHead(200, {"Content-Type": types[path.extname(name)] ?? "application/octet-stream",
                             "Cache-Control": "no-cache"});
    response.end(fs.readFileSync(file));
  });
  httpServer.on("connection", (socket) => {
    if (state.down) {
      socket.destroy();
      return;
    }
    state.sockets.add(socket);
    socket.on("close", () => state.sockets.delete(socket));
  });
  return new Promise((resolve) => httpServer.listen(0, "127.0.0.1", () => {
    state.origin = `http://127.0.0.1:${httpServer.address().port}`;
    state.setDown = (down) => {
      state.down = down;
      if (down) for (const socket of state.sockets) socket.destroy();
    };
    state.close = () => new Promise((done) => {
      for (const socket of state.sockets) socket.destroy();
      httpServer.close(done);
    });
    resolve(state);
  }));
}

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "palmconv-site-"));
  next = path.join(scratch, "next");
  fs.cpSync(site, next, {recursive: true});
  const page = path.join(next, "index.html");
  fs.writeFileSync(page, fs.readFileSync(page, "utf8").replace("<head>\n", `<head>\n${NEXT_MARK}\n`));
  execFileSync("python3", [path.join(top, "src/web/make_site.py"), next, versionOf(site) + "-next"]);
  torn = path.join(scratch, "torn");
  fs.cpSync(site, torn, {recursive: true});
  fs.copyFileSync(path.join(next, "service-worker.js"), path.join(torn, "service-worker.js"));
  server = await startServer();
});

after(async () => {
  await server?.close();
  fs.rmSync(scratch, {recursive: true, force: true});
});

// A copy of a golden database in a folder of its own, and the conversion it must give.
function database(name) {
  const folder = fs.mkdtempSync(path.join(scratch, "in-"));
  const file = path.join(folder, name + ".pdb");
  fs.copyFileSync(path.join(golden, name + ".pdb"), file);
  return {file, output: name + ".hdb", bytes: fs.readFileSync(path.join(golden, name + ".hdb"))};
}

// The output of the list's entry `index` (from 1), saved through its link as a person would:
// the name Chromium saves it under, and its bytes.
async function saved(page, index) {
  const selector = `#results > li:nth-child(${index}) a[download]`;
  const [download] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
  return {name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path())};
}

function assertConverted(found, expected) {
  assert.equal(found.name, expected.output);
  assert.ok(found.bytes.equals(expected.bytes), expected.output + ": bytes differ");
}

// Waits until the page's service worker has kept the version and controls the page.
const kept = (page) => page.waitFor(async () =>
  navigator.serviceWorker.controller !== null && (await caches.keys()).length > 0, [], 60_000);

// The names of the caches the origin holds.
const cacheNames = (page) => page.evaluate(() => caches.keys());

// The names of the caches once they are `count`, as a page sees them (another context's change
// may reach it a moment later).
async function settledCaches(page, count) {
  await page.waitFor(async (count) => (await caches.keys()).length === count, [count], 10_000)
      .catch(() => {});
  return cacheNames(page);
}

describe("the site in Chromium, installed as an app", {skip: !chosenEngines().includes("chromium")}, () => {
  let xvfb;
  let profile;
  let context;
  let cdp;
  let manifestId;

  before(async () => {
    // Headless, Chromium opens an app in a plain tab: a real window needs a display, a virtual one.
    xvfb = await startXvfb();
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "palmconv-chromium-app-"));
    context = await chromium.launchPersistentContext(profile, {
      ...chromiumOptions(), headless: false, env: {...process.env, DISPLAY: xvfb.display},
      viewport: null});
    cdp = await context.browser().newBrowserCDPSession();
    manifestId = server.origin + "/";
  });

  after(async () => {
    await context?.close();
    await xvfb?.stop();
    if (profile) fs.rmSync(profile, {recursive: true, force: true});
  });

  // A page of the profile opened at the site, as playwright's page with the engines' waitFor.
  async function open(url = server.origin + "/") {
    const raw = await context.newPage();
    await raw.goto(url);
    return withWait(raw);
  }

  // Polled from outside, as every engine's page is: the page's security policy lets no string be
  // evaluated inside it.
  function withWait(raw) {
    return Object.assign(raw, {waitFor: basePage("chromium", raw.evaluate.bind(raw)).waitFor});
  }

  test("installs from its manifest with a .pdb handler, and converts a database opened with it", async () => {
    server.root = site;
    const page = await open();
    await kept(page);
    const pageCdp = await context.newCDPSession(page);
    assert.deepEqual((await pageCdp.send("Page.getInstallabilityErrors")).installabilityErrors, []);
    const manifest = await pageCdp.send("Page.getAppManifest");
    assert.deepEqual(manifest.errors, []);
    assert.equal(manifest.url, server.origin + "/manifest.webmanifest");
    await pageCdp.detach();
    await cdp.send("PWA.install", {manifestId, installUrlOrBundleUrl: manifestId});
    // Installed through the DevTools protocol, Chromium opens the app in a browser tab until it is
    // set to open in a window of its own, as a person's "Open in window" does.
    await cdp.send("PWA.changeAppUserSettings", {manifestId, displayMode: "standalone"});
    const state = await cdp.send("PWA.getOsAppState", {manifestId});
    assert.deepEqual(state.fileHandlers.map((handler) => handler.accepts), [[{
      mediaType: "application/vnd.palm", fileExtensions: [".pdb"]}]]);
    await page.close();

    const wanted = database("one_record");
    // The app's window is the profile's page at the app's address (Playwright tells of it by no
    // event: headless, it may be a blank page of the profile's that the app took).
    const {targetIds} = await cdp.send("PWA.launchFilesInApp", {manifestId, files: [wanted.file]});
    assert.equal(targetIds.length, 1);
    let window;
    for (const end = Date.now() + 60_000; !(window = context.pages().find((p) => p.url() === manifestId));) {
      if (Date.now() > end) throw new Error("no window of the app");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const app = withWait(window);
    await app.waitForLoadState();
    assert.equal(await app.evaluate(() => matchMedia("(display-mode: standalone)").matches), true,
                 "not the app's window");
    await waitForResults(app, 1);
    assertConverted(await saved(app, 1), wanted);
    // Another file opened with the app joins the list of the window already open.
    const second = database("edge_lengths");
    await cdp.send("PWA.launchFilesInApp", {manifestId, files: [second.file]});
    await waitForResults(app, 1, 1);
    assertConverted(await saved(app, 2), second);
    assert.equal(context.pages().filter((p) => p.url().startsWith(server.origin)).length, 1);
    if (screenshots) {
      // The window as the display shows it, with the title bar Chromium draws for the app.
      const env = {...process.env, DISPLAY: xvfb.display};
      const [id] = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "palmconv"], {env})
          .toString().trim().split("\n");
      execFileSync("import", ["-window", id, path.join(screenshots, "app-window.png")], {env});
    }
    await app.close();
  });

  test("converts a chosen file with no network after the first visit", async () => {
    server.root = site;
    const warm = await open();
    await kept(warm);
    await warm.close();
    await context.setOffline(true);
    server.setDown(true);
    try {
      const served = server.served.length;
      const page = await open();
      const wanted = database("edge_lengths");
      await page.setInputFiles("#files", [wanted.file]);
      await waitForResults(page, 1);
      assertConverted(await saved(page, 1), wanted);
      assert.equal(server.served.length, served, "the host was reached");
      await page.close();
    } finally {
      server.setDown(false);
      await context.setOffline(false);
    }
  });

  test("a new version at the same address takes over whole, never mixed with the old", async () => {
    server.root = site;
    const old = await open();
    await kept(old);
    const [oldCache] = await cacheNames(old);
    assert.equal(await old.evaluate((mark) => document.head.innerHTML.includes(mark), NEXT_MARK), false);

    // A host halfway through its update: the new service worker beside the old page. The new
    // version is refused whole, and the old one stays, cache and all.
    server.root = torn;
    const refused = await old.evaluate(async () => {
      const registration = await navigator.serviceWorker.getRegistration();
      const found = new Promise((resolve) => registration.addEventListener(
          "updatefound", () => resolve(registration.installing), {once: true}));
      await registration.update();
      const installing = await found;
      return new Promise((resolve) => {
        const settled = () => {
          if (["redundant", "activated"].includes(installing.state)) resolve(installing.state);
        };
        installing.addEventListener("statechange", settled);
        settled();
      });
    });
    assert.equal(refused, "redundant");
    assert.deepEqual(await settledCaches(old, 1), [oldCache]);
    assert.equal(await old.evaluate(() => document.getElementById("update").hidden), true);

    // The whole new version: it takes over, the page says so, the old version's cache goes.
    server.root = next;
    // Asked again until it comes, as a page left open asks: an update asked for while the browser
    // still checks the torn one is answered by that check.
    await old.waitFor(async () => {
      if (!document.getElementById("update").hidden) return true;
      await (await navigator.serviceWorker.getRegistration()).update().catch(() => {});
      return false;
    }, [], 60_000);
    if (screenshots) await old.screenshot({path: path.join(screenshots, "update-notice.png")});
    const caches = await settledCaches(old, 1);
    assert.equal(caches.length, 1);
    assert.notEqual(caches[0], oldCache);
    assert.ok(caches[0].includes(versionOf(next)), caches[0]);

    // The open page goes on converting as the version it is.
    const wanted = database("long_record0");
    await old.setInputFiles("#files", [wanted.file]);
    await waitForResults(old, 1);
    assertConverted(await saved(old, 1), wanted);
    assert.equal(await old.evaluate((mark) => document.head.innerHTML.includes(mark), NEXT_MARK), false);

    // The next load is the new version's, even with no network.
    server.setDown(true);
    try {
      await old.reload();
      assert.equal(await old.evaluate((mark) => document.head.innerHTML.includes(mark), NEXT_MARK), true);
      const again = database("one_record");
      await old.setInputFiles("#files", [again.file]);
      await waitForResults(old, 1);
      assertConverted(await saved(old, 1), again);
    } finally {
      server.setDown(false);
      server.root = site;
    }
    await old.close();
  });
});

// Firefox and WebKit: no installation, but the page kept for offline use all the same.
for (const engine of chosenEngines().filter((name) => name !== "chromium")) {
  test(`${engine}: after one visit, a chosen file converts with no network`, async () => {
    const browser = await launch(engine);
    try {
      server.root = site;
      const page = await browser.newPage();
      await page.goto(server.origin + "/");
      await kept(page);
      server.setDown(true);
      try {
        const served = server.served.length;
        await page.goto(server.origin + "/");
        await page.waitFor(() => document.getElementById("files") !== null);
        const wanted = database("edge_lengths");
        await page.chooseFiles("#files", [wanted.file]);
        await waitForResults(page, 1);
        assertConverted(await page.download("#results > li:nth-child(1) a[download]"), wanted);
        assert.equal(server.served.length, served, "the host was reached");
      } finally {
        server.setDown(false);
      }
      assert.deepEqual(await page.errors(), []);
      await page.close();
    } finally {
      await browser.close();
    }
  });
}

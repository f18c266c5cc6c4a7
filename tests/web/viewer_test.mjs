// Loads the viewer page from a running server in Debian's headless Chromium and checks that a
// frame is shown, the detection list with each box's plate text, the list of plates read, stage
// times, the camera's state and its events with their thumbnails are rendered, the snapshot link
// gives the picture, a page of another origin pointed at the server shows its state and saves its
// picture, frames keep arriving, and the page reconnects on its own when the server is restarted.
// Usage: node viewer_test.mjs SERVER_PROGRAM SCREENSHOT.png
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { check, freePort, startServer, stopServer } from "./harness.mjs";

const [serverProgram, screenshotPath] = process.argv.slice(2);
if (!serverProgram || !screenshotPath) {
  console.error("usage: node viewer_test.mjs SERVER_PROGRAM SCREENSHOT.png");
  process.exit(2);
}

const userDataDir = mkdtempSync(join(tmpdir(), "viewer-test-"));
let server = null;
let context = null;
let failed = false;
try {
  const port = await freePort();
  server = await startServer(serverProgram, port, "A");

  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => { console.error("page error: " + error.message); failed = true; });

  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => document.getElementById("frame").naturalWidth === 1920,
                             null, { timeout: 15000 });
  check(true, "a 1920x1080 frame is shown");

  const label = () => page.locator("#detections li").first().textContent();
  await page.waitForFunction(
    () => document.querySelector("#detections li")?.textContent.includes("License plate A"),
    null, { timeout: 10000 });
  const item = await label();
  check(item.includes("87.3 %") && item.includes("VIEWA 0.91") && item.includes("#1") &&
        item.includes("x 320") && item.includes("h 30"),
        `the detection list shows the box, its text and track: "${item.trim()}"`);
  const times = await page.evaluate(() =>
    ["pre", "inf", "post", "total"].map((k) => document.getElementById("time-" + k).textContent));
  check(times.join(" ") === "2.3 8.1 1.5 11.9", `stage times shown: ${times.join(" ")}`);

  // The state panel: the page's own two connections, and the server's last error.
  await page.waitForFunction(
    () => document.getElementById("state-clients").textContent === "1 / 1" &&
          document.getElementById("state-error").textContent.includes("viewer test error A"),
    null, { timeout: 10000 });
  const state = await page.evaluate(() =>
    ["camera", "dropped", "uptime"].map((k) => document.getElementById("state-" + k).textContent));
  check(state[0] === "0.0 fps" && state[1] === "0" && state[2].endsWith(" s"),
        `the state panel shows the camera's figures: ${state.join(", ")}`);
  const snapshot = await page.evaluate(async () => {
    const answer = await fetch(document.getElementById("snapshot").href);
    const picture = await createImageBitmap(await answer.blob());
    return `${answer.status} ${answer.headers.get("content-type")} ${picture.width}x${picture.height}`;
  });
  check(snapshot === "200 image/jpeg 1920x1080", `the snapshot link gives the picture: ${snapshot}`);

  // The events list: the server's one event with its crop as thumbnail, linked to the frame.
  await page.waitForFunction(
    () => document.querySelector("#events li img")?.naturalWidth === 120,
    null, { timeout: 10000 });
  const firstEvent = await page.evaluate(() => {
    const li = document.querySelector("#events li");
    return `${li.textContent.trim()}|${li.querySelector("a").href.split("/").pop()}`;
  });
  check(firstEvent.startsWith("end #1 ") && firstEvent.includes("VIEWA") &&
        firstEvent.endsWith("|20260101T000000.000Z-t1-frame.jpg"),
        `the events list shows the event with its thumbnail: ${firstEvent}`);
  // Events that are not events are skipped; texts and names from the network stay text, and a
  // picture name can only address the events folder.
  const eventCases = await page.evaluate(() => {
    showEvents({ events: [null, 7, "x",
      { type: "<b>new</b>", track: 2, text: "<i>AB</i>", pictures: { crop: "../secret.jpg" } },
      { type: "update", track: 3, pictures: null }] });
    const items = [...document.querySelectorAll("#events li")];
    return {
      count: items.length,
      markup: document.querySelectorAll("#events b, #events i").length,
      src: items[0].querySelector("img")?.getAttribute("src").split("/events/")[1],
      pictures: items[1].querySelectorAll("img").length,
    };
  });
  check(eventCases.count === 2 && eventCases.markup === 0 &&
        eventCases.src === "..%2Fsecret.jpg" && eventCases.pictures === 0,
        `hostile events are shown safely: ${JSON.stringify(eventCases)}`);
  const emptied = await page.evaluate(() => {
    showEvents({ events: [] });
    return document.querySelector("#events li").textContent;
  });
  check(emptied === "No events yet", `an empty list says so: ${emptied}`);

  // The page from another origin pointed at this camera (?server=host:port): "localhost" and
  // "127.0.0.1" are different origins. Its state panel fills and its snapshot link saves the picture.
  const remote = await context.newPage();
  remote.on("pageerror", (error) => { console.error("page error: " + error.message); failed = true; });
  await remote.goto(`http://localhost:${port}/?server=127.0.0.1:${port}`);
  await remote.waitForFunction(
    () => document.getElementById("state-error").textContent.includes("viewer test error A"),
    null, { timeout: 10000 });
  check(true, "a page of another origin shows the camera's state");
  const [download] = await Promise.all([remote.waitForEvent("download"), remote.click("#snapshot")]);
  const saved = readFileSync(await download.path());
  check(download.suggestedFilename() === "snapshot.jpg" && saved.length > 1000 &&
        saved[0] === 0xff && saved[1] === 0xd8,
        `a page of another origin saves the picture: ${download.suggestedFilename()}, ${saved.length} bytes`);
  await remote.close();

  // Documents that are not detection documents, or entries that are not detections, are ignored
  // instead of throwing in the page and freezing the list.
  const hostile = await page.evaluate(() => {
    try {
      for (const text of ["null", "5", '"text"', '{"boxes":null}', '{"boxes":[null,7,"x"]}']) {
        showDocument(text);
      }
      return document.querySelector("#detections li").textContent;
    } catch (error) {
      return "thrown: " + error;
    }
  });
  check(hostile === "No detections", `documents that are not detections are ignored: ${hostile}`);

  // The text beside each box, fed through the page's own handler. Texts that are not non-empty
  // strings are not shown; markup in a text stays text.
  const boxTexts = [
    // [box fields, the entry's text without its position line]
    [{ track: 12, text: "B21GSB", text_prob: 0.91 }, "License plate 87.3 %B21GSB 0.91#12"],
    [{ track: 13 }, "License plate 87.3 %#13"],
    [{ track: 14, text: "K7", text_prob: "high" }, "License plate 87.3 %K7#14"],
    [{ track: "15", text: "", text_prob: 0.5 }, "License plate 87.3 %"],
    [{ text: { html: "<b>x</b>" }, text_prob: 0.5 }, "License plate 87.3 %"],
    [{ track: 16, text: "<b>x</b>", text_prob: 0.5 }, "License plate 87.3 %<b>x</b> 0.50#16"],
  ];
  const shownTexts = await page.evaluate((cases) => {
    const boxes = cases.map(([fields]) => ({
      cls: 0, label: "License plate", prob: 0.873, x: 1, y: 2, w: 3, h: 4, ...fields }));
    showDocument(JSON.stringify({ boxes }));
    return {
      texts: [...document.querySelectorAll("#detections li")].map(
        (li) => li.textContent.replace(li.querySelector(".box").textContent, "")),
      markup: document.querySelectorAll("#detections b, #plates b").length,
    };
  }, boxTexts);
  boxTexts.forEach(([, expected], i) => {
    check(shownTexts.texts[i] === expected, `box text shown as "${shownTexts.texts[i]}"`);
  });
  check(shownTexts.markup === 0, "texts from the network are never inserted as markup");

  // The plates read: documents at set browser times; each step gives the list's first rows as
  // "text time prob" with times as steps. The stand-in server's own plate (track 1) may be below.
  const plateSteps = [
    // [step's boxes as [track, text, text_prob], first rows expected after it]
    [[[101, "B21GSB", 0.8]], ["B21GSB 0 0.80"]],
    [[[101, "B21GSB", 0.91]], ["B21GSB 0 0.91"]],
    [[[101, "B21GSB", 0.85], [102, null, null]], ["B21GSB 0 0.91"]],
    [[[102, "M123AB", 0.7], [101, "B21GSB", 0.9]], ["M123AB 3 0.70", "B21GSB 0 0.91"]],
    [[[101, "B21G5B", 0.6]], ["M123AB 3 0.70", "B21G5B 0 0.60"]],
    [[[103, "X1", undefined], [104, "X2", 0.5]], ["X1 5 ", "X2 5 0.50", "M123AB 3 0.70"]],
    [[[103, "X1", 0.4]], ["X1 5 0.40", "X2 5 0.50", "M123AB 3 0.70"]],
  ];
  const plateRows = await page.evaluate((steps) => {
    const RealDate = Date;
    const base = new RealDate(2024, 4, 1, 10, 0, 0).getTime();
    const stepOf = new Map();  // shown time -> step
    const results = [];
    try {
      steps.forEach(([boxes], step) => {
        const now = base + step * 61000;
        stepOf.set(new RealDate(now).toLocaleTimeString(), step);
        window.Date = class extends RealDate {
          constructor(...args) { super(...(args.length ? args : [now])); }
        };
        showDocument(JSON.stringify({ boxes: boxes.map(([track, text, text_prob]) => (
          { cls: 0, label: "License plate", prob: 0.9, x: 1, y: 2, w: 3, h: 4, track,
            ...(text === null ? {} : { text, text_prob }) })) }));
        results.push([...document.querySelectorAll("#plates-body tr")].map((row) => {
          const [text, time, prob] = [...row.cells].map((c) => c.textContent);
          return `${text} ${stepOf.get(time) ?? time} ${prob}`;
        }));
      });
    } finally {
      window.Date = RealDate;
    }
    return results;
  }, plateSteps);
  plateSteps.forEach(([, expected], i) => {
    const first = plateRows[i].slice(0, expected.length);
    check(JSON.stringify(first) === JSON.stringify(expected),
          `plates read after step ${i}: ${first.join(", ")}`);
  });

  // At most 20 entries, the oldest leave first; a track that left the list starts a new entry.
  const bounded = await page.evaluate(() => {
    const box = (track) => ({ cls: 0, prob: 0.9, x: 1, y: 2, w: 3, h: 4, track,
                              text: "T" + track, text_prob: 0.5 });
    for (let track = 201; track <= 225; ++track) showDocument(JSON.stringify({ boxes: [box(track)] }));
    const afterMany = [...document.querySelectorAll("#plates-body tr")].map((r) => r.cells[0].textContent);
    showDocument(JSON.stringify({ boxes: [box(101)] }));
    const again = [...document.querySelectorAll("#plates-body tr")].map((r) => r.cells[0].textContent);
    return { afterMany, again };
  });
  check(bounded.afterMany.length === 20 && bounded.afterMany[0] === "T225" &&
        bounded.afterMany[19] === "T206",
        `the list keeps the newest 20: ${bounded.afterMany[0]} .. ${bounded.afterMany.at(-1)}`);
  check(bounded.again.length === 20 && bounded.again[0] === "T101" && bounded.again[19] === "T207",
        `a track that left the list comes back as a new entry: ${bounded.again[0]}`);

  await page.waitForTimeout(2500);
  const fps = parseFloat(await page.locator("#fps").textContent());
  check(fps >= 5, `frames keep arriving: ${fps} fps`);
  // A refresh of the state over the connections the page already used still gets an answer.
  await page.waitForTimeout(3500);
  const refreshed = await page.locator("#state-error").textContent();
  check(refreshed.includes("viewer test error A"), `the state panel keeps refreshing: ${refreshed}`);
  await page.screenshot({ path: screenshotPath });

  await stopServer(server);
  server = null;
  await page.waitForFunction(
    () => !document.getElementById("mjpeg-status").classList.contains("open"),
    null, { timeout: 5000 });
  check(true, "the page notices that the server went away");

  server = await startServer(serverProgram, port, "B");
  await page.waitForFunction(
    () => document.querySelector("#detections li")?.textContent.includes("License plate B") &&
          document.getElementById("mjpeg-status").classList.contains("open"),
    null, { timeout: 15000 });
  check(true, "the page reconnects to the restarted server");
  // The restarted server numbers its plate track 1 again: a new entry, the older plate stays.
  await page.waitForFunction(
    () => document.querySelector("#plates-body tr")?.cells[0].textContent === "VIEWB",
    null, { timeout: 5000 });
  const afterRestart = await page.evaluate(() =>
    [...document.querySelectorAll("#plates-body tr")].map((r) => r.cells[0].textContent));
  check(afterRestart.includes("VIEWA"),
        `a plate of the restarted server does not replace the older one: ${afterRestart.slice(0, 3)}`);
  check(!failed, "no script errors on the page");
} catch (error) {
  console.error("FAILED: " + error.message);
  failed = true;
} finally {
  if (context) await context.close();
  if (server) await stopServer(server);
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

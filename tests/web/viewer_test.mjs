// Loads the viewer page from a running server in Debian's headless Chromium and checks that a
// frame is shown, the detection list, stage times and the camera's state are rendered, the
// snapshot link gives the picture, frames keep arriving, and the page reconnects on its own when
// the server is restarted.
// Usage: node viewer_test.mjs SERVER_PROGRAM SCREENSHOT.png
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [serverProgram, screenshotPath] = process.argv.slice(2);
if (!serverProgram || !screenshotPath) {
  console.error("usage: node viewer_test.mjs SERVER_PROGRAM SCREENSHOT.png");
  process.exit(2);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the server program and resolves once it reports that it listens.
function startServer(port, tag) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverProgram, [String(port), tag], { stdio: ["ignore", "pipe", "inherit"] });
    const timer = setTimeout(() => reject(new Error(`server ${tag} did not start`)), 10000);
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`server ${tag} ended with ${code}`)));
    child.stdout.on("data", (chunk) => {
      if (chunk.toString().includes("ready")) {
        clearTimeout(timer);
        resolve(child);
      }
    });
  });
}

function stopServer(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.removeAllListeners("exit");
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

function check(condition, message) {
  if (!condition) throw new Error(message);
  console.log("ok: " + message);
}

const userDataDir = mkdtempSync(join(tmpdir(), "viewer-test-"));
let server = null;
let context = null;
let failed = false;
try {
  const port = await freePort();
  server = await startServer(port, "A");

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
  check(item.includes("87.3 %") && item.includes("x 320") && item.includes("h 30"),
        `the detection list shows the box: "${item.trim()}"`);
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

  server = await startServer(port, "B");
  await page.waitForFunction(
    () => document.querySelector("#detections li")?.textContent.includes("License plate B") &&
          document.getElementById("mjpeg-status").classList.contains("open"),
    null, { timeout: 15000 });
  check(true, "the page reconnects to the restarted server");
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

// The viewer page in Debian's headless Chromium behind credentials and TLS: the server runs with a
// password file (htpasswd -B) and a certificate of a CA that this test makes with openssl. Without
// credentials, and with wrong ones, the browser gets 401; with the right ones (given as a user
// gives them to the browser's login prompt) the page shows the frames and the detections over WSS,
// which the browser opens with the session cookie of the page's answer, and the state panel fills.
// Usage: node viewer_access_test.mjs SERVER_PROGRAM
import { execSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { check, freePort, startServer, stopServer } from "./harness.mjs";

const [serverProgram] = process.argv.slice(2);
if (!serverProgram) {
  console.error("usage: node viewer_access_test.mjs SERVER_PROGRAM");
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), "viewer-access-"));
let server = null;
let browser = null;
let failed = false;
try {
  // A CA, a certificate for 127.0.0.1 signed by it, and a password file of one account.
  execSync(
    "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca_key.pem -out ca.pem -days 2 " +
      "-subj '/CN=viewer test CA' && " +
      "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr -subj '/CN=127.0.0.1' && " +
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && " +
      "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca_key.pem -CAcreateserial " +
      "-out cert.pem -days 2 -extfile ext.cnf",
    { cwd: work, stdio: "ignore" });
  const users = join(work, "users");
  writeFileSync(users, execSync("htpasswd -niB -C 4 viewer", { input: "plate watcher" }));
  chmodSync(users, 0o600);
  // Chromium trusts the test's CA through its public key's hash, for pages and WebSockets alike.
  const spki = execSync(
    "openssl x509 -in cert.pem -pubkey -noout | openssl pkey -pubin -outform der | " +
      "openssl dgst -sha256 -binary | base64", { cwd: work }).toString().trim();

  const port = await freePort();
  server = await startServer(serverProgram, port, "T", {
    LPD_CAM_AUTH_FILE: users, LPD_CAM_TLS_CERT: join(work, "cert.pem"),
    LPD_CAM_TLS_KEY: join(work, "key.pem"), LPD_CAM_BIND: "127.0.0.1" });
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           `--ignore-certificate-errors-spki-list=${spki}`],
  });
  const url = `https://127.0.0.1:${port}/`;

  for (const [name, credentials] of [["no credentials", undefined],
                                     ["wrong credentials", { username: "viewer", password: "plate" }],
                                     ["an unknown user", { username: "guest", password: "plate watcher" }]]) {
    const context = await browser.newContext({ httpCredentials: credentials });
    const page = await context.newPage();
    const answers = [];
    page.on("response", (response) => { if (response.url() === url) answers.push(response); });
    try {
      await page.goto(url);
    } catch (error) {
      // With no credentials to give, the browser cancels its login prompt and the navigation
      // ends in an error after the 401, which the response event has seen.
      if (!error.message.includes("net::ERR_INVALID_AUTH_CREDENTIALS")) throw error;
    }
    const answer = answers.at(-1);
    check(answer?.status() === 401 &&
          answer.headers()["www-authenticate"] === 'Basic realm="lpd_cam"',
          `${name}: 401 asking for Basic credentials of realm lpd_cam`);
    check((await context.cookies()).length === 0, `${name}: no session cookie`);
    await context.close();
  }

  const context = await browser.newContext({
    httpCredentials: { username: "viewer", password: "plate watcher" } });
  const page = await context.newPage();
  page.on("pageerror", (error) => { console.error("page error: " + error.message); failed = true; });
  const answer = await page.goto(url);
  check(answer.status() === 200, "the right credentials open the page over HTTPS");
  await page.waitForFunction(() => document.getElementById("frame").naturalWidth === 1920,
                             null, { timeout: 15000 });
  check(true, "frames arrive over WSS");
  await page.waitForFunction(
    () => document.querySelector("#detections li")?.textContent.includes("License plate T"),
    null, { timeout: 10000 });
  check(true, "detection documents arrive over WSS");
  await page.waitForFunction(
    () => document.getElementById("state-clients").textContent === "1 / 1" &&
          document.getElementById("state-error").textContent.includes("viewer test error T"),
    null, { timeout: 10000 });
  check(true, "the state panel shows the page's two connections");
  const cookie = (await context.cookies()).find((c) => c.name === "lpd_cam_session");
  check(cookie && cookie.httpOnly && cookie.secure && cookie.sameSite === "Strict",
        "the session cookie is HttpOnly, Secure and SameSite=Strict");
  const snapshot = await page.evaluate(async () => {
    const a = await fetch(document.getElementById("snapshot").href);
    return `${a.status} ${a.headers.get("content-type")}`;
  });
  check(snapshot === "200 image/jpeg", `the snapshot link gives the picture: ${snapshot}`);
  check(!failed, "no script errors on the page");
} catch (error) {
  console.error("FAILED: " + error.message);
  failed = true;
} finally {
  if (browser) await browser.close();
  if (server) await stopServer(server);
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

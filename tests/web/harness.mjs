// What the browser tests share: a free loopback port, the test server program started and
// stopped, and a check that logs what it found.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts `program PORT TAG` with `env` added to the environment and resolves once it reports
// that it listens.
export function startServer(program, port, tag, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [String(port), tag], {
      stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, ...env } });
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

export function stopServer(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.removeAllListeners("exit");
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
  console.log("ok: " + message);
}

// Median time per inference of an ONNX network on ONNX Runtime's CPU engine (two intra-op
// threads, all graph optimisations), for the model runtime benchmark, which reads the line
//     onnxruntime_ms=<median milliseconds per inference>
// The input is the same 1x3x640x640 pattern that the benchmark gives its own runtime.
// With PROFILE_PREFIX, a second session with ONNX Runtime's profiler on runs RUNS + 1 times and
// the script also prints the trace's path:
//     onnxruntime_profile=<PROFILE_PREFIX>_<date>.json
// Usage: node ort_reference.mjs MODEL.onnx RUNS [PROFILE_PREFIX]
import * as fs from "node:fs";
import * as path from "node:path";
import * as ort from "onnxruntime-node";

const [modelPath, runsText, profilePrefix] = process.argv.slice(2);
const runs = Math.max(1, parseInt(runsText ?? "20", 10) || 20);
if (!modelPath) {
  console.error("usage: node ort_reference.mjs MODEL.onnx RUNS [PROFILE_PREFIX]");
  process.exit(2);
}

const options = {
  intraOpNumThreads: 2,
  interOpNumThreads: 1,
  graphOptimizationLevel: "all",
  executionMode: "sequential",
};
const session = await ort.InferenceSession.create(modelPath, options);
const data = new Float32Array(3 * 640 * 640);
for (let i = 0; i < data.length; ++i) data[i] = (i % 251) / 250;
const feeds = { [session.inputNames[0]]: new ort.Tensor("float32", data, [1, 3, 640, 640]) };

for (let i = 0; i < 3; ++i) await session.run(feeds);
const times = [];
for (let i = 0; i < runs; ++i) {
  const start = process.hrtime.bigint();
  await session.run(feeds);
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
}
times.sort((a, b) => a - b);
console.log(`onnxruntime_ms=${times[Math.floor(times.length / 2)].toFixed(2)}`);

if (profilePrefix) {
  const profiled = await ort.InferenceSession.create(modelPath, {
    ...options,
    enableProfiling: true,
    profileFilePrefix: profilePrefix,
  });
  for (let i = 0; i <= runs; ++i) await profiled.run(feeds);
  profiled.endProfiling();
  // The profiler names its file after the prefix and the session's start time.
  const dir = path.dirname(profilePrefix);
  const base = path.basename(profilePrefix) + "_";
  const traces = fs.readdirSync(dir).filter((f) => f.startsWith(base) && f.endsWith(".json"));
  traces.sort((a, b) => fs.statSync(path.join(dir, b)).mtimeMs - fs.statSync(path.join(dir, a)).mtimeMs);
  if (traces.length === 0) {
    console.error("ONNX Runtime wrote no profile beside " + profilePrefix);
    process.exit(1);
  }
  console.log(`onnxruntime_profile=${path.join(dir, traces[0])}`);
}

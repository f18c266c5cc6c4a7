// Median time per inference of an ONNX network on ONNX Runtime's CPU engine (two intra-op
// threads, all graph optimisations), for the model runtime benchmark, which reads the line
//     onnxruntime_ms=<median milliseconds per inference>
// The input is the same 1x3x640x640 pattern that the benchmark gives its own runtime.
// Usage: node ort_reference.mjs MODEL.onnx RUNS
import * as ort from "onnxruntime-node";

const [modelPath, runsText] = process.argv.slice(2);
const runs = Math.max(1, parseInt(runsText ?? "20", 10) || 20);
if (!modelPath) {
  console.error("usage: node ort_reference.mjs MODEL.onnx RUNS");
  process.exit(2);
}

const session = await ort.InferenceSession.create(modelPath, {
  intraOpNumThreads: 2,
  interOpNumThreads: 1,
  graphOptimizationLevel: "all",
  executionMode: "sequential",
});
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

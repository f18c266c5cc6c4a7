#!/usr/bin/python3
"""Reference inference times of a model at 640x640 on two threads: PyTorch, and OpenCV's DNN
module on the same network exported as ONNX. The C++ benchmark runs this beside its own
measurement and reads the two result lines:

    pytorch_ms=<median milliseconds per inference>
    opencv_ms=<median milliseconds per inference>

Usage: bench_reference.py (--model-dir DIR | --checkpoint CKPT) [--runs N] [--warmup N]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np
import onnx
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import graph_reference  # noqa: E402
import network  # noqa: E402


class _Node(nn.Module):
    """One operator node of the graph, with its inputs' entry ids."""

    def __init__(self, node, params):
        super().__init__()
        self.inputs = [i for i, _, _ in node["inputs"]]
        a = node["attrs"]
        self.func = a["func_name"]
        self.attrs = a
        if self.func == "conv2d":
            weight, bias = params[node["inputs"][1][0]], params[node["inputs"][2][0]]
            self.inputs = self.inputs[:1]
            top, left, bottom, right = json.loads(a["padding"])
            symmetric = top == bottom and left == right
            self.pad = nn.Identity() if symmetric else nn.ZeroPad2d((left, right, top, bottom))
            self.conv = nn.Conv2d(weight.shape[1] * int(a["groups"]), weight.shape[0],
                                  tuple(json.loads(a["kernel"])), tuple(json.loads(a["strides"])),
                                  (top, left) if symmetric else 0, groups=int(a["groups"]))
            self.conv.weight.data.copy_(weight)
            self.conv.bias.data.copy_(bias)
            self.act = {"none": nn.Identity(), "relu": nn.ReLU(), "silu": nn.SiLU()}[a["activation"]]
        elif self.func == "max_pool2d":
            top, left, bottom, right = json.loads(a["padding"])
            kernel, stride = tuple(json.loads(a["pool_size"])), tuple(json.loads(a["strides"]))
            if top == bottom and left == right:
                self.pool = nn.MaxPool2d(kernel, stride, (top, left))
            else:
                self.pool = nn.Sequential(
                    nn.ConstantPad2d((left, right, top, bottom), float("-inf")),
                    nn.MaxPool2d(kernel, stride))
        elif self.func == "upsampling":
            self.up = nn.Upsample(scale_factor=(int(a["scale_h"]), int(a["scale_w"])),
                                  mode="nearest")
        elif self.func not in ("concatenate", "add", "cast_float16"):
            raise ValueError("unknown operator " + self.func)

    def forward(self, ins):
        if self.func == "conv2d":
            return self.act(self.conv(self.pad(ins[0])))
        if self.func == "max_pool2d":
            return self.pool(ins[0])
        if self.func == "upsampling":
            return self.up(ins[0])
        if self.func == "concatenate":
            return torch.cat(ins, int(self.attrs["axis"]))
        if self.func == "add":
            return ins[0] + ins[1]
        return ins[0]  # cast_float16: not part of the timed computation


class GraphNetwork(nn.Module):
    """A model directory as a PyTorch module with float32 outputs."""

    def __init__(self, model_dir):
        super().__init__()
        with open(os.path.join(model_dir, "deploy.json")) as f:
            graph = json.load(f)
        blob = graph_reference.read_params(os.path.join(model_dir, "deploy.params"))
        params = {i: blob[n["name"]] for i, n in enumerate(graph["nodes"])
                  if n["op"] == "null" and n["name"] != "images"}
        self.entries = [i for i, n in enumerate(graph["nodes"]) if n["op"] != "null"]
        self.ops = nn.ModuleList(_Node(graph["nodes"][i], params) for i in self.entries)
        self.input_entry = next(i for i, n in enumerate(graph["nodes"]) if n["name"] == "images")
        self.heads = [h[0] for h in graph["heads"]]

    def forward(self, image):
        values = {self.input_entry: image}
        for entry, op in zip(self.entries, self.ops):
            values[entry] = op([values[i] for i in op.inputs])
        return tuple(values[h] for h in self.heads)


def inline_shared_initializers(path):
    """The exporter shares equal parameter tensors through Identity nodes, which OpenCV's
    importer cannot read; give every user its own copy instead."""
    model = onnx.load(path)
    graph = model.graph
    initializers = {t.name: t for t in graph.initializer}
    for node in list(graph.node):
        if node.op_type == "Identity" and node.input[0] in initializers:
            copy = onnx.TensorProto()
            copy.CopyFrom(initializers[node.input[0]])
            copy.name = node.output[0]
            graph.initializer.append(copy)
            graph.node.remove(node)
    onnx.save(model, path)


def median_ms(run, runs, warmup):
    for _ in range(warmup):
        run()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--model-dir", help="directory with deploy.json and deploy.params")
    source.add_argument("--checkpoint", help="training checkpoint")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=3)
    args = parser.parse_args()

    torch.set_num_threads(2)
    cv2.setNumThreads(2)
    if args.model_dir:
        model = GraphNetwork(args.model_dir).eval()
    else:
        model = network.fuse(network.load_checkpoint(args.checkpoint)[0])
    image = torch.from_numpy(np.random.default_rng(0).random((1, 3, 640, 640), np.float32))

    with torch.no_grad():
        reference = [t.numpy() for t in model(image)]
        pytorch_ms = median_ms(lambda: model(image), args.runs, args.warmup)

    with tempfile.TemporaryDirectory() as tmp:
        onnx_path = os.path.join(tmp, "model.onnx")
        names = ["out%d" % i for i in range(len(reference))]
        with torch.no_grad():
            torch.onnx.export(model, image, onnx_path, opset_version=11,
                              input_names=["images"], output_names=names)
        inline_shared_initializers(onnx_path)
        net = cv2.dnn.readNetFromONNX(onnx_path)
    net.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    net.setPreferableTarget(cv2.dnn.DNN_TARGET_CPU)
    blob = image.numpy()

    def opencv_run():
        net.setInput(blob)
        return net.forward(names)

    outputs = opencv_run()
    worst = max(float(np.abs(o.reshape(r.shape) - r).max() / max(np.ptp(r), 1e-6))
                for o, r in zip(outputs, reference))
    opencv_ms = median_ms(opencv_run, args.runs, args.warmup)
    print("pytorch_ms=%.2f" % pytorch_ms)
    print("opencv_ms=%.2f" % opencv_ms)
    print("opencv_max_error_relative=%.2e" % worst)


if __name__ == "__main__":
    main()

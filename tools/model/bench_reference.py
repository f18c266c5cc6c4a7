#!/usr/bin/python3
"""Reference inference times of a model at 640x640 on two threads: PyTorch, and OpenCV's DNN
module on the same network exported as ONNX. The C++ benchmark runs this beside its own
measurement and reads the two result lines:

    pytorch_ms=<median milliseconds per inference>
    opencv_ms=<median milliseconds per inference>

and a third line, opencv_max_error=, with the largest difference between the two. With
--onnx PATH the exported network is also kept at PATH, for other engines to run.

Usage: bench_reference.py (--model-dir DIR | --checkpoint CKPT) [--runs N] [--warmup N]
                          [--onnx PATH]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np
import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_network import GraphNetwork  # noqa: E402
import network  # noqa: E402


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
    parser.add_argument("--onnx", help="also keep the exported network here")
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
        if args.onnx:
            shutil.copyfile(onnx_path, args.onnx)
        net = cv2.dnn.readNetFromONNX(onnx_path)
    net.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    net.setPreferableTarget(cv2.dnn.DNN_TARGET_CPU)
    blob = image.numpy()

    def opencv_run():
        net.setInput(blob)
        return net.forward(names)

    outputs = opencv_run()
    # OpenCV's agreement with PyTorch, relative to each output's range (at least 1).
    worst = max(float(np.abs(o.reshape(r.shape) - r).max() / max(np.ptp(r), 1.0))
                for o, r in zip(outputs, reference))
    opencv_ms = median_ms(opencv_run, args.runs, args.warmup)
    print("pytorch_ms=%.2f" % pytorch_ms)
    print("opencv_ms=%.2f" % opencv_ms)
    print("opencv_max_error=%.2e" % worst)


if __name__ == "__main__":
    main()

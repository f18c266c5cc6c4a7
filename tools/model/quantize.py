#!/usr/bin/python3
"""Writes the int8 form of a model directory: each convolution whose input is never negative on
the calibration pictures gets the attribute "input_scale", the step its input is read with as
unsigned 8-bit values; the runtime then runs that convolution in int8 (7-bit weights per output
channel, float32 outputs). Convolutions whose input can be negative stay float32. An int8
convolution whose result only int8 convolutions read writes it as uint8 steps of their input
scale (the attribute "output_scale", the tensor's type uint8), which saves the runtime the pass
that would turn its float32 result into those steps; the values are the same.

The scale of an input is the largest, over the calibration pictures, of its --percentile value
in each picture (default 99.999; of up to 2^20 values drawn from it), divided by 255: the few
values above it are clipped to the top step. Calibration
pictures are read as evaluate.py reads them (as the camera sees them); they should come from
training folders, never from the folders the int8 form is then evaluated on.

Usage: quantize.py MODEL_DIR OUT_DIR --calibrate FOLDER [--calibrate FOLDER ...]
                   [--limit N] [--percentile P]
"""

import argparse
import json
import os
import shutil
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import plates  # noqa: E402
from graph_network import GraphNetwork  # noqa: E402

SAMPLE = 1 << 20  # values per input and picture the percentile is taken over


def input_ranges(model_dir, images, percentile):
    """{conv node id: (smallest value, largest percentile value)} of each convolution's input."""
    network = GraphNetwork(model_dir).eval()
    generator = torch.Generator().manual_seed(1)
    ranges = {}

    def observe(entry):
        def hook(_module, args):
            x = args[0][0].detach().flatten()
            if x.numel() > SAMPLE:
                x = x[torch.randint(x.numel(), (SAMPLE,), generator=generator)]
            k = max(1, min(x.numel(), round(percentile / 100 * x.numel())))
            low, high = float(x.min()), float(x.kthvalue(k).values)
            old = ranges.get(entry, (low, high))
            ranges[entry] = (min(old[0], low), max(old[1], high))
        return hook

    for entry, op in zip(network.entries, network.ops):
        if op.func == "conv2d":
            op.register_forward_pre_hook(observe(entry))
    with torch.no_grad():
        for image in images:
            network(image)
    return ranges


def chain_uint8(graph):
    """Gives each int8 convolution whose result only int8 convolutions read, as their data
    input, a uint8 output in their input scale's steps; returns how many there are."""
    nodes = graph["nodes"]
    heads = {node for node, _, _ in graph["heads"]}
    readers = {}
    for i, node in enumerate(nodes):
        for k, (source, _, _) in enumerate(node["inputs"]):
            readers.setdefault(source, []).append((i, k))
    dltype = graph["attrs"]["dltype"][1]
    chained = 0
    for i, node in enumerate(nodes):
        if "input_scale" not in node.get("attrs", {}) or i in heads or i not in readers:
            continue
        scales = {nodes[r]["attrs"].get("input_scale") if k == 0 else None
                  for r, k in readers[i]}
        if len(scales) != 1 or None in scales:
            continue
        node["attrs"]["output_scale"] = scales.pop()
        dltype[graph["node_row_ptr"][i]] = "uint8"
        chained += 1
    return chained


def quantize(model_dir, out_dir, images, percentile=99.999):
    """Writes OUT_DIR; returns the number of convolutions made int8 and of all convolutions."""
    ranges = input_ranges(model_dir, images, percentile)
    with open(os.path.join(model_dir, "deploy.json")) as f:
        graph = json.load(f)
    made = 0
    for entry, (low, high) in ranges.items():
        if low >= 0 and high > 0:
            # Nine significant digits give back the same float32 when the runtime reads them.
            graph["nodes"][entry]["attrs"]["input_scale"] = "%.9g" % (high / 255)
            made += 1
    chain_uint8(graph)
    os.makedirs(out_dir, exist_ok=True)
    params = os.path.join(out_dir, "deploy.params")
    if not (os.path.exists(params) and os.path.samefile(model_dir, out_dir)):
        shutil.copyfile(os.path.join(model_dir, "deploy.params"), params)
    with open(os.path.join(out_dir, "deploy.json"), "w") as f:
        json.dump(graph, f, indent=1)
    return made, len(ranges)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--calibrate", action="append", required=True, metavar="FOLDER")
    parser.add_argument("--limit", type=int, default=100, help="pictures per folder")
    parser.add_argument("--percentile", type=float, default=99.999)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    if not 0 < args.percentile <= 100:
        sys.exit("quantize: --percentile must be above 0 and at most 100")
    torch.set_num_threads(args.threads)
    images = []
    try:
        for folder in args.calibrate:
            for path, label_path in plates.list_pictures(folder)[:args.limit]:
                image, _, _ = evaluate.camera_view(path, label_path, "stretch")
                images.append(torch.from_numpy(image)[None])
        if not images:
            sys.exit("quantize: no calibration pictures")
        made, total = quantize(args.model_dir, args.out_dir, images, args.percentile)
    except (OSError, ValueError) as error:
        sys.exit("quantize: %s" % error)
    print("%s: %d of %d convolutions in int8, calibrated on %d pictures" % (
        args.out_dir, made, total, len(images)))


if __name__ == "__main__":
    main()

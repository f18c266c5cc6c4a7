#!/usr/bin/python3
"""Exports the plate reader to a model directory: deploy.json and deploy.params (CPU target).

Usage:
    export_reader.py OUTDIR --checkpoint CKPT [--checkpoint CKPT2 ...]  (weights averaged)
    export_reader.py OUTDIR --random --seed N                            random weights

The graph holds conv2d, max_pool2d, upsampling and concatenate nodes; its input "images" is
1x1x32x128 and its one output the 1x37x2x32 scores (reader_network.py). The exported directory
is then run by graph_reference.py on a random crop and compared with the network.
"""

import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export  # noqa: E402
import graph_reference  # noqa: E402
import network  # noqa: E402
import reader_network as rn  # noqa: E402


def averaged(paths):
    model, _ = rn.load_checkpoint(paths[0])
    model.load_state_dict(network.mean_state(
        [model.state_dict()] + [rn.load_checkpoint(p)[0].state_dict() for p in paths[1:]]))
    return model


def random_reader(seed):
    torch.manual_seed(seed)
    model = rn.PlateReader()
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.2, 0.2)
                m.running_var.uniform_(0.5, 2.0)
    return model.eval()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--checkpoint", action="append")
    source.add_argument("--random", action="store_true")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    model = averaged(args.checkpoint) if args.checkpoint else random_reader(args.seed)
    fused = rn.fuse(model)
    export.export(fused, args.outdir, cpu=True, input_shape=(1, 1, rn.HEIGHT, rn.WIDTH))
    # The exported directory must compute what the network computes.
    crop = torch.rand(1, 1, rn.HEIGHT, rn.WIDTH)
    with torch.no_grad():
        expected = model.eval()(crop)
        got = graph_reference.run(args.outdir, crop)[0]
    error = float((got - expected).abs().max())
    if error > 1e-3 * float(expected.abs().max()):
        sys.exit("export_reader: the exported graph differs from the network by %g" % error)
    print("exported the plate reader (%.1f M multiply-adds) to %s" % (
        rn.count_macs(fused) / 1e6, args.outdir))


if __name__ == "__main__":
    main()

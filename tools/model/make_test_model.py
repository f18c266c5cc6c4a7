#!/usr/bin/python3
"""Exports a small random network that uses every operator, with an input and its outputs.

Usage: make_test_model.py OUTDIR --seed N [--fp16-outputs] [--cpu] [--int8]

OUTDIR receives deploy.json, deploy.params, input.bin (raw float32 1x3x640x640, values 0..1)
and output_K.bin per head K (raw float32 PyTorch outputs; with --fp16-outputs the outputs
rounded to float16, as the graph's cast gives them; with --int8 the int8 form calibrated on the
input, one convolution passing uint8 steps to two, and the outputs the int8 convolutions give,
as graph_network.py computes them). The six
heads have the detector's shapes: per stride 8, 16, 32 a 1x64xSxS distribution and a 1x1xSxS
logit.

The network covers: conv2d with kernels 1x1, 3x3 and 1x3, strides 1 and 2, symmetric and
uneven padding, groups 1, grouped and depthwise, activations none, relu and silu; max_pool2d
with and without padding (on negative values, so padding would win if it were zeros);
nearest up-sampling; concatenate of two and three inputs; add.
"""

import argparse
import os
import sys

import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export  # noqa: E402
import quantize  # noqa: E402
from graph_network import GraphNetwork  # noqa: E402
from network import ConvAct, MaxPoolPad  # noqa: E402


class TestNetwork(nn.Module):
    def __init__(self):
        super().__init__()
        # 640 -> 320: uneven padding, stride 2, no activation (values may be negative).
        self.stem = ConvAct(3, 8, 3, 2, padding=(0, 0, 1, 1), act="none")
        self.pool_same = MaxPoolPad(5, 1, (2, 2, 2, 2))
        self.pool_down = MaxPoolPad(2, 2, (0, 0, 0, 0))  # 320 -> 160
        self.grouped = ConvAct(8, 16, 3, 2, groups=2, act="relu")  # 160 -> 80
        self.depthwise = ConvAct(16, 16, 3, 1, groups=16, act="silu")
        self.wide = ConvAct(16, 16, (1, 3), 1, padding=(0, 1, 0, 1), act="relu")
        self.down16 = ConvAct(16, 24, 3, 2, act="silu")  # 80 -> 40
        self.down32 = ConvAct(24, 32, 3, 2, act="relu")  # 40 -> 20
        self.pool32 = MaxPoolPad(3, 1, (1, 1, 1, 1))
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.merge16 = ConvAct(24 + 32, 24, 1, act="silu")
        self.merge8 = ConvAct(16 + 24 + 16, 16, 3, act="relu")
        # Read only by the two stride-8 heads: in int8 it passes them uint8 steps.
        self.refine8 = ConvAct(16, 16, 3, act="relu")
        self.heads = nn.ModuleList()
        for c in (16, 24, 32):
            self.heads.append(ConvAct(c, 64, 1, act="none"))
            self.heads.append(ConvAct(c, 1, 3, act="none"))

    def forward(self, x):
        x = self.stem(x)
        x = self.pool_down(self.pool_same(x))
        p8 = self.grouped(x)
        p8 = p8 + self.depthwise(p8)
        p8b = self.wide(p8)
        p16 = self.down16(p8)
        p32 = self.pool32(self.down32(p16))
        p16 = self.merge16(torch.cat([p16, self.up(p32)], 1))
        p8 = self.refine8(self.merge8(torch.cat([p8, self.up(p16), p8b], 1)))
        outputs = []
        for i, feature in enumerate((p8, p16, p32)):
            outputs.append(self.heads[2 * i](feature))
            outputs.append(self.heads[2 * i + 1](feature))
        return outputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--fp16-outputs", action="store_true")
    parser.add_argument("--cpu", action="store_true")
    parser.add_argument("--int8", action="store_true")
    args = parser.parse_args()

    torch.manual_seed(args.seed)
    model = TestNetwork().eval()
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, nn.Conv2d):
                nn.init.normal_(m.bias, std=0.1)
        for head in model.heads:  # outputs spread over a few units, as a detector's do
            head.conv.weight.mul_(20.0)
        image = torch.rand(1, 3, 640, 640)
        outputs = model(image)
    export.export(model, args.outdir, cpu=args.cpu, fp16_outputs=args.fp16_outputs)
    if args.int8:
        quantize.quantize(args.outdir, args.outdir, [image])
        with torch.no_grad():
            outputs = GraphNetwork(args.outdir)(image)
    image.numpy().astype("<f4").tofile(os.path.join(args.outdir, "input.bin"))
    for k, out in enumerate(outputs):
        if args.fp16_outputs:
            out = out.half().float()
        out.numpy().astype("<f4").tofile(os.path.join(args.outdir, "output_%d.bin" % k))


if __name__ == "__main__":
    main()

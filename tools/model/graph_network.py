"""A model directory (deploy.json + deploy.params) as a PyTorch module, built from ordinary
layers so that it runs at PyTorch's speed and exports to ONNX. Convolutions the graph gives an
"input_scale" compute what the runtime's int8 convolution computes (quantize.py)."""

import json
import os
import sys

import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import graph_reference  # noqa: E402


class _Node(nn.Module):
    """One operator node of the graph, with its inputs' entry ids."""

    def __init__(self, node, params, exact_casts):
        super().__init__()
        self.exact_casts = exact_casts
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
            activations = {"none": nn.Identity(), "relu": nn.ReLU(), "silu": nn.SiLU()}
            self.act = activations[a["activation"]]
            self.int8 = "input_scale" in a
            if self.int8:
                self._quantize(float(a["input_scale"]))
            # A uint8 output: the result in steps of output_scale, as its readers take it.
            self.step = (torch.tensor(float(a["output_scale"]), dtype=torch.float32)
                         if "output_scale" in a else None)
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

    def _quantize(self, input_scale):
        """The runtime's int8 convolution: the input read in steps of its scale (0..255), the
        weights in 63 steps of each output channel's largest magnitude, the bias in units of
        the sums, which are scaled back before the activation."""
        weight = self.conv.weight.data
        largest = weight.abs().amax(dim=(1, 2, 3))
        steps = torch.where(largest > 0, largest / 63, torch.ones_like(largest))
        self.conv.weight.data = torch.round(weight / steps[:, None, None, None]).clamp(-63, 63)
        scale = torch.tensor(input_scale, dtype=torch.float32)
        self.inverse_scale = 1 / scale
        self.output_scale = (scale * steps)[None, :, None, None]
        self.conv.bias.data = self.conv.bias.data / self.output_scale.flatten()

    def forward(self, ins):
        if self.func == "conv2d" and self.int8:
            q = torch.round(ins[0] * self.inverse_scale).clamp(0, 255)
            y = self.act(self.conv(self.pad(q)) * self.output_scale)
            if self.step is not None:
                y = torch.round(y / self.step).clamp(0, 255) * self.step
            return y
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
        # cast_float16: rounded to half precision when the outputs must be exact; left out of
        # the timed computation otherwise.
        return ins[0].half().float() if self.exact_casts else ins[0]


class GraphNetwork(nn.Module):
    """A model directory as a PyTorch module with float32 outputs."""

    def __init__(self, model_dir, exact_casts=False):
        super().__init__()
        with open(os.path.join(model_dir, "deploy.json")) as f:
            graph = json.load(f)
        blob = graph_reference.read_params(os.path.join(model_dir, "deploy.params"))
        params = {i: blob[n["name"]] for i, n in enumerate(graph["nodes"])
                  if n["op"] == "null" and n["name"] != "images"}
        self.entries = [i for i, n in enumerate(graph["nodes"]) if n["op"] != "null"]
        self.ops = nn.ModuleList(_Node(graph["nodes"][i], params, exact_casts)
                                 for i in self.entries)
        self.input_entry = next(i for i, n in enumerate(graph["nodes"]) if n["name"] == "images")
        self.heads = [h[0] for h in graph["heads"]]

    def forward(self, image):
        values = {self.input_entry: image}
        for entry, op in zip(self.entries, self.ops):
            values[entry] = op([values[i] for i in op.inputs])
        return tuple(values[h] for h in self.heads)

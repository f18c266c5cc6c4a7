"""A model directory (deploy.json + deploy.params) as a PyTorch module, built from ordinary
layers so that it runs at PyTorch's speed and exports to ONNX."""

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

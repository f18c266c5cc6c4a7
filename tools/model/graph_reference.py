#!/usr/bin/python3
"""Reads a model directory (deploy.json + deploy.params) and runs it with PyTorch operators.

A reference reader of the two file formats, independent of the exporter's own code path: the
tools' tests use it to check that an exported directory computes what the network computed.

Usage: graph_reference.py MODELDIR INPUT.bin OUTPREFIX   writes OUTPREFIX_K.bin per head
"""

import json
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

LIST_MAGIC = 0xF7E58D4F05049CB7
ARRAY_MAGIC = 0xDD5E40F096B4A13F


def read_params(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from(fmt, data, pos)
        pos += struct.calcsize(fmt)
        return values

    magic, _, count = take("<QQQ")
    if magic != LIST_MAGIC:
        raise ValueError("not a parameter list")
    names = []
    for _ in range(count):
        (length,) = take("<Q")
        names.append(data[pos:pos + length].decode())
        pos += length
    (arrays,) = take("<Q")
    if arrays != count:
        raise ValueError("name and array counts differ")
    params = {}
    for name in names:
        magic, _, dev_type, dev_id, ndim, code, bits, lanes = take("<QQiiiBBH")
        if magic != ARRAY_MAGIC or (code, bits, lanes) != (2, 32, 1):
            raise ValueError("unexpected array header for " + name)
        shape = take("<%dq" % ndim)
        (nbytes,) = take("<q")
        array = np.frombuffer(data, "<f4", nbytes // 4, pos).reshape(shape)
        pos += nbytes
        params[name] = torch.from_numpy(array.copy())
    if pos != len(data):
        raise ValueError("trailing bytes in parameter blob")
    return params


def _list(text):
    return [int(v) for v in json.loads(text)]


def run(model_dir, image):
    """image: 1x3xHxW float tensor -> list of head tensors (float32 or float16)."""
    with open(os.path.join(model_dir, "deploy.json")) as f:
        graph = json.load(f)
    params = read_params(os.path.join(model_dir, "deploy.params"))
    values = []
    for node in graph["nodes"]:
        ins = [values[i] for i, _, _ in node["inputs"]]
        if node["op"] == "null":
            values.append(image if node["name"] == "images" else params[node["name"]])
            continue
        a = node["attrs"]
        func = a["func_name"]
        if func == "conv2d":
            top, left, bottom, right = _list(a["padding"])
            x = F.pad(ins[0], (left, right, top, bottom))
            y = F.conv2d(x, ins[1], ins[2], tuple(_list(a["strides"])), groups=int(a["groups"]))
            y = {"none": y, "relu": F.relu(y), "silu": F.silu(y)}[a["activation"]]
        elif func == "max_pool2d":
            top, left, bottom, right = _list(a["padding"])
            x = F.pad(ins[0], (left, right, top, bottom), value=float("-inf"))
            y = F.max_pool2d(x, tuple(_list(a["pool_size"])), tuple(_list(a["strides"])))
        elif func == "upsampling":
            y = ins[0].repeat_interleave(int(a["scale_h"]), 2)
            y = y.repeat_interleave(int(a["scale_w"]), 3)
        elif func == "concatenate":
            y = torch.cat(ins, int(a["axis"]))
        elif func == "add":
            y = ins[0] + ins[1]
        elif func == "cast_float16":
            y = ins[0].half()
        else:
            raise ValueError("unknown operator " + func)
        shape = graph["attrs"]["shape"][1][len(values)]
        if list(y.shape) != shape:
            raise ValueError("%s: shape %s, graph says %s" % (node["name"], list(y.shape), shape))
        values.append(y)
    return [values[h[0]] for h in graph["heads"]]


def main():
    model_dir, input_path, prefix = sys.argv[1:4]
    with open(os.path.join(model_dir, "deploy.json")) as f:
        shape = json.load(f)["attrs"]["shape"][1][0]
    image = torch.from_numpy(np.fromfile(input_path, "<f4").reshape(shape))
    with torch.no_grad():
        for k, out in enumerate(run(model_dir, image)):
            out.float().numpy().astype("<f4").tofile("%s_%d.bin" % (prefix, k))


if __name__ == "__main__":
    main()

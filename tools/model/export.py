#!/usr/bin/python3
"""Exports an inference-form network to a model directory: deploy.json and deploy.params.

The network is traced with torch.fx; `ConvAct`, `MaxPoolPad` and `nn.Upsample` are kept whole
and become conv2d, max_pool2d and upsampling nodes, `torch.cat` becomes concatenate and `+`
becomes add. The forward result (a tuple or list of tensors) gives the graph's heads in order.

Usage:
    export.py OUTDIR --checkpoint CKPT [--cpu] [--fp16-outputs] [--operating-point P]
    export.py OUTDIR --checkpoint CKPT --checkpoint CKPT2 [...]  the runs' weights averaged
    export.py OUTDIR --model-dir DIR [...]                        another model directory
    export.py OUTDIR --random --seed N [--cpu] [--fp16-outputs]   random demo weights
"""

import argparse
import json
import operator
import os
import struct
import sys

import numpy as np
import torch
import torch.fx
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import network  # noqa: E402

LIST_MAGIC = 0xF7E58D4F05049CB7
ARRAY_MAGIC = 0xDD5E40F096B4A13F
ELEMENT_BYTES = {"float32": 4, "float16": 2}


class _Tracer(torch.fx.Tracer):
    def is_leaf_module(self, m, qualname):
        if isinstance(m, (network.ConvAct, network.MaxPoolPad, nn.Upsample)):
            return True
        return super().is_leaf_module(m, qualname)


def _ints(values):
    return "[" + ", ".join(str(int(v)) for v in values) + "]"


class _Graph:
    """Collects nodes in executor order; one output per node, so entry id = node id."""

    def __init__(self):
        self.nodes = []
        self.shapes = []
        self.dtypes = []
        self.params = []  # (name, numpy array)

    def add_null(self, name, shape, dtype="float32"):
        self.nodes.append({"op": "null", "name": name, "inputs": []})
        self.shapes.append(list(shape))
        self.dtypes.append(dtype)
        return len(self.nodes) - 1

    def add_param(self, tensor):
        array = tensor.detach().cpu().float().contiguous().numpy()
        name = "p%d" % len(self.params)
        self.params.append((name, array))
        return self.add_null(name, array.shape)

    def add_op(self, name, func, inputs, shape, dtype="float32", **attrs):
        node_attrs = {"func_name": func, "num_inputs": str(len(inputs)), "num_outputs": "1",
                      "flatten_data": "0"}
        node_attrs.update({k: str(v) for k, v in attrs.items()})
        self.nodes.append({"op": "tvm_op", "name": name, "attrs": node_attrs,
                           "inputs": [[i, 0, 0] for i in inputs]})
        self.shapes.append(list(shape))
        self.dtypes.append(dtype)
        return len(self.nodes) - 1


def _plan_storage(graph, heads):
    """Storage ids: inputs, parameters and heads own theirs; other entries reuse the storage of
    an entry of exactly the same byte size whose last reader has already run."""
    count = len(graph.nodes)
    last_use = [-1] * count
    for nid, node in enumerate(graph.nodes):
        for src, _, _ in node["inputs"]:
            last_use[src] = max(last_use[src], nid)
    pinned = set(heads)
    sizes = [int(np.prod(s)) * ELEMENT_BYTES[d] for s, d in zip(graph.shapes, graph.dtypes)]
    storage = [-1] * count
    free = {}  # byte size -> storage ids
    next_id = 0
    for nid, node in enumerate(graph.nodes):
        reusable = free.get(sizes[nid])
        if node["op"] != "null" and nid not in pinned and reusable:
            storage[nid] = reusable.pop()
        else:
            storage[nid] = next_id
            next_id += 1
        if node["op"] == "null":
            continue
        for src in {src for src, _, _ in node["inputs"]}:
            if last_use[src] == nid and graph.nodes[src]["op"] != "null" and src not in pinned:
                free.setdefault(sizes[src], []).append(storage[src])
    return storage


def build_graph(model, input_shape=(1, 3, 640, 640), fp16_outputs=False):
    """Traces `model` (inference form) and returns (graph, heads)."""
    model = model.eval()
    traced = torch.fx.GraphModule(model, _Tracer().trace(model))
    modules = dict(traced.named_modules())
    graph = _Graph()
    entry = {}  # fx node -> (graph node id, tensor value)
    heads = []
    example = torch.zeros(input_shape)
    counter = {}

    def name_for(kind):
        counter[kind] = counter.get(kind, -1) + 1
        return "%s_%d" % (kind, counter[kind])

    with torch.no_grad():
        for node in traced.graph.nodes:
            if node.op == "placeholder":
                entry[node] = (graph.add_null("images", input_shape), example)
                continue
            if node.op == "output":
                results = node.args[0]
                results = list(results) if isinstance(results, (list, tuple)) else [results]
                for r in results:
                    nid, value = entry[r]
                    if fp16_outputs:
                        nid = graph.add_op(name_for("cast"), "cast_float16", [nid], value.shape,
                                           dtype="float16")
                    heads.append(nid)
                continue
            args = torch.fx.node.map_arg(node.args, lambda a: entry[a])
            if node.op == "call_module":
                m = modules[node.target]
                src, x = args[0]
                y = m(x)
                if isinstance(m, network.ConvAct):
                    conv = m.conv
                    nid = graph.add_op(
                        name_for("conv"), "conv2d",
                        [src, graph.add_param(conv.weight), graph.add_param(conv.bias)], y.shape,
                        kernel=_ints(conv.kernel_size), strides=_ints(conv.stride),
                        padding=_ints(m.padding), groups=conv.groups, activation=m.act_name)
                elif isinstance(m, network.MaxPoolPad):
                    nid = graph.add_op(name_for("pool"), "max_pool2d", [src], y.shape,
                                       pool_size=_ints(m.kernel), strides=_ints(m.stride),
                                       padding=_ints(m.padding))
                elif isinstance(m, nn.Upsample):
                    if m.mode != "nearest":
                        raise ValueError("only nearest up-sampling is exported")
                    nid = graph.add_op(name_for("upsample"), "upsampling", [src], y.shape,
                                       scale_h=y.shape[2] // x.shape[2],
                                       scale_w=y.shape[3] // x.shape[3],
                                       method="nearest_neighbor")
                else:
                    raise ValueError("cannot export module %s" % type(m).__name__)
            elif node.op == "call_function" and node.target is torch.cat:
                parts = args[0]
                axis = args[1] if len(args) > 1 else node.kwargs.get("dim", 0)
                if axis != 1:
                    raise ValueError("concatenate is exported along the channels only")
                y = torch.cat([p[1] for p in parts], 1)
                nid = graph.add_op(name_for("concat"), "concatenate", [p[0] for p in parts],
                                   y.shape, axis=1)
            elif node.op == "call_function" and node.target in (operator.add, torch.add):
                (a, x), (b, z) = args[0], args[1]
                if x.shape != z.shape:
                    raise ValueError("add needs equal shapes")
                y = x + z
                nid = graph.add_op(name_for("add"), "add", [a, b], y.shape)
            else:
                raise ValueError("cannot export %s %s" % (node.op, node.target))
            entry[node] = (nid, y)
    return graph, heads


def graph_json(graph, heads, target):
    storage = _plan_storage(graph, heads)
    return {
        "nodes": graph.nodes,
        "arg_nodes": [i for i, n in enumerate(graph.nodes) if n["op"] == "null"],
        "heads": [[h, 0, 0] for h in heads],
        "node_row_ptr": list(range(len(graph.nodes) + 1)),
        "attrs": {
            "dltype": ["list_str", graph.dtypes],
            "shape": ["list_shape", graph.shapes],
            "storage_id": ["list_int", storage],
            "target": ["str", target],
        },
    }


def _format(document):
    """JSON text with one node, and one attribute list, per line."""
    nodes = ",\n    ".join(json.dumps(n) for n in document["nodes"])
    lines = ['  "nodes": [\n    %s\n  ]' % nodes]
    for key in ("arg_nodes", "heads", "node_row_ptr"):
        lines.append('  "%s": %s' % (key, json.dumps(document[key])))
    attrs = ",\n    ".join('"%s": %s' % (k, json.dumps(v)) for k, v in document["attrs"].items())
    lines.append('  "attrs": {\n    %s\n  }' % attrs)
    return "{\n" + ",\n".join(lines) + "\n}"


def params_blob(params):
    out = [struct.pack("<QQQ", LIST_MAGIC, 0, len(params))]
    for name, _ in params:
        raw = name.encode()
        out.append(struct.pack("<Q", len(raw)) + raw)
    out.append(struct.pack("<Q", len(params)))
    for _, array in params:
        data = np.ascontiguousarray(array, dtype="<f4").tobytes()
        out.append(struct.pack("<QQiiiBBH", ARRAY_MAGIC, 0, 1, 0, array.ndim, 2, 32, 1))
        out.append(struct.pack("<%dq" % array.ndim, *array.shape))
        out.append(struct.pack("<q", len(data)) + data)
    return b"".join(out)


def export(model, outdir, cpu=False, fp16_outputs=False, input_shape=(1, 3, 640, 640)):
    """Writes outdir/deploy.json and outdir/deploy.params; returns the graph's head count."""
    graph, heads = build_graph(model, input_shape, fp16_outputs)
    text = _format(graph_json(graph, heads, "cpu" if cpu else "kpx"))
    if cpu and "kpx" in text:
        raise ValueError("a CPU build must not contain the accelerator's name")
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "deploy.json"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(outdir, "deploy.params"), "wb") as f:
        f.write(params_blob(graph.params))
    return len(heads)


def random_demo_model(seed):
    """The demo architecture with random weights. Batch-norm statistics are measured on smooth
    random pictures (coarse noise scaled up, plus fine noise, like photographs rather than white
    noise) so that every layer's activations keep a realistic scale; the class prior keeps
    its 1 % bias and the prediction layers get small random weights so that the outputs vary
    over the picture."""
    torch.manual_seed(seed)
    model = network.PlateDetector()
    with torch.no_grad():
        for level in model.head.levels:
            nn.init.normal_(level.cls_pred.weight, std=0.01)
            nn.init.normal_(level.reg_pred.weight, std=0.1)
        for m in model.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.reset_running_stats()
                m.momentum = None  # cumulative average over the calibration batches
        model.train()
        for _ in range(4):
            coarse = torch.rand(4, 3, 10, 10)
            smooth = nn.functional.interpolate(coarse, size=(320, 320), mode="bilinear",
                                               align_corners=False)
            model((smooth + 0.05 * torch.randn_like(smooth)).clamp(0, 1))
    return model.eval()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--checkpoint", action="append",
                        help="training checkpoint (train.py); repeated: their weights averaged")
    source.add_argument("--model-dir", help="model directory (deploy.json, deploy.params)")
    source.add_argument("--random", action="store_true", help="random demo weights")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--cpu", action="store_true", help="CPU build (no accelerator target)")
    parser.add_argument("--fp16-outputs", action="store_true", help="float16 outputs")
    parser.add_argument("--operating-point", type=float, default=0.5, metavar="P",
                        help="the application's threshold keeps what the network scores above P")
    args = parser.parse_args()
    if args.checkpoint:
        try:
            model = network.average_checkpoints(args.checkpoint)
        except (OSError, ValueError, KeyError, RuntimeError) as error:
            sys.exit("export: %s" % error)
    elif args.model_dir:
        import unfuse  # it builds on this module

        try:
            model = unfuse.training_form(args.model_dir)
        except (OSError, ValueError, KeyError, IndexError) as error:
            sys.exit("export: %s: %s" % (args.model_dir, error))
    else:
        model = random_demo_model(args.seed)
    try:
        fused = network.move_operating_point(network.fuse(model), args.operating_point)
    except ValueError as error:
        parser.error("--operating-point: %s" % error)
    heads = export(fused, args.outdir, cpu=args.cpu, fp16_outputs=args.fp16_outputs)
    print("exported %d outputs, %d parameters (%.2f GFLOPs) to %s" % (
        heads, network.count_parameters(fused), network.count_flops(fused) / 1e9, args.outdir))


if __name__ == "__main__":
    main()

"""A model directory back in its network's training form (the detector's or the plate reader's),
so that training can go on from the shipped weights when no training checkpoint is at hand.

Each merged convolution of the directory becomes the 3x3 branch of its block with a batch
normalisation that passes it through unchanged (zero mean, unit scale); the block's 1x1 and
identity branches start at zero, so the training form computes exactly what the directory does
(the reader's convolutions have no branches: each gets such a batch normalisation). Those
statistics are not the data's: while training from such a start, batch normalisation stays frozen
(`network.freeze_batch_norm`), its scale and shift still learning.
"""

import os
import sys

import torch
import torch.fx
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export  # noqa: E402
import graph_network  # noqa: E402
import graph_reference  # noqa: E402
import network  # noqa: E402
import reader_network  # noqa: E402


def _merged_convolutions(fused):
    """Qualified names of the inference form's convolutions, in the order export writes them."""
    traced = torch.fx.GraphModule(fused, export._Tracer().trace(fused))
    modules = dict(traced.named_modules())
    return [n.target for n in traced.graph.nodes
            if n.op == "call_module" and isinstance(modules[n.target], network.ConvAct)]


def _pass_through(bn, bias):
    """BN in evaluation mode that adds `bias` and changes nothing else."""
    bn.running_mean.zero_()
    bn.running_var.fill_(1.0)
    bn.weight.copy_(torch.sqrt(bn.running_var + bn.eps))
    bn.bias.copy_(bias)


def _silence(bn):
    """BN in evaluation mode whose output is zero; its scale learns."""
    bn.running_mean.zero_()
    bn.running_var.fill_(1.0)
    bn.weight.zero_()
    bn.bias.zero_()


def _convolutions(model_dir):
    """The directory's conv2d layers, in the order of its graph."""
    return [op.conv for op in graph_network.GraphNetwork(model_dir).ops if op.func == "conv2d"]


def _paired(model_dir, convs, names, network_name):
    """The directory's convolutions beside the training form's names; ValueError when their
    counts differ."""
    if len(convs) != len(names):
        raise ValueError("%s: %d convolutions, %s has %d"
                         % (model_dir, len(convs), network_name, len(names)))
    return zip(names, convs)


def _copy_weight(model_dir, name, target, weight, network_name):
    if target.weight.shape != weight.shape:
        raise ValueError("%s: layer %s has shape %s, %s %s" % (
            model_dir, name, tuple(weight.shape), network_name, tuple(target.weight.shape)))
    target.weight.copy_(weight)


def training_form(model_dir, config=None):
    """The PlateDetector (training form, `config` or the demo widths) that computes what the
    model directory computes. Raises ValueError when the directory's network has another shape."""
    model = network.PlateDetector(config)
    names = _merged_convolutions(network.fuse(model))
    pairs = _paired(model_dir, _convolutions(model_dir), names, "the network")
    modules = dict(model.named_modules())
    with torch.no_grad():
        for name, conv in pairs:
            weight, bias = conv.weight.detach(), conv.bias.detach()
            block = modules[name]
            if isinstance(block, network.RepVGGBlock):
                target = block.dense.conv
                _pass_through(block.dense.bn, bias)
                block.point.conv.weight.zero_()  # zero, but it learns through its BN's scale
                _pass_through(block.point.bn, torch.zeros_like(bias))
                if block.identity is not None:
                    _silence(block.identity)
            elif isinstance(block, network.ConvBNAct):
                target = block.body.conv
                _pass_through(block.body.bn, bias)
            elif isinstance(block, nn.Conv2d):
                target = block
                block.bias.copy_(bias)
            else:
                raise ValueError("%s: unexpected layer %s" % (model_dir, name))
            _copy_weight(model_dir, name, target, weight, "the network")
    return model


def reader_training_form(model_dir):
    """The PlateReader that computes what a plate reader's model directory computes, its widths
    read from the directory's convolutions. Raises ValueError when the directory holds another
    network (other layers, or another input size)."""
    convs = _convolutions(model_dir)
    if len(convs) < 5:
        raise ValueError("%s: %d convolutions, not a plate reader" % (model_dir, len(convs)))
    model = reader_network.PlateReader([c.weight.shape[0] for c in convs[:5]])
    names = _merged_convolutions(reader_network.fuse(model))
    pairs = _paired(model_dir, convs, names, "the plate reader")
    modules = dict(model.named_modules())
    with torch.no_grad():
        for name, conv in pairs:
            block = modules[name]
            target = block if isinstance(block, nn.Conv2d) else block.conv
            _copy_weight(model_dir, name, target, conv.weight, "the plate reader")
            if target is block:
                block.bias.copy_(conv.bias)
            else:
                _pass_through(block.bn, conv.bias)
        # The poolings and the input size are not in the convolutions: compare the outputs.
        crop = torch.rand(1, 1, reader_network.HEIGHT, reader_network.WIDTH)
        try:
            got = graph_reference.run(model_dir, crop)[0]
        except (RuntimeError, ValueError) as e:
            raise ValueError("%s: does not read a %dx%d crop (%s)" % (
                model_dir, reader_network.HEIGHT, reader_network.WIDTH, e))
        expected = model.eval()(crop)
        if got.shape != expected.shape or (got - expected).abs().max() > 1e-3 * max(
                1.0, float(expected.abs().max())):
            raise ValueError("%s: computes another network than the plate reader" % model_dir)
    return model

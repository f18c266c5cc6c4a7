"""The single-class plate detector: a RepVGG-style backbone, a PAN neck and a decoupled DFL head.

Training uses the multi-branch form (3x3 conv + BN, 1x1 conv + BN, identity BN). `fuse()` turns
the network into its inference form, in which every block is one convolution with bias and a
fused activation (`ConvAct`), so that the exported graph holds only conv2d, max_pool2d,
upsampling and concatenate nodes.

Outputs, in this order: per stride 8, 16, 32 the box distribution (1x64xSxS, channel =
side * 16 + bin with sides left, top, right, bottom) and the class logit (1x1xSxS).
"""

import math

import torch
import torch.nn as nn
import torch.nn.functional as F

BINS = 16
STRIDES = (8, 16, 32)
INPUT_SIZE = 640
PRIOR_PROB = 0.01


def activation(name):
    return {"none": nn.Identity(), "relu": nn.ReLU(), "silu": nn.SiLU()}[name]


class ConvAct(nn.Module):
    """Inference-form convolution: bias and activation fused, padding given per side."""

    def __init__(self, cin, cout, kernel, stride=1, padding=None, groups=1, act="relu"):
        super().__init__()
        kh, kw = (kernel, kernel) if isinstance(kernel, int) else kernel
        sh, sw = (stride, stride) if isinstance(stride, int) else stride
        if padding is None:
            padding = (kh // 2, kw // 2, kh // 2, kw // 2)
        self.padding = tuple(padding)  # top, left, bottom, right
        top, left, bottom, right = self.padding
        self.uneven = top != bottom or left != right
        self.act_name = act
        self.conv = nn.Conv2d(cin, cout, (kh, kw), (sh, sw), 0 if self.uneven else (top, left),
                              groups=groups, bias=True)
        self.act = activation(act)

    def forward(self, x):
        if self.uneven:
            top, left, bottom, right = self.padding
            x = F.pad(x, (left, right, top, bottom))
        return self.act(self.conv(x))


class MaxPoolPad(nn.Module):
    """Max pooling whose padding never wins (pads with minus infinity), padding per side."""

    def __init__(self, kernel, stride, padding):
        super().__init__()
        self.kernel = (kernel, kernel) if isinstance(kernel, int) else tuple(kernel)
        self.stride = (stride, stride) if isinstance(stride, int) else tuple(stride)
        self.padding = tuple(padding)  # top, left, bottom, right

    def forward(self, x):
        top, left, bottom, right = self.padding
        if top == bottom and left == right and 2 * top <= self.kernel[0] and \
                2 * left <= self.kernel[1]:
            return F.max_pool2d(x, self.kernel, self.stride, (top, left))
        x = F.pad(x, (left, right, top, bottom), value=float("-inf"))
        return F.max_pool2d(x, self.kernel, self.stride)


def fold_bn(weight, bn):
    """Weight and bias of a bias-free convolution followed by `bn`, as one convolution."""
    std = torch.sqrt(bn.running_var + bn.eps)
    scale = bn.weight / std
    return weight * scale.reshape(-1, 1, 1, 1), bn.bias - bn.running_mean * scale


class ConvBN(nn.Module):
    def __init__(self, cin, cout, kernel, stride=1, groups=1):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, kernel, stride, kernel // 2, groups=groups, bias=False)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        return self.bn(self.conv(x))

    def folded(self):
        return fold_bn(self.conv.weight, self.bn)


class ConvBNAct(nn.Module):
    """Plain convolution + BN + activation; fuses into a `ConvAct`."""

    def __init__(self, cin, cout, kernel, stride=1, act="silu"):
        super().__init__()
        self.body = ConvBN(cin, cout, kernel, stride)
        self.act_name = act
        self.act = activation(act)

    def forward(self, x):
        return self.act(self.body(x))

    def fuse(self):
        conv = self.body.conv
        out = ConvAct(conv.in_channels, conv.out_channels, conv.kernel_size, conv.stride,
                      act=self.act_name)
        weight, bias = self.body.folded()
        out.conv.weight.data.copy_(weight)
        out.conv.bias.data.copy_(bias)
        return out


class RepVGGBlock(nn.Module):
    """3x3 conv+BN, 1x1 conv+BN and (when shapes allow) identity BN, summed, then ReLU.

    The three branches are linear, so `fuse` merges them into one 3x3 convolution.
    """

    def __init__(self, cin, cout, stride=1):
        super().__init__()
        self.dense = ConvBN(cin, cout, 3, stride)
        self.point = ConvBN(cin, cout, 1, stride)
        self.identity = nn.BatchNorm2d(cout) if cin == cout and stride == 1 else None
        self.act = nn.ReLU()

    def forward(self, x):
        y = self.dense(x) + self.point(x)
        if self.identity is not None:
            y = y + self.identity(x)
        return self.act(y)

    def fuse(self):
        conv = self.dense.conv
        cin, cout = conv.in_channels, conv.out_channels
        weight, bias = self.dense.folded()
        w1, b1 = self.point.folded()
        weight = weight + F.pad(w1, (1, 1, 1, 1))
        bias = bias + b1
        if self.identity is not None:
            eye = torch.zeros(cout, cin, 3, 3)
            eye[torch.arange(cout), torch.arange(cin), 1, 1] = 1.0
            wi, bi = fold_bn(eye, self.identity)
            weight, bias = weight + wi, bias + bi
        out = ConvAct(cin, cout, 3, conv.stride, act="relu")
        out.conv.weight.data.copy_(weight)
        out.conv.bias.data.copy_(bias)
        return out


class RepBlock(nn.Sequential):
    def __init__(self, cin, cout, repeats):
        super().__init__(*[RepVGGBlock(cin if i == 0 else cout, cout) for i in range(repeats)])


class SPPF(nn.Module):
    """Spatial pyramid pooling: three chained 5x5 max pools, concatenated with their input."""

    def __init__(self, cin, cout):
        super().__init__()
        hidden = cin // 2
        self.reduce = ConvBNAct(cin, hidden, 1, act="relu")
        self.pool = MaxPoolPad(5, 1, (2, 2, 2, 2))
        self.expand = ConvBNAct(hidden * 4, cout, 1, act="relu")

    def forward(self, x):
        x = self.reduce(x)
        y1 = self.pool(x)
        y2 = self.pool(y1)
        y3 = self.pool(y2)
        return self.expand(torch.cat([x, y1, y2, y3], 1))


class Backbone(nn.Module):
    def __init__(self, channels, repeats):
        super().__init__()
        self.stem = RepVGGBlock(3, channels[0], 2)
        stages = []
        for i in range(1, len(channels)):
            stages.append(nn.Sequential(RepVGGBlock(channels[i - 1], channels[i], 2),
                                        RepBlock(channels[i], channels[i], repeats[i - 1])))
        self.stages = nn.ModuleList(stages)
        self.sppf = SPPF(channels[-1], channels[-1])

    def forward(self, x):
        x = self.stem(x)
        features = []
        for stage in self.stages:
            x = stage(x)
            features.append(x)
        features[-1] = self.sppf(features[-1])
        return features[-3:]  # strides 8, 16, 32


class Neck(nn.Module):
    """PAN: top-down with nearest up-sampling, then bottom-up with strided convolutions."""

    def __init__(self, cin, cout, repeats):
        super().__init__()
        c3, c4, c5 = cin
        o3, o4, o5 = cout
        self.reduce5 = ConvBNAct(c5, c4 // 2, 1, act="relu")
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.top4 = RepBlock(c4 + c4 // 2, c4 // 2, repeats)
        self.reduce4 = ConvBNAct(c4 // 2, c3 // 2, 1, act="relu")
        self.top3 = RepBlock(c3 + c3 // 2, o3, repeats)
        self.down3 = ConvBNAct(o3, c3 // 2, 3, 2, act="relu")
        self.bottom4 = RepBlock(c3 // 2 + c3 // 2, o4, repeats)
        self.down4 = ConvBNAct(o4, c4 // 2, 3, 2, act="relu")
        self.bottom5 = RepBlock(c4 // 2 + c4 // 2, o5, repeats)

    def forward(self, features):
        x3, x4, x5 = features
        r5 = self.reduce5(x5)
        t4 = self.top4(torch.cat([self.up(r5), x4], 1))
        r4 = self.reduce4(t4)
        p3 = self.top3(torch.cat([self.up(r4), x3], 1))
        p4 = self.bottom4(torch.cat([self.down3(p3), r4], 1))
        p5 = self.bottom5(torch.cat([self.down4(p4), r5], 1))
        return [p3, p4, p5]


class HeadLevel(nn.Module):
    """Decoupled head of one stride: a shared 1x1 stem, then a class and a box branch."""

    def __init__(self, channels):
        super().__init__()
        self.stem = ConvBNAct(channels, channels, 1, act="silu")
        self.cls_conv = ConvBNAct(channels, channels, 3, act="silu")
        self.reg_conv = ConvBNAct(channels, channels, 3, act="silu")
        self.cls_pred = nn.Conv2d(channels, 1, 1)
        self.reg_pred = nn.Conv2d(channels, 4 * BINS, 1)
        self.init_predictions()

    def init_predictions(self):
        # Class prior of about 1 %, so that an untrained network gives few candidates; equal
        # box bins (every side at 7.5 cells) until training moves them.
        nn.init.zeros_(self.cls_pred.weight)
        nn.init.constant_(self.cls_pred.bias, -math.log((1 - PRIOR_PROB) / PRIOR_PROB))
        nn.init.zeros_(self.reg_pred.weight)
        nn.init.constant_(self.reg_pred.bias, 1.0)

    def forward(self, x):
        x = self.stem(x)
        return self.reg_pred(self.reg_conv(x)), self.cls_pred(self.cls_conv(x))


class Head(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.levels = nn.ModuleList(HeadLevel(c) for c in channels)

    def forward(self, features):
        outputs = []
        for level, x in zip(self.levels, features):
            outputs.extend(level(x))
        return outputs


# Widths and depths of the demo network (see README: parameters and GFLOPs).
DEMO_CONFIG = {
    "backbone_channels": (16, 32, 64, 96, 160),
    "backbone_repeats": (1, 2, 3, 1),
    "neck_channels": (32, 48, 80),
    "neck_repeats": 1,
}


class PlateDetector(nn.Module):
    def __init__(self, config=None):
        super().__init__()
        config = dict(DEMO_CONFIG if config is None else config)
        self.config = config
        channels = config["backbone_channels"]
        self.backbone = Backbone(channels, config["backbone_repeats"])
        self.neck = Neck(channels[-3:], config["neck_channels"], config["neck_repeats"])
        self.head = Head(config["neck_channels"])

    def forward(self, x):
        """x: Nx3xHxW RGB in 0..1 -> [dfl8, cls8, dfl16, cls16, dfl32, cls32]."""
        return self.head(self.neck(self.backbone(x)))


def fuse(model):
    """The inference form of `model` (a deep copy): BN folded, RepVGG branches merged."""
    import copy

    model = copy.deepcopy(model).eval()

    def replace(parent):
        for name, child in parent.named_children():
            if isinstance(child, (RepVGGBlock, ConvBNAct)):
                setattr(parent, name, child.fuse())
            elif isinstance(child, nn.Conv2d):
                fused = ConvAct(child.in_channels, child.out_channels, child.kernel_size,
                                child.stride, groups=child.groups, act="none")
                fused.conv.weight.data.copy_(child.weight.data)
                fused.conv.bias.data.copy_(child.bias.data)
                setattr(parent, name, fused)
            else:
                replace(child)

    with torch.no_grad():
        replace(model)
    return model


def move_operating_point(model, probability):
    """Lowers every class logit of an inference-form `model` (see `fuse`) by logit(probability),
    in place: the application's fixed threshold (probability above 0.5) then keeps what the
    network alone scored above `probability`. Only the ranking's cut moves; the order of the candidates is unchanged."""
    if not 0.0 < probability < 1.0:
        raise ValueError("the operating point must lie between 0 and 1")
    shift = math.log(probability / (1.0 - probability))
    with torch.no_grad():
        for level in model.head.levels:
            level.cls_pred.conv.bias -= shift
    return model


def freeze_batch_norm(model):
    """Batch normalisation in evaluation mode (fixed statistics; scale and shift still learn).
    Call after every model.train()."""
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.eval()


def count_parameters(model):
    return sum(p.numel() for p in model.parameters())


def count_flops(model, size=INPUT_SIZE, input_shape=None):
    """Floating-point operations (2 x multiply-adds) of the convolutions for one input (of
    `input_shape`, by default 1x3 x size x size)."""
    macs = 0

    def hook(module, inputs, output):
        nonlocal macs
        kh, kw = module.kernel_size
        macs += output.numel() * (module.in_channels // module.groups) * kh * kw

    handles = [m.register_forward_hook(hook) for m in model.modules() if isinstance(m, nn.Conv2d)]
    with torch.no_grad():
        model.eval()(torch.zeros(input_shape or (1, 3, size, size)))
    for h in handles:
        h.remove()
    return 2 * macs


def save_checkpoint(path, model, **extra):
    torch.save({"config": model.config, "model": model.state_dict(), **extra}, path)


def load_checkpoint(path):
    data = torch.load(path, map_location="cpu")
    model = PlateDetector(data["config"])
    model.load_state_dict(data["model"])
    return model, data


def average_checkpoints(paths):
    """The network whose weights are the mean of the checkpoints' (runs of one network, such as
    fine-tunings from one start): floating-point tensors are averaged, counters come from the
    first."""
    model, first = load_checkpoint(paths[0])
    states = [first["model"]]
    for path in paths[1:]:
        data = torch.load(path, map_location="cpu")
        if data["config"] != first["config"]:
            raise ValueError("%s is another network than %s" % (path, paths[0]))
        states.append(data["model"])
    model.load_state_dict(mean_state(states))
    return model


def mean_state(states):
    """The mean of state dicts of one network: floating-point tensors averaged, the others (such
    as counters) taken from the first."""
    state = {k: v.clone() for k, v in states[0].items()}
    for other in states[1:]:
        for k, v in other.items():
            if v.is_floating_point():
                state[k] += v
    for v in state.values():
        if v.is_floating_point():
            v /= len(states)
    return state

"""The plate reader: a small fully convolutional recogniser of a plate's characters.

Input: 1x1x32x128, the crop of the camera picture's luma (the Y of its YUYV) around a plate,
stretched to 32x128 and scaled by 1/255 (see reader_data.plate_crop). Output: 1x37x2x32 logits:
class 0 is the CTC blank, classes 1 to 36 are A-Z then 0-9. The two output rows are read one
after the other, top row first, as one sequence of 64 steps: the rows of a two-line plate come
out in reading order, and a one-line plate's characters in one row with blanks in the other.
No character segmentation is needed (CTC decoding: repeats merged, then blanks dropped).

Each output step sees the whole row: beside the local features, a context branch pools along
the row twice, looks at 5 of the coarse steps and is up-sampled back, so that a character's class
can depend on where it stands in the plate's format (a letter's place or a digit's).

Training uses convolutions with batch normalisation; `fuse` gives the inference form of
`ConvAct` and `MaxPoolPad` modules that export.py writes as conv2d and max_pool2d nodes, beside
the up-sampling and the concatenation.
"""

import copy

import torch
import torch.nn as nn

import network

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
HEIGHT, WIDTH = 32, 128
ROWS, STEPS = 2, 32  # output rows and steps per row
CLASSES = len(ALPHABET) + 1  # blank first
WIDTHS = (24, 48, 96, 96, 192)  # the shipped reader's


class ConvBNReLU(nn.Module):
    def __init__(self, cin, cout, kernel=(3, 3), stride=(1, 1), padding=None):
        super().__init__()
        kh, kw = kernel
        self.padding = padding or (kh // 2, kw // 2, kh // 2, kw // 2)  # top, left, bottom, right
        top, left, _, _ = self.padding
        self.conv = nn.Conv2d(cin, cout, kernel, stride, (top, left), bias=False)
        self.bn = nn.BatchNorm2d(cout)
        self.act = nn.ReLU()

    def forward(self, x):
        return self.act(self.bn(self.conv(x)))

    def fuse(self):
        conv = self.conv
        out = network.ConvAct(conv.in_channels, conv.out_channels, conv.kernel_size, conv.stride,
                              padding=self.padding, act="relu")
        weight, bias = network.fold_bn(conv.weight, self.bn)
        out.conv.weight.data.copy_(weight)
        out.conv.bias.data.copy_(bias)
        return out


class PlateReader(nn.Module):
    """widths: the channels of the first four convolutions and of the row features."""

    def __init__(self, widths=WIDTHS):
        super().__init__()
        c1, c2, c3, c4, c = widths
        self.widths = tuple(widths)
        self.features = nn.Sequential(
            ConvBNReLU(1, c1),                                   # 32x128
            network.MaxPoolPad(2, 2, (0, 0, 0, 0)),              # 16x64
            ConvBNReLU(c1, c2),
            network.MaxPoolPad(2, 2, (0, 0, 0, 0)),              # 8x32
            ConvBNReLU(c2, c3),
            ConvBNReLU(c3, c4),
            network.MaxPoolPad((2, 1), (2, 1), (0, 0, 0, 0)),    # 4x32
            ConvBNReLU(c4, c),
            ConvBNReLU(c, c, (2, 3), (2, 1), (0, 1, 0, 1)),      # 2x32: top and bottom half
            ConvBNReLU(c, c, (1, 5), (1, 1), (0, 2, 0, 2)),      # neighbours along each row
        )
        self.context = nn.Sequential(
            network.MaxPoolPad((1, 2), (1, 2), (0, 0, 0, 0)),    # 2x16
            ConvBNReLU(c, c, (1, 5), (1, 1), (0, 2, 0, 2)),
            network.MaxPoolPad((1, 2), (1, 2), (0, 0, 0, 0)),    # 2x8
            ConvBNReLU(c, c, (1, 5), (1, 1), (0, 2, 0, 2)),      # the whole row
            nn.Upsample(scale_factor=(1, 4), mode="nearest"),    # 2x32
        )
        self.mix = ConvBNReLU(2 * c, c, (1, 1))
        self.classifier = nn.Conv2d(c, CLASSES, 1)

    def forward(self, x):
        local = self.features(x)
        return self.classifier(self.mix(torch.cat([local, self.context(local)], 1)))


def fuse(model):
    """The inference form (a deep copy): batch normalisation folded into the convolutions."""
    model = copy.deepcopy(model).eval()
    with torch.no_grad():
        for block in (model.features, model.context):
            for i, layer in enumerate(block):
                if isinstance(layer, ConvBNReLU):
                    block[i] = layer.fuse()
        model.mix = model.mix.fuse()
        c = model.classifier
        fused = network.ConvAct(c.in_channels, c.out_channels, c.kernel_size, act="none")
        fused.conv.weight.data.copy_(c.weight.data)
        fused.conv.bias.data.copy_(c.bias.data)
        model.classifier = fused
    return model


def sequence(logits):
    """(N, C, 2, 32) logits -> (64, N, C): the top row's steps, then the bottom row's."""
    n, c = logits.shape[:2]
    return logits.reshape(n, c, ROWS * STEPS).permute(2, 0, 1)


def encode(text):
    return [ALPHABET.index(ch) + 1 for ch in text]


def greedy_decode(logits):
    """Texts and probabilities of (N, C, 2, 32) logits: best class per step, repeats merged,
    blanks dropped; the probability is the product of the kept steps' best probabilities."""
    probs = sequence(logits).softmax(-1)
    best, index = probs.max(-1)  # (64, N)
    results = []
    for n in range(index.shape[1]):
        text, p, previous = [], 1.0, 0
        for t in range(index.shape[0]):
            k = int(index[t, n])
            if k != 0 and k != previous:
                text.append(ALPHABET[k - 1])
                p *= float(best[t, n])
            previous = k
        results.append(("".join(text), p))
    return results


def save_checkpoint(path, model, **extra):
    torch.save({"model": model.state_dict(), "widths": list(model.widths), **extra}, path)


def load_checkpoint(path):
    data = torch.load(path, map_location="cpu")
    model = PlateReader(data.get("widths", WIDTHS))
    model.load_state_dict(data["model"])
    return model, data


def count_macs(model):
    return network.count_flops(model, input_shape=(1, 1, HEIGHT, WIDTH)) // 2

"""Shared pieces of training and evaluation: labelled picture folders, the camera's view of a
picture, the network input, and the application's decoding and suppression of the outputs.

Label files: one per picture, same name with ".txt", one plate per line `x y w h` (left edge,
top edge, width, height, pixels of that picture); an empty file means no plate.

The network input is what the application feeds it: a 640x480 camera picture in YUYV, turned
into RGB with the integer BT.601 formula and scaled by 1/255, in the top 480 rows of a 640x640
tensor whose last 160 rows hold the grey fill (Y = 114, U = V = 128, i.e. RGB 114).
"""

import os
import re

import cv2
import numpy as np

INPUT_SIZE = 640
CAMERA_W, CAMERA_H = 640, 480
FILL_Y = 114
STRIDES = (8, 16, 32)
BINS = 16
PICTURE_EXTENSIONS = (".jpg", ".jpeg", ".png", ".bmp")
ASPECT_MODES = ("stretch", "letterbox", "crop")


def list_pictures(folder):
    """(picture path, label path) pairs of a folder, sorted by name. Every picture needs its
    label file; a missing one is an error rather than a picture silently taken as empty."""
    pairs = []
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        if ext.lower() not in PICTURE_EXTENSIONS:
            continue
        label = os.path.join(folder, stem + ".txt")
        if not os.path.isfile(label):
            raise FileNotFoundError("no label file for %s (expected %s)" % (name, label))
        pairs.append((os.path.join(folder, name), label))
    if not pairs:
        raise FileNotFoundError("no pictures in " + folder)
    return pairs


REGISTRATION = re.compile(r"^[A-Z0-9]+$")


def read_labelled_plates(path):
    """Boxes and texts of a label file: one plate per line, `x y w h` (left, top, width, height)
    optionally followed by the plate's text (letters A-Z and digits only). Returns an (n, 4)
    float32 array and a list of n texts, "" where a line has none."""
    boxes, texts = [], []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            text = ""
            if len(fields) == 5 and REGISTRATION.match(fields[4]):
                text = fields.pop()
            try:
                values = [float(v) for v in fields]
            except ValueError:
                values = []
            if len(values) != 4 or values[2] <= 0 or values[3] <= 0:
                raise ValueError("%s:%d: expected `x y w h` with positive size, optionally "
                                 "followed by the plate's text (letters A-Z and digits only)"
                                 % (path, number))
            boxes.append(values)
            texts.append(text)
    return np.array(boxes, np.float32).reshape(-1, 4), texts


def read_labels(path):
    """Boxes of a label file as an (n, 4) float32 array of left, top, width, height."""
    return read_labelled_plates(path)[0]


def read_picture(path):
    picture = cv2.imread(path, cv2.IMREAD_COLOR)
    if picture is None:
        raise ValueError("cannot read picture " + path)
    return picture


def fit_to_camera(picture, boxes, mode="stretch", width=CAMERA_W, height=CAMERA_H):
    """Scales a BGR picture to the camera's 640x480 (or width x height) and its boxes with it.

    stretch: both axes scaled independently (a 16:9 picture gets narrower objects);
    letterbox: uniform scale, centred, black bars; crop: uniform scale, centre cut to 4:3 (boxes
    cut off by the crop are clipped, and dropped when less than half of them remains).
    """
    h, w = picture.shape[:2]
    boxes = boxes.astype(np.float32).copy()
    sx, sy, ox, oy, (nw, nh) = _camera_mapping(w, h, mode, width, height)
    if mode == "stretch":
        out = cv2.resize(picture, (width, height), interpolation=_interpolation(w, width))
    else:
        scaled = cv2.resize(picture, (nw, nh), interpolation=_interpolation(w, width))
        out = np.zeros((height, width, 3), np.uint8)
        sx0, sy0 = max(0, -ox), max(0, -oy)
        dx0, dy0 = max(0, ox), max(0, oy)
        cw, ch = min(nw - sx0, width - dx0), min(nh - sy0, height - dy0)
        out[dy0:dy0 + ch, dx0:dx0 + cw] = scaled[sy0:sy0 + ch, sx0:sx0 + cw]
    boxes[:, 0] = boxes[:, 0] * sx + ox
    boxes[:, 1] = boxes[:, 1] * sy + oy
    boxes[:, 2] *= sx
    boxes[:, 3] *= sy
    return out, clip_boxes(boxes, width, height)


def _camera_mapping(w, h, mode, width, height):
    """(sx, sy, ox, oy, scaled size): fit_to_camera takes a picture's x to x * sx + ox and its
    y to y * sy + oy."""
    if mode == "stretch":
        return width / w, height / h, 0.0, 0.0, (width, height)
    if mode in ("letterbox", "crop"):
        scale = (min if mode == "letterbox" else max)(width / w, height / h)
        nw, nh = max(1, round(w * scale)), max(1, round(h * scale))
        return scale, scale, (width - nw) // 2, (height - nh) // 2, (nw, nh)
    raise ValueError("aspect mode must be one of " + ", ".join(ASPECT_MODES))


def boxes_in_picture(boxes, picture_size, mode="stretch", width=CAMERA_W, height=CAMERA_H):
    """Centre/size boxes in camera pixels -> left/top/width/height boxes in the pixels of the
    picture (picture_size: its width, height) that fit_to_camera scaled, undoing that scaling."""
    sx, sy, ox, oy, _ = _camera_mapping(picture_size[0], picture_size[1], mode, width, height)
    boxes = np.asarray(boxes, np.float32).reshape(-1, 4)
    return np.stack([(boxes[:, 0] - boxes[:, 2] / 2 - ox) / sx,
                     (boxes[:, 1] - boxes[:, 3] / 2 - oy) / sy,
                     boxes[:, 2] / sx, boxes[:, 3] / sy], 1).astype(np.float32)


def _interpolation(source, target):
    return cv2.INTER_AREA if target < source else cv2.INTER_LINEAR


def clip_boxes(boxes, width, height, keep_fraction=0.5):
    """Clips left/top/width/height boxes to the picture; drops those mostly outside it."""
    if len(boxes) == 0:
        return boxes
    x1 = np.clip(boxes[:, 0], 0, width)
    y1 = np.clip(boxes[:, 1], 0, height)
    x2 = np.clip(boxes[:, 0] + boxes[:, 2], 0, width)
    y2 = np.clip(boxes[:, 1] + boxes[:, 3], 0, height)
    area = boxes[:, 2] * boxes[:, 3]
    kept = (x2 - x1) * (y2 - y1) >= keep_fraction * area
    kept &= (x2 - x1 >= 2) & (y2 - y1 >= 2)
    return np.stack([x1, y1, x2 - x1, y2 - y1], 1)[kept].astype(np.float32)


def bgr_to_yuyv(picture):
    """The camera's YUYV (limited-range BT.601, chroma averaged over each pixel pair)."""
    b, g, r = [picture[:, :, i].astype(np.int32) for i in range(3)]
    y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16
    u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128
    v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128
    u = (u[:, 0::2] + u[:, 1::2] + 1) >> 1
    v = (v[:, 0::2] + v[:, 1::2] + 1) >> 1
    return np.clip(y, 0, 255), np.clip(u, 0, 255), np.clip(v, 0, 255)


def yuyv_to_rgb(y, u, v):
    """The pre-processing's integer BT.601 conversion (8 fractional bits), RGB uint8."""
    u = np.repeat(u, 2, axis=1) - 128
    v = np.repeat(v, 2, axis=1) - 128
    yd = 298 * (y - 16)
    r = (yd + 409 * v + 128) >> 8
    g = (yd - 100 * u - 208 * v + 128) >> 8
    b = (yd + 516 * u + 128) >> 8
    return np.clip(np.stack([r, g, b], 0), 0, 255).astype(np.uint8)


def fill_value():
    y = np.full((1, 2), FILL_Y)
    c = np.full((1, 1), 128)
    return int(yuyv_to_rgb(y, c, c)[0, 0, 0])


def camera_to_input(picture):
    """640x480 (or any width x height with even width) BGR picture -> 3x640x640 float32 input
    with the picture at the top and the grey fill below, values 0..1."""
    h, w = picture.shape[:2]
    rgb = yuyv_to_rgb(*bgr_to_yuyv(picture))
    tensor = np.full((3, INPUT_SIZE, INPUT_SIZE), fill_value(), np.uint8)
    tensor[:, :h, :w] = rgb
    return tensor.astype(np.float32) / 255.0


# --- Decoding and suppression, as the application does it ------------------------------------


def decode(raw):
    """raw: the six outputs [dfl8, cls8, dfl16, cls16, dfl32, cls32] as arrays of 1x64xSxS and
    1x1xSxS. Returns (boxes (8400, 4) of centre x, centre y, width, height in input pixels,
    probabilities (8400,)), float32, in anchor order."""
    boxes, scores = [], []
    for level, stride in enumerate(STRIDES):
        dist = np.asarray(raw[2 * level], np.float32)
        logit = np.asarray(raw[2 * level + 1], np.float32)
        s = INPUT_SIZE // stride
        bins = dist.reshape(4, BINS, s * s)
        peak = np.maximum(bins.max(axis=1, keepdims=True), np.float32(-1e9))
        e = np.exp(bins - peak).astype(np.float32)
        d = (e * np.arange(BINS, dtype=np.float32)[None, :, None]).sum(1) / e.sum(1)
        rows, cols = np.divmod(np.arange(s * s), s)
        cx_cell = (cols + 0.5).astype(np.float32)
        cy_cell = (rows + 0.5).astype(np.float32)
        x1, y1 = cx_cell - d[0], cy_cell - d[1]
        x2, y2 = d[2] + cx_cell, d[3] + cy_cell
        scale = np.float32(stride)
        boxes.append(np.stack([(x2 + x1) * np.float32(0.5) * scale,
                               (y2 + y1) * np.float32(0.5) * scale,
                               (x2 - x1) * scale, (y2 - y1) * scale], 1))
        scores.append((1.0 / (np.exp(-logit.astype(np.float64).ravel()) + 1.0)).astype(np.float32))
    return np.concatenate(boxes).astype(np.float32), np.concatenate(scores)


def suppress(boxes, probs, threshold=0.5):
    """Greedy suppression in list order without sorting; returns the probabilities with every
    suppressed entry set to 0 (a box inside another up to one square pixel counts as overlap)."""
    probs = np.array(probs, np.float32)
    boxes = np.asarray(boxes, np.float32)
    one = np.float32(1.0)
    half = np.float32(0.5)
    x1, x2 = boxes[:, 0] - boxes[:, 2] * half, boxes[:, 0] + boxes[:, 2] * half
    y1, y2 = boxes[:, 1] - boxes[:, 3] * half, boxes[:, 1] + boxes[:, 3] * half
    area = boxes[:, 2] * boxes[:, 3]
    n = len(probs)
    for i in range(n):
        if probs[i] == 0:
            continue
        j = np.arange(i + 1, n)
        w = np.minimum(x2[i], x2[j]) - np.maximum(x1[i], x1[j])
        h = np.minimum(y2[i], y2[j]) - np.maximum(y1[i], y1[j])
        inter = np.where((w < 0) | (h < 0), np.float32(0), w * h).astype(np.float32)
        with np.errstate(divide="ignore", invalid="ignore"):
            iou = inter / (area[i] + area[j] - inter)
        overlap = (iou > threshold) | (inter >= area[i] - one) | (inter >= area[j] - one)
        overlap &= probs[j] != 0
        for k in j[overlap]:
            if probs[k] < probs[i]:
                probs[k] = 0
            else:
                probs[i] = 0
                break
    return probs


def detect(raw, threshold=0.5, nms_threshold=0.5):
    """Live detections (boxes, probabilities) with the application's candidate rule (strictly
    above the threshold), in anchor order."""
    boxes, scores = decode(raw)
    keep = np.nonzero(scores > threshold)[0]
    probs = suppress(boxes[keep], scores[keep], nms_threshold)
    live = probs > 0
    return boxes[keep][live], probs[live]


def iou_matrix(boxes, truth):
    """IoU of centre/size boxes (n, 4) against left/top/width/height boxes (m, 4)."""
    if len(boxes) == 0 or len(truth) == 0:
        return np.zeros((len(boxes), len(truth)), np.float32)
    ax1 = boxes[:, 0:1] - boxes[:, 2:3] / 2
    ay1 = boxes[:, 1:2] - boxes[:, 3:4] / 2
    ax2, ay2 = ax1 + boxes[:, 2:3], ay1 + boxes[:, 3:4]
    bx1, by1 = truth[None, :, 0], truth[None, :, 1]
    bx2, by2 = bx1 + truth[None, :, 2], by1 + truth[None, :, 3]
    w = np.clip(np.minimum(ax2, bx2) - np.maximum(ax1, bx1), 0, None)
    h = np.clip(np.minimum(ay2, by2) - np.maximum(ay1, by1), 0, None)
    inter = w * h
    union = boxes[:, 2:3] * boxes[:, 3:4] + truth[None, :, 2] * truth[None, :, 3] - inter
    return inter / np.maximum(union, 1e-9)


def match(boxes, scores, truth, iou_threshold=0.5):
    """True-positive flag per detection: detections in falling score order each take the
    unmatched truth box they overlap most, if at IoU >= iou_threshold."""
    order = np.argsort(-scores, kind="stable")
    iou = iou_matrix(boxes[order], truth)
    taken = np.zeros(len(truth), bool)
    hits = np.zeros(len(boxes), bool)
    for rank, det in enumerate(order):
        if len(truth) == 0:
            break
        candidates = np.where(taken, -1.0, iou[rank])
        best = int(np.argmax(candidates))
        if candidates[best] >= iou_threshold:
            taken[best] = True
            hits[det] = True
    return hits


def average_precision(scores, hits, truth_count):
    """Area under the precision/recall curve with precision made monotone (all points)."""
    if truth_count == 0:
        return float("nan")
    order = np.argsort(-np.asarray(scores), kind="stable")
    hits = np.asarray(hits, bool)[order]
    tp = np.cumsum(hits)
    fp = np.cumsum(~hits)
    recall = np.concatenate([[0.0], tp / truth_count, [1.0]])
    precision = np.concatenate([[0.0], tp / np.maximum(tp + fp, 1), [0.0]])
    for i in range(len(precision) - 2, -1, -1):
        precision[i] = max(precision[i], precision[i + 1])
    steps = np.nonzero(recall[1:] != recall[:-1])[0]
    return float(np.sum((recall[steps + 1] - recall[steps]) * precision[steps + 1]))

"""Plate crops for the plate reader, cut as the application cuts them.

The application reads a plate from the camera's 640x480 YUYV picture: the luma (Y) of the
detected box grown by a margin, clipped to the picture, resized to 128x32 (area averaging when
the crop is wider than 128 pixels, bilinear otherwise). Training cuts the same crops from
labelled pictures stretched to 640x480 as the camera would deliver them, around the true box
moved and resized the way the detector's boxes err.
"""

import math

import cv2
import numpy as np

import plates
import reader_network

MARGIN_X, MARGIN_Y = 0.06, 0.12  # of the box's width and height, on each side
MIN_WIDTH = 30  # camera pixels: narrower plates are not read
# How the training crops' boxes err around the truth (standard deviations of the centre's x and y
# over the box's width and height, and of the log of its width and height). The seventh detector
# run's boxes against the truth of the rendered and the real validation folders: x 1.1-1.9 %,
# y 2.0-4.6 %, width 3.0-5.3 %, height 4.5-9.2 %; the crops err as its worst folder does. The
# shipped eighth run's err about as much (Open Images: 2.1, 4.1, 5.3 and 8.1 %).
BOX_ERROR = (0.02, 0.045, 0.055, 0.09)


def camera_luma(picture):
    """The Y plane of the camera's YUYV for a 640x480 BGR picture (uint8)."""
    y, _, _ = plates.bgr_to_yuyv(picture)
    return y.astype(np.uint8)


def plate_crop(luma, box):
    """The reader's 32x128 uint8 input for a centre/size box in camera pixels, or None when the
    box leaves less than 2x2 pixels inside the picture."""
    cx, cy, w, h = [float(v) for v in box]
    x0 = max(0, int(math.floor(cx - w / 2 - MARGIN_X * w)))
    x1 = min(luma.shape[1], int(math.ceil(cx + w / 2 + MARGIN_X * w)))
    y0 = max(0, int(math.floor(cy - h / 2 - MARGIN_Y * h)))
    y1 = min(luma.shape[0], int(math.ceil(cy + h / 2 + MARGIN_Y * h)))
    if x1 - x0 < 2 or y1 - y0 < 2:
        return None
    patch = luma[y0:y1, x0:x1]
    interpolation = cv2.INTER_AREA if x1 - x0 > reader_network.WIDTH else cv2.INTER_LINEAR
    return cv2.resize(patch, (reader_network.WIDTH, reader_network.HEIGHT),
                      interpolation=interpolation)


def jittered(box, rng):
    """A centre/size box moved and resized as a detector's box errs around the truth."""
    cx, cy, w, h = box
    ex, ey, ew, eh = BOX_ERROR
    return (cx + rng.normal(0, ex) * w, cy + rng.normal(0, ey) * h,
            w * math.exp(rng.normal(0, ew)), h * math.exp(rng.normal(0, eh)))


def labelled_plates(folder):
    """(picture path, boxes, texts) of every picture of a labelled folder with a plate that has a
    text: the label file's left/top/width/height boxes in the picture's pixels and its texts ("" for
    a plate without one)."""
    found = []
    for picture_path, label_path in plates.list_pictures(folder):
        boxes, texts = plates.read_labelled_plates(label_path)
        if not any(texts):
            continue
        found.append((picture_path, boxes, texts))
    return found


def camera_picture(picture_path):
    """The picture stretched to the camera's 640x480, and the x and y scales from the picture."""
    picture = plates.read_picture(picture_path)
    h, w = picture.shape[:2]
    camera = cv2.resize(picture, (plates.CAMERA_W, plates.CAMERA_H),
                        interpolation=cv2.INTER_AREA if w > plates.CAMERA_W else cv2.INTER_LINEAR)
    return camera, plates.CAMERA_W / w, plates.CAMERA_H / h


def cut_folder(folder, copies, rng, jitter=True):
    """Crops (n, 32, 128) uint8 and their texts: `copies` crops per plate with a text that is
    at least MIN_WIDTH camera pixels wide."""
    crops, texts = [], []
    for picture_path, boxes, labels in labelled_plates(folder):
        camera, sx, sy = camera_picture(picture_path)
        luma = camera_luma(camera)
        for (x, y, bw, bh), text in zip(boxes, labels):
            if not text or bw * sx < MIN_WIDTH:
                continue
            box = ((x + bw / 2) * sx, (y + bh / 2) * sy, bw * sx, bh * sy)
            for _ in range(copies):
                crop = plate_crop(luma, jittered(box, rng) if jitter else box)
                if crop is not None:
                    crops.append(crop)
                    texts.append(text)
    return np.array(crops, np.uint8).reshape(-1, reader_network.HEIGHT, reader_network.WIDTH), \
        texts


def matched_detections(found, truth):
    """For each left/top/width/height box of `truth`, the index of the centre/size detection in
    `found` that overlaps it most with IoU above 0.5, or -1 when none does."""
    if not len(found):
        return [-1] * len(truth)
    iou = plates.iou_matrix(found, truth)
    best = iou.argmax(axis=0)
    return [int(b) if iou[b, t] > 0.5 else -1 for t, b in enumerate(best)]


def camera_plates(folder):
    """(camera picture, boxes, texts) of every picture of labelled_plates(folder): the picture
    stretched to 640x480 and its label boxes as left/top/width/height (n, 4) float32 in camera
    pixels."""
    for picture_path, boxes, texts in labelled_plates(folder):
        camera, sx, sy = camera_picture(picture_path)
        truth = np.array([(x * sx, y * sy, w * sx, h * sy) for x, y, w, h in boxes],
                         np.float32).reshape(-1, 4)
        yield camera, truth, texts


def cut_detected(folder, detect):
    """The crops the application reads from a labelled folder: for every plate with a text, the
    crop around the detection that overlaps it most (IoU above 0.5), or None when no detection
    does or it is narrower than MIN_WIDTH. detect: 640x480 BGR camera picture -> centre/size
    boxes (n, 4) in camera pixels. Returns the list of crops (or None) and their texts."""
    crops, texts = [], []
    for camera, truth, labels in camera_plates(folder):
        luma = camera_luma(camera)
        found = np.asarray(detect(camera), np.float32).reshape(-1, 4)
        for match, text in zip(matched_detections(found, truth), labels):
            if not text:
                continue
            crop = None
            if match >= 0 and found[match][2] >= MIN_WIDTH:
                crop = plate_crop(luma, found[match])
            crops.append(crop)
            texts.append(text)
    return crops, texts

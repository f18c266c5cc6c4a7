#!/usr/bin/python3
"""How a detector's boxes err around the labelled plates, in the terms of reader_data.BOX_ERROR.

For every plate with a text at least reader_data.MIN_WIDTH camera pixels wide that a detection
overlaps with IoU above 0.5 (the detection that overlaps it most, as the reader's crops are
chosen), the centre's offset over the true box's width and height and the log of the detection's
width and height over the true ones. Prints one line per folder:
  FOLDER: plates N, x 0.0xx, y 0.0xx, width 0.0xx, height 0.0xx
with the four standard deviations; the reader's training crops should err at least as much as
the worst folder.

Usage: box_errors.py MODEL_DIR FOLDER [FOLDER ...]
"""

import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reader_data  # noqa: E402
from evaluate import camera_detector  # noqa: E402


def box_errors(found, truth):
    """Errors (n, 4) of centre/size detections `found` against left/top/width/height `truth`,
    one row per true plate at least MIN_WIDTH wide that a detection overlaps with IoU above 0.5:
    x and y offsets over the true width and height, log width and log height ratios."""
    found = np.asarray(found, np.float32).reshape(-1, 4)
    truth = np.asarray(truth, np.float32).reshape(-1, 4)
    rows = []
    for match, (x, y, w, h) in zip(reader_data.matched_detections(found, truth), truth):
        if match < 0 or w < reader_data.MIN_WIDTH:
            continue
        cx, cy, bw, bh = found[match]
        rows.append(((cx - x - w / 2) / w, (cy - y - h / 2) / h, np.log(bw / w), np.log(bh / h)))
    return np.array(rows, np.float64).reshape(-1, 4)


def folder_errors(detect, folder):
    errors = []
    for camera, truth, texts in reader_data.camera_plates(folder):
        errors.append(box_errors(detect(camera), truth[[bool(t) for t in texts]]))
    return np.concatenate(errors) if errors else np.zeros((0, 4))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("model_dir")
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    detect = camera_detector(args.model_dir)
    for folder in args.folders:
        errors = folder_errors(detect, folder)
        spread = errors.std(axis=0) if len(errors) else np.full(4, np.nan)
        print("%s: plates %d, x %.3f, y %.3f, width %.3f, height %.3f"
              % ((folder, len(errors)) + tuple(spread)), flush=True)


if __name__ == "__main__":
    main()

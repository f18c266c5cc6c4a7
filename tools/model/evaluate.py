#!/usr/bin/python3
"""Evaluates the detector on folders of labelled pictures, as the application sees them.

Each picture is scaled to the camera's 640x480 (--aspect: "stretch" by default, the two axes
scaled independently as a camera scaling its whole field of view would; "letterbox" or "crop"
keep the aspect ratio), passed through YUYV and the pre-processing's BT.601 conversion, and
placed at the top of the 640x640 input above the grey fill. The outputs are decoded exactly as
the application decodes them (DFL expectation, logistic in double precision) and suppressed with
its greedy unsorted rule at IoU 0.5.

Figures per folder:
  AP50       candidates above --ap-threshold (default 0.01), suppressed, ranked by probability;
             a detection is correct at IoU >= 0.5 with a plate not yet taken
  precision, recall   the application's own detections: probability above 0.5, suppression
             among those at IoU 0.5

--at P (repeatable) adds precision and recall of detections above each further probability P, as if
the application's threshold were P (the figures `export.py --operating-point P` gives at 0.5).

--unmatched FILE lists the application's detections that match no plate, one a line: picture,
box as left top width height in that picture's own pixels, probability, best IoU with any plate.

Usage: evaluate.py (--checkpoint CKPT | --model-dir DIR) [--limit N] [--unmatched FILE]
                   [--at P]... FOLDER [FOLDER ...]
"""

import argparse
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import network  # noqa: E402
import plates  # noqa: E402
from graph_network import GraphNetwork  # noqa: E402


def camera_view(path, label_path, aspect):
    """(3x640x640 input, truth boxes as left/top/width/height in input pixels, width and height
    of the picture that was fitted to the camera)."""
    picture = plates.read_picture(path)
    truth = plates.read_labels(label_path)
    if picture.shape[1] == plates.CAMERA_W and picture.shape[0] in (plates.CAMERA_H,
                                                                     plates.INPUT_SIZE):
        # Rendered scenes: already the camera picture (with or without the grey fill rows).
        picture = picture[:plates.CAMERA_H]
        truth = plates.clip_boxes(truth, plates.CAMERA_W, plates.CAMERA_H)
        size = (plates.CAMERA_W, plates.CAMERA_H)
    else:
        size = (picture.shape[1], picture.shape[0])
        picture, truth = plates.fit_to_camera(picture, truth, aspect)
    return plates.camera_to_input(picture), truth, size


def precision_recall(tp, fp, plates_count):
    return (tp / (tp + fp) if tp + fp else float("nan"),
            tp / plates_count if plates_count else float("nan"))


def evaluate_folder(run, folder, aspect="stretch", ap_threshold=0.01, threshold=0.5,
                    nms_threshold=0.5, limit=0, unmatched=None, also_at=()):
    """run: 1x3x640x640 tensor -> six output arrays. Returns a dict of figures (over the first
    `limit` pictures when limit > 0); "at" holds (P, tp, fp) for each threshold P of `also_at`.
    A list given as `unmatched` receives (picture path, box as left/top/width/height in the
    picture's pixels, probability, best IoU) for each detection above `threshold` that matches
    no plate."""
    scores, hits = [], []
    truth_count = tp = fp = 0
    at = [[p, 0, 0] for p in also_at]
    pairs = plates.list_pictures(folder)
    if limit > 0:
        pairs = pairs[:limit]
    for path, label_path in pairs:
        image, truth, size = camera_view(path, label_path, aspect)
        raw = run(torch.from_numpy(image)[None])
        truth_count += len(truth)

        boxes, probs = plates.detect(raw, ap_threshold, nms_threshold)
        scores.append(probs)
        hits.append(plates.match(boxes, probs, truth))

        for counts in at:
            found = plates.match(*plates.detect(raw, counts[0], nms_threshold), truth)
            counts[1] += int(found.sum())
            counts[2] += int((~found).sum())

        boxes, probs = plates.detect(raw, threshold, nms_threshold)
        matched = plates.match(boxes, probs, truth)
        tp += int(matched.sum())
        fp += int((~matched).sum())
        if unmatched is not None and not matched.all():
            best = plates.iou_matrix(boxes, truth).max(axis=1, initial=0.0)
            in_picture = plates.boxes_in_picture(boxes, size, aspect)
            for k in np.nonzero(~matched)[0]:
                unmatched.append((path, in_picture[k], float(probs[k]), float(best[k])))
    scores = np.concatenate(scores) if scores else np.zeros(0)
    hits = np.concatenate(hits) if hits else np.zeros(0, bool)
    precision, recall = precision_recall(tp, fp, truth_count)
    return {
        "pictures": len(pairs),
        "plates": truth_count,
        "ap50": plates.average_precision(scores, hits, truth_count),
        "precision": precision,
        "recall": recall,
        "tp": tp,
        "fp": fp,
        "fn": truth_count - tp,
        "at": [tuple(counts) for counts in at],
    }


def format_figures(name, f):
    text = ("%s: pictures %d plates %d AP50 %.4f precision %.4f recall %.4f "
            "(tp %d fp %d fn %d at probability > 0.5)" % (
                name, f["pictures"], f["plates"], f["ap50"], f["precision"], f["recall"],
                f["tp"], f["fp"], f["fn"]))
    for p, tp, fp in f.get("at", []):
        text += "\n  at > %.2f: precision %.4f recall %.4f (tp %d fp %d fn %d)" % (
            p, *precision_recall(tp, fp, f["plates"]), tp, fp, f["plates"] - tp)
    return text


def torch_runner(model):
    model = model.eval()

    def run(image):
        with torch.no_grad():
            return [t.float().numpy() for t in model(image)]

    return run


def camera_detector(model_dir):
    """The application's detections of a 640x480 BGR camera picture by the model directory's
    network: centre/size boxes (n, 4) in camera pixels."""
    run = torch_runner(GraphNetwork(model_dir))

    def detect(camera):
        return plates.detect(run(torch.from_numpy(plates.camera_to_input(camera))[None]))[0]

    return detect


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--checkpoint", help="training checkpoint (its averaged weights)")
    source.add_argument("--model-dir", help="exported model directory (deploy.json, .params)")
    parser.add_argument("folders", nargs="+", help="folders of pictures with label files")
    parser.add_argument("--aspect", choices=plates.ASPECT_MODES, default="stretch")
    parser.add_argument("--ap-threshold", type=float, default=0.01)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--limit", type=int, default=0,
                        help="only the first N pictures of each folder (a quick look)")
    parser.add_argument("--at", type=float, action="append", default=[], metavar="P",
                        help="also precision and recall above probability P (repeatable)")
    parser.add_argument("--unmatched", metavar="FILE",
                        help="write the detections above 0.5 that match no plate to FILE")
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    if args.checkpoint:
        model = network.fuse(network.load_checkpoint(args.checkpoint)[0])
    else:
        model = GraphNetwork(args.model_dir, exact_casts=True)
    run = torch_runner(model)
    try:
        listing = open(args.unmatched, "w") if args.unmatched else None
    except OSError as error:
        sys.exit("evaluate: %s" % error)
    if listing:
        listing.write("# picture x y w h probability best_iou\n")
    for folder in args.folders:
        start = time.time()
        unmatched = [] if listing else None
        try:
            figures = evaluate_folder(run, folder, args.aspect, args.ap_threshold,
                                      limit=args.limit, unmatched=unmatched,
                                      also_at=args.at)
            for path, box, prob, iou in unmatched or []:
                listing.write("%s %d %d %d %d %.4f %.3f\n" % (
                    path, *np.rint(box).astype(int), prob, iou))
            if listing:
                listing.flush()
        except (OSError, ValueError) as error:
            sys.exit("evaluate: %s" % error)
        print(format_figures(folder, figures) + " [%.0f s]" % (time.time() - start), flush=True)
    if listing:
        listing.close()


if __name__ == "__main__":
    main()

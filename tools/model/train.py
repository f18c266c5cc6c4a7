#!/usr/bin/python3
"""Trains the plate detector on folders of labelled pictures (real photos, rendered scenes).

Every training sample is built the way the application sees a frame: the picture scaled to the
camera's 640x480 (rendered 640x480 scenes are taken as they are), randomly rescaled and moved
(scale augmentation), photometric changes (brightness, contrast, colour, blur, noise), a mirror
image, then YUYV and the pre-processing's conversion into the 640x640 input with the grey fill
below, and finally a random crop of --size pixels taken from that input (the network is fully
convolutional, so it trains on crops at the camera's own pixel scale and runs at 640). Crops
are aligned to the coarsest stride and mostly chosen around a plate.

Loss: task-aligned assignment (anchors inside a plate or in the cell of its centre, best ten by
score x IoU^6), varifocal classification loss, GIoU loss and distribution focal loss for the box
bins. Weights are averaged (EMA); checkpoints hold both, and `export.py --checkpoint` exports
the averaged ones.

Usage:
  train.py --train DIR[:REPEAT] [--train ...] --val DIR [--val ...] --out RUNDIR [options]
  train.py --resume RUNDIR/last.pt [same options]      continues a run
  train.py --init-dir MODEL_DIR [options]              starts from an exported model directory
                                                       (batch normalisation frozen throughout)
"""

import argparse
import math
import os
import random
import re
import sys
import time

import cv2
import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import network  # noqa: E402
import plates  # noqa: E402
import unfuse  # noqa: E402

GLIBC_TUNABLES = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824"


def keep_freed_memory():
    """Large temporary tensors returned to the system on every step cost page faults; raising
    glibc's mmap and trim thresholds (they must be set before start) keeps them in the heap."""
    if os.environ.get("GLIBC_TUNABLES") != GLIBC_TUNABLES:
        os.environ["GLIBC_TUNABLES"] = GLIBC_TUNABLES
        os.execv(sys.executable, [sys.executable] + sys.argv)


# --- Samples -----------------------------------------------------------------------------------


def offset_around(rng, length, window, centres, align=1):
    """Start of a window inside [0, length) that holds one of the centres when possible."""
    high = max(0, length - window)
    if len(centres) and rng.random() < 0.8:
        c = centres[rng.integers(len(centres))]
        low_start, high_start = max(0, int(c - window + 8)), min(high, int(c - 8))
        start = rng.integers(low_start, high_start + 1) if high_start >= low_start else high
    else:
        start = rng.integers(0, high + 1)
    return min(high, int(start) // align * align)


def camera_frame(rng, path, label_path, aspect, scale_range):
    """The picture as a 640x480 camera frame, randomly rescaled and moved (scale
    augmentation), with its boxes (left, top, width, height). Rendered 640x480 scenes are the
    camera frame itself; other pictures are first fitted to the camera's field (in one resize
    together with the random scale)."""
    picture = plates.read_picture(path)
    boxes = plates.read_labels(label_path)
    w, h = plates.CAMERA_W, plates.CAMERA_H
    scale = math.exp(rng.uniform(math.log(scale_range[0]), math.log(scale_range[1])))
    nw, nh = max(8, round(w * scale)), max(8, round(h * scale))
    if picture.shape[1] == w and picture.shape[0] in (h, plates.INPUT_SIZE):
        picture, boxes = plates.fit_to_camera(picture[:h], boxes, "stretch", nw, nh)
    else:
        picture, boxes = plates.fit_to_camera(picture, boxes, aspect, nw, nh)
    frame = np.empty((h, w, 3), np.uint8)
    frame[:] = rng.integers(0, 256, 3, dtype=np.uint8) if rng.random() < 0.5 else np.array(
        cv2.mean(picture)[:3], np.uint8)
    centres_x = boxes[:, 0] + boxes[:, 2] / 2
    centres_y = boxes[:, 1] + boxes[:, 3] / 2
    if nw >= w:
        sx, dx = offset_around(rng, nw, w, centres_x), 0
    else:
        sx, dx = 0, int(rng.integers(0, w - nw + 1))
    if nh >= h:
        sy, dy = offset_around(rng, nh, h, centres_y), 0
    else:
        sy, dy = 0, int(rng.integers(0, h - nh + 1))
    cw, ch = min(nw - sx, w - dx), min(nh - sy, h - dy)
    frame[dy:dy + ch, dx:dx + cw] = picture[sy:sy + ch, sx:sx + cw]
    boxes[:, 0] += dx - sx
    boxes[:, 1] += dy - sy
    return frame, plates.clip_boxes(boxes, w, h)


def photometric(rng, picture):
    out = picture.astype(np.float32)
    if rng.random() < 0.8:  # contrast, brightness, per-channel colour cast
        out = out * rng.uniform(0.6, 1.4) + rng.uniform(-40, 40) + rng.uniform(-12, 12, 3)
    if rng.random() < 0.3:  # desaturate towards grey
        grey = out.mean(2, keepdims=True)
        out = grey + (out - grey) * rng.uniform(0.0, 1.0)
    if rng.random() < 0.25:
        k = int(rng.choice([3, 5]))
        out = cv2.GaussianBlur(out, (k, k), rng.uniform(0.5, 1.5))
    if rng.random() < 0.3:
        out = out + rng.normal(0, rng.uniform(2, 10), out.shape)
    return np.clip(out, 0, 255).astype(np.uint8)


def make_sample(rng, path, label_path, size, scale_range, aspect):
    """(3 x size x size float32 input crop, boxes as x1, y1, x2, y2 in crop pixels).

    The crop is chosen in input coordinates first and only its part of the camera frame is
    converted; crops start at multiples of the coarsest stride (and so of the YUYV pixel pair),
    which gives the same values as converting the whole frame and cropping afterwards."""
    picture, boxes = camera_frame(rng, path, label_path, aspect, scale_range)
    if rng.random() < 0.5:
        picture = picture[:, ::-1]
        boxes[:, 0] = plates.CAMERA_W - boxes[:, 0] - boxes[:, 2]
    align = max(plates.STRIDES)
    ox = offset_around(rng, plates.INPUT_SIZE, size, boxes[:, 0] + boxes[:, 2] / 2, align)
    oy = offset_around(rng, plates.INPUT_SIZE, size, boxes[:, 1] + boxes[:, 3] / 2, align)
    image = np.full((3, size, size), plates.fill_value() / 255.0, np.float32)
    rows = min(size, plates.CAMERA_H - oy)
    if rows > 0:
        crop = photometric(rng, np.ascontiguousarray(picture[oy:oy + rows, ox:ox + size]))
        image[:, :rows] = plates.yuyv_to_rgb(*plates.bgr_to_yuyv(crop)) / np.float32(255.0)
    boxes = boxes - np.array([ox, oy, 0, 0], np.float32)
    boxes = plates.clip_boxes(boxes, size, max(rows, 0))
    xyxy = np.concatenate([boxes[:, :2], boxes[:, :2] + boxes[:, 2:]], 1)
    return image, xyxy.astype(np.float32)


class TrainSet(torch.utils.data.Dataset):
    def __init__(self, items, size, scale_range, aspect, seed):
        self.items = items
        self.size = size
        self.scale_range = scale_range
        self.aspect = aspect
        self.seed = seed
        self.epoch = 0

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        # The sample depends only on (seed, epoch, index): reproducible with any worker count.
        rng = np.random.default_rng([self.seed, self.epoch, index])
        path, label_path = self.items[index]
        image, boxes = make_sample(rng, path, label_path, self.size, self.scale_range,
                                   self.aspect)
        return torch.from_numpy(image), torch.from_numpy(boxes)


def collate(batch):
    images = torch.stack([b[0] for b in batch])
    count = max(1, max(len(b[1]) for b in batch))
    boxes = torch.zeros(len(batch), count, 4)
    mask = torch.zeros(len(batch), count, dtype=torch.bool)
    for i, (_, b) in enumerate(batch):
        boxes[i, :len(b)] = b
        mask[i, :len(b)] = True
    return images, boxes, mask


def worker_init(_):
    cv2.setNumThreads(1)
    torch.set_num_threads(1)


# --- Loss --------------------------------------------------------------------------------------


def box_iou_pairs(a, b, giou=False):
    """IoU (or GIoU) of x1, y1, x2, y2 boxes broadcast against each other."""
    lt = torch.maximum(a[..., :2], b[..., :2])
    rb = torch.minimum(a[..., 2:], b[..., 2:])
    inter = (rb - lt).clamp(min=0).prod(-1)
    area_a = (a[..., 2:] - a[..., :2]).clamp(min=0).prod(-1)
    area_b = (b[..., 2:] - b[..., :2]).clamp(min=0).prod(-1)
    union = area_a + area_b - inter + 1e-7
    iou = inter / union
    if not giou:
        return iou
    hull = (torch.maximum(a[..., 2:], b[..., 2:]) - torch.minimum(a[..., :2], b[..., :2]))
    hull_area = hull.clamp(min=0).prod(-1) + 1e-7
    return iou - (hull_area - union) / hull_area


class DetectionLoss:
    def __init__(self, topk=10, alpha=1.0, beta=6.0, weights=(1.0, 2.5, 0.5)):
        self.topk = topk
        self.alpha = alpha
        self.beta = beta
        self.cls_weight, self.iou_weight, self.dfl_weight = weights
        self.proj = torch.arange(network.BINS, dtype=torch.float32)

    @staticmethod
    def anchors(outputs):
        centres, strides = [], []
        for level, stride in enumerate(network.STRIDES):
            h, w = outputs[2 * level].shape[2:]
            ys, xs = torch.meshgrid(torch.arange(h), torch.arange(w), indexing="ij")
            centres.append(torch.stack([xs, ys], -1).reshape(-1, 2).float().add(0.5) * stride)
            strides.append(torch.full((h * w,), float(stride)))
        return torch.cat(centres), torch.cat(strides)

    def __call__(self, outputs, gt, gt_mask):
        batch = outputs[0].shape[0]
        bins = torch.cat([o.reshape(batch, 4, network.BINS, -1).permute(0, 3, 1, 2)
                          for o in outputs[0::2]], 1)  # B, N, 4, 16
        logits = torch.cat([o.reshape(batch, -1) for o in outputs[1::2]], 1)  # B, N
        centres, strides = self.anchors(outputs)
        dist = bins.softmax(-1) @ self.proj  # B, N, 4 in cells
        scaled = dist * strides[None, :, None]
        pred = torch.cat([centres - scaled[..., :2], centres + scaled[..., 2:]], -1)

        target_score, target_box, fg = self.assign(logits.detach().sigmoid(), pred.detach(),
                                                   centres, strides, gt, gt_mask)
        norm = target_score.sum().clamp(min=1.0)

        p = logits.sigmoid()
        weight = 0.75 * p.detach().pow(2.0) * (~fg) + target_score * fg
        cls_loss = (F.binary_cross_entropy_with_logits(logits, target_score, reduction="none")
                    * weight).sum() / norm

        if fg.any():
            w = target_score[fg]
            giou = box_iou_pairs(pred[fg], target_box[fg], giou=True)
            iou_loss = ((1.0 - giou) * w).sum() / norm
            s = strides[None].expand(batch, -1)[fg][:, None]
            c = centres[None].expand(batch, -1, -1)[fg]
            box = target_box[fg]
            ltrb = torch.cat([c - box[:, :2], box[:, 2:] - c], 1) / s
            ltrb = ltrb.clamp(0, network.BINS - 1 - 0.01)
            left = ltrb.long()
            wl = left + 1 - ltrb
            flat = bins[fg].reshape(-1, network.BINS)
            ce = (F.cross_entropy(flat, left.reshape(-1), reduction="none") * wl.reshape(-1)
                  + F.cross_entropy(flat, (left + 1).reshape(-1), reduction="none")
                  * (1 - wl).reshape(-1))
            dfl_loss = (ce.reshape(-1, 4).mean(1) * w).sum() / norm
        else:
            iou_loss = dfl_loss = pred.sum() * 0.0
        total = (self.cls_weight * cls_loss + self.iou_weight * iou_loss
                 + self.dfl_weight * dfl_loss)
        return total, torch.stack([cls_loss, iou_loss, dfl_loss]).detach()

    @torch.no_grad()
    def assign(self, scores, pred, centres, strides, gt, gt_mask):
        batch, n = scores.shape
        m = gt.shape[1]
        cx, cy = centres[:, 0], centres[:, 1]
        x1, y1, x2, y2 = [gt[..., i:i + 1] for i in range(4)]  # B, M, 1
        inside = (cx > x1) & (cx < x2) & (cy > y1) & (cy < y2)
        gcx, gcy = (x1 + x2) / 2, (y1 + y2) / 2
        half = strides / 2
        centre_cell = ((cx - gcx).abs() <= half) & ((cy - gcy).abs() <= half)
        reach = torch.maximum(x2 - x1, y2 - y1) / 2 / strides  # cells to the farthest edge
        candidate = (inside | centre_cell) & (reach <= network.BINS - 1) & gt_mask[..., None]

        iou = box_iou_pairs(pred[:, None], gt[:, :, None])  # B, M, N
        align = scores[:, None].pow(self.alpha) * iou.pow(self.beta)
        ranked = torch.where(candidate, align, torch.full_like(align, -1.0))
        top = ranked.topk(min(self.topk, n), -1).indices
        pos = torch.zeros_like(candidate).scatter_(-1, top, True) & candidate

        many = pos.sum(1) > 1  # B, N: anchors claimed by several plates keep the best IoU
        if many.any():
            best = F.one_hot((iou * pos).argmax(1), m).permute(0, 2, 1).bool()
            pos = torch.where(many[:, None], best & pos.any(1, keepdim=True), pos)
        fg = pos.any(1)
        index = pos.float().argmax(1)  # B, N
        target_box = torch.gather(gt, 1, index[..., None].expand(-1, -1, 4))

        align = align * pos
        max_align = align.amax(-1, keepdim=True)
        max_iou = (iou * pos).amax(-1, keepdim=True)
        score = (align / (max_align + 1e-9) * max_iou).amax(1)
        return score * fg, target_box, fg


# --- Training loop -----------------------------------------------------------------------------


class ModelEMA:
    """Averaged weights. The decay ramps up with time constant `ramp` steps (a fifth of the run
    up to 2000), so a short run still ends with an average over its last steps."""

    def __init__(self, model, updates=0, ramp=2000):
        import copy

        self.model = copy.deepcopy(model).eval()
        self.updates = updates
        self.ramp = ramp
        for p in self.model.parameters():
            p.requires_grad_(False)

    def update(self, model):
        self.updates += 1
        decay = 0.9998 * (1 - math.exp(-self.updates / self.ramp))
        with torch.no_grad():
            own = self.model.state_dict()
            for name, value in model.state_dict().items():
                if value.dtype.is_floating_point:
                    own[name].mul_(decay).add_(value.detach(), alpha=1 - decay)
                else:
                    own[name].copy_(value)


def parse_folders(values):
    """Pictures of the folders; a folder given as DIR:K counts K times."""
    items = []
    for value in values:
        found = re.fullmatch(r"(.*):(\d+)", value)
        folder, repeat = (found.group(1), int(found.group(2))) if found else (value, 1)
        items.extend(plates.list_pictures(folder) * repeat)
    return items


class Progress:
    """One line per step on a terminal, rewritten in place; a line every few steps otherwise."""

    def __init__(self, total):
        self.total = total
        self.tty = sys.stdout.isatty()
        self.pending = ""

    def show(self, text, step):
        if self.tty:
            print("\r" + text, end="", flush=True)
        elif step % 10 == 0 or step == self.total:
            print(text, flush=True)
            text = ""
        self.pending = text

    def end(self):
        if self.tty:
            print()
        elif self.pending:
            print(self.pending, flush=True)


def bar(done, total, width=24):
    filled = int(width * done / max(total, 1))
    return "[" + "#" * filled + "." * (width - filled) + "]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--train", action="append", required=True,
                        help="folder of pictures + label files; DIR:K repeats it K times")
    parser.add_argument("--val", action="append", default=[], help="validation folder")
    parser.add_argument("--out", required=True, help="run folder (checkpoints)")
    parser.add_argument("--resume", help="checkpoint to continue from")
    parser.add_argument("--init", help="checkpoint whose weights start the run")
    parser.add_argument("--init-dir", help="model directory whose weights start the run")
    parser.add_argument("--epochs", type=int, default=60)
    parser.add_argument("--epoch-size", type=int, default=0,
                        help="samples per epoch, drawn at random (default: every picture once)")
    parser.add_argument("--batch", type=int, default=16)
    parser.add_argument("--size", type=int, default=320, help="training crop size")
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--weight-decay", type=float, default=0.05)
    parser.add_argument("--scale", type=float, nargs=2, default=(0.7, 2.0),
                        help="range of the scale augmentation")
    parser.add_argument("--aspect", choices=plates.ASPECT_MODES, default="stretch")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--threads", type=int, default=2, help="PyTorch threads of the training")
    parser.add_argument("--val-every", type=int, default=1, help="epochs between validations")
    parser.add_argument("--max-steps", type=int, default=0, help="stop after N steps (smoke)")
    parser.add_argument("--val-limit", type=int, default=0, help="validate on N pictures only")
    args = parser.parse_args()
    if args.size % max(network.STRIDES) or not 64 <= args.size <= plates.INPUT_SIZE:
        parser.error("--size must be a multiple of 32 from 64 to 640")
    if args.threads < 1:
        parser.error("--threads must be at least 1")

    keep_freed_memory()
    torch.set_num_threads(args.threads)
    cv2.setNumThreads(1)
    random.seed(args.seed)
    np.random.seed(args.seed)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)

    try:
        items = parse_folders(args.train)
        for folder in args.val:
            plates.list_pictures(folder)
    except (OSError, ValueError) as error:
        sys.exit("train: %s" % error)
    dataset = TrainSet(items, args.size, args.scale, args.aspect, args.seed)
    generator = torch.Generator()
    sampler = torch.utils.data.RandomSampler(dataset, num_samples=args.epoch_size or None,
                                             generator=generator)
    loader = torch.utils.data.DataLoader(
        dataset, batch_size=args.batch, sampler=sampler, drop_last=True, collate_fn=collate,
        num_workers=args.workers, worker_init_fn=worker_init, generator=generator,
        persistent_workers=False)
    steps_per_epoch = len(loader)
    state = torch.load(args.resume, map_location="cpu") if args.resume else None
    # A run started from a model directory keeps batch normalisation frozen, resumed too.
    frozen_bn = bool(args.init_dir or (state and state["args"].get("init_dir")))
    start_epoch, step, best = (state["epoch"] + 1, state["step"], state["best"]) if state else (
        0, 0, -1.0)
    # The steps already done plus those of the remaining epochs: a resumed run with another
    # --epochs or --epoch-size ends its schedule exactly at its last step.
    total_steps = step + steps_per_epoch * max(0, args.epochs - start_epoch)
    if args.max_steps:
        total_steps = min(total_steps, args.max_steps)
    warmup = min(300, total_steps // 10 + 1)
    ema_ramp = max(1, min(2000, total_steps // 5))

    model = network.PlateDetector()
    decay, no_decay = [], []
    for name, p in model.named_parameters():
        (decay if p.ndim == 4 else no_decay).append(p)
    optimizer = torch.optim.AdamW([{"params": decay, "weight_decay": args.weight_decay},
                                   {"params": no_decay, "weight_decay": 0.0}], lr=args.lr)
    ema = ModelEMA(model, ramp=ema_ramp)
    if state:
        model.load_state_dict(state["train_model"])
        optimizer.load_state_dict(state["optimizer"])
        ema = ModelEMA(model, state["ema_updates"], ema_ramp)
        ema.model.load_state_dict(state["model"])
        torch.set_rng_state(state["torch_rng"])
        print("resumed from %s at epoch %d" % (args.resume, start_epoch + 1))
    elif args.init:
        model.load_state_dict(network.load_checkpoint(args.init)[0].state_dict())
        ema = ModelEMA(model, ramp=ema_ramp)
    elif args.init_dir:
        try:
            model.load_state_dict(unfuse.training_form(args.init_dir).state_dict())
        except (OSError, ValueError, KeyError) as error:
            sys.exit("train: %s" % error)
        ema = ModelEMA(model, ramp=ema_ramp)
    criterion = DetectionLoss()
    print("training %d parameters on %d samples per epoch from %d pictures, %d steps per epoch, "
          "crop %d" % (network.count_parameters(model), len(sampler), len(dataset),
                       steps_per_epoch, args.size), flush=True)

    for epoch in range(start_epoch, args.epochs):
        dataset.epoch = epoch
        # The order of an epoch depends only on (seed, epoch), so a resumed run continues as
        # the uninterrupted one would.
        generator.manual_seed(args.seed * 100003 + epoch)
        model.train()
        if frozen_bn:
            network.freeze_batch_norm(model)
        progress = Progress(steps_per_epoch)
        mean = torch.zeros(3)
        started = time.time()
        done = 0
        for i, (images, boxes, mask) in enumerate(loader, 1):
            lr = args.lr * (step + 1) / warmup if step < warmup else args.lr * (
                0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * (step - warmup)
                                                  / max(1, total_steps - warmup))))
            for group in optimizer.param_groups:
                group["lr"] = lr
            loss, parts = criterion(model(images), boxes, mask)
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
            optimizer.step()
            ema.update(model)
            step += 1
            done += len(images)
            mean += (parts - mean) / i
            rate = done / (time.time() - started)
            progress.show("epoch %d/%d %s %d/%d loss %.3f (cls %.3f iou %.3f dfl %.3f) "
                          "lr %.2e %.1f img/s" % (epoch + 1, args.epochs, bar(i, steps_per_epoch),
                                                  i, steps_per_epoch, mean.sum(), *mean.tolist(),
                                                  lr, rate), i)
            if args.max_steps and step >= args.max_steps:
                break
        progress.end()

        figures = []
        last = epoch + 1 == args.epochs or (args.max_steps and step >= args.max_steps)
        if args.val and ((epoch + 1) % args.val_every == 0 or last):
            run = evaluate.torch_runner(network.fuse(ema.model))
            for folder in args.val:
                f = evaluate.evaluate_folder(run, folder, args.aspect, limit=args.val_limit)
                figures.append(f)
                print("  val " + evaluate.format_figures(folder, f), flush=True)
        state = {"config": model.config, "model": ema.model.state_dict(),
                 "train_model": model.state_dict(), "optimizer": optimizer.state_dict(),
                 "epoch": epoch, "step": step, "ema_updates": ema.updates, "best": best,
                 "torch_rng": torch.get_rng_state(), "args": vars(args)}
        # The best checkpoint has the highest AP50 averaged over the validation folders that hold
        # plates (a folder of look-alikes only has no AP50; its false plates show in its line).
        with_plates = [f["ap50"] for f in figures if f["plates"]]
        score = float(np.mean(with_plates)) if with_plates else -1.0
        if figures and score > best:
            best = state["best"] = score
            torch.save(state, os.path.join(args.out, "best.pt"))
        torch.save(state, os.path.join(args.out, "last.pt"))
        if last:
            break
    print("done; checkpoints in %s (best AP50 %.4f)" % (args.out, best), flush=True)


if __name__ == "__main__":
    main()

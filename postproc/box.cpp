#include "postproc/box.h"

#include <algorithm>

float overlap(float x1, float w1, float x2, float w2) {
    const float left = std::max(x1 - w1 / 2, x2 - w2 / 2);
    const float right = std::min(x1 + w1 / 2, x2 + w2 / 2);
    return right - left;
}

float box_intersection(Box a, Box b) {
    const float w = overlap(a.x, a.w, b.x, b.w);
    const float h = overlap(a.y, a.h, b.y, b.h);
    if (w < 0 || h < 0) return 0;
    return w * h;
}

float box_union(Box a, Box b) { return a.w * a.h + b.w * b.h - box_intersection(a, b); }

float box_iou(Box a, Box b) { return box_intersection(a, b) / box_union(a, b); }

// Two boxes are duplicates when their IoU passes the threshold or when one lies inside the other
// up to one square pixel.
static bool boxes_overlap(const Box& a, const Box& b, float threshold) {
    const float inter = box_intersection(a, b);
    const float area_a = a.w * a.h;
    const float area_b = b.w * b.h;
    const float iou = inter / (area_a + area_b - inter);
    return iou > threshold || inter >= area_a - 1.0f || inter >= area_b - 1.0f;
}

void filter_boxes_nms(std::vector<detection>& list, int size, float threshold) {
    // A size beyond the list would read past its end; only the entries that exist take part.
    size = std::min<long long>(size, static_cast<long long>(list.size()));
    if (size <= 0) return;
    for (int i = 0; i < size; ++i) {
        if (list[i].prob == 0) continue;
        for (int j = i + 1; j < size; ++j) {
            if (list[j].prob == 0 || list[j].c != list[i].c) continue;
            if (!boxes_overlap(list[i].bbox, list[j].bbox, threshold)) continue;
            if (list[j].prob < list[i].prob) {
                list[j].prob = 0;
            } else {
                list[i].prob = 0;
                break;
            }
        }
    }
}

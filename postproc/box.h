// Centre/size boxes, detections, box geometry and duplicate suppression.
#pragma once

#include <vector>

// A box given by its centre and size, in pixels of the 640 x 640 network input.
struct Box {
    float x;
    float y;
    float w;
    float h;
};

// One detected object. prob == 0.0 marks an entry suppressed as a duplicate.
struct detection {
    Box bbox;
    int c;
    float prob;
};

// Length of the overlap of two intervals given by centre and length; negative when apart.
float overlap(float x1, float w1, float x2, float w2);
// Area shared by two boxes; 0 when they do not overlap.
float box_intersection(Box a, Box b);
float box_union(Box a, Box b);
float box_iou(Box a, Box b);

// Greedy suppression in list order (no sorting) among the first size entries of list: of two
// overlapping live boxes of one class the less probable one gets prob 0 (on a tie the earlier).
void filter_boxes_nms(std::vector<detection>& list, int size, float threshold);

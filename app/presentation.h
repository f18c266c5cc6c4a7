// Annotation of the presented picture.
#pragma once

class Image;

// Draws the live detections of det, with their labels, onto the current camera-size picture of img.
void draw_bounding_box();
// Writes the stage times (right) and one line per live detection (left) onto the output frame of
// image. Returns 0.
int print_result(Image* image);

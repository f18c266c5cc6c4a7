// Detection decoding: the decoded planes into the frame's detection list.
#pragma once

// Keeps the anchors of buf (the decoded planes) whose probability is above 0.5, suppresses
// duplicates, logs every live detection and the count through the default logger, matches the
// live detections to the plate tracks, and replaces det and det_labels under mtx.
void R_Post_Proc(float* buf);

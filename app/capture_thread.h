#pragma once

// Capture thread: dequeues every camera frame and hands it, without waiting, to the inference
// thread (through the camera's kpxai_buf) and the image thread (through img). The argument is the
// started Camera.
void* R_Capture_Thread(void* camera);

#pragma once

// Inference thread: for every frame handed over in the camera's kpxai_buf, pre-processing on the
// accelerator, the model run and the decoding into detections, with the three stage times
// published and logged. The argument is ignored.
void* R_Inf_Thread(void* arg);

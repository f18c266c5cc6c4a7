#pragma once

// Image thread: presents every picture handed over in img (boxes, scaling, text), encodes it as
// JPEG and hands the frame and the JSON document to the WebSocket server. The argument is ignored.
void* R_Img_Thread(void* arg);

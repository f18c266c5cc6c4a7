// Process-wide objects of the application core, constructed before main runs.
#include "io/image_yolov6.h"
#include "runtime/KeloKpxRuntimeWrapper.h"

Image img;
KeloKpxRuntimeWrapper runtime;

// Process-wide objects of the application core, constructed before main runs.
#include "app/plate_reader.h"
#include "io/image_yolov6.h"
#include "runtime/KeloKpxRuntimeWrapper.h"

Image img;
KeloKpxRuntimeWrapper runtime;
PlateReader plate_reader;

#include "app/pipeline.h"

int8_t pipeline_load(uint64_t) { return 0; }

bool pipeline_start_server() { return true; }

int8_t pipeline_start_threads() { return 0; }

int8_t pipeline_join_threads() { return 0; }

void pipeline_stop_server() {}

int8_t pipeline_close_camera() { return 0; }

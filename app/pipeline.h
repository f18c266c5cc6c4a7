// The detection pipeline's start-up and shutdown steps, which main runs at fixed places of the
// process frame. Start steps write their own error lines.
#pragma once

#include <cstdint>

// After the accelerator is prepared: pre-processing objects, model and its input type, camera,
// picture object. 0, or the exit status to end with.
int8_t pipeline_load(uint64_t start_address);
// After the termination semaphore exists: the detection events service and the WebSocket server.
// False when either cannot start.
bool pipeline_start_server();
// After the key-hit thread runs: the inference, capture and image threads. On a failure it
// requests termination, joins the threads it started and returns -1.
int8_t pipeline_start_threads();

// Shutdown, in this order: join the pipeline threads (-1 when a join fails), stop the server and
// the events service (which hands what it holds to the broker first),
// close and delete the camera (-1 when closing fails; nothing when there is no camera).
int8_t pipeline_join_threads();
void pipeline_stop_server();
int8_t pipeline_close_camera();

// How the model kernels' OpenMP workers wait between parallel steps. They share the processors
// with the capture, image and stream threads: workers that spin for the whole wait between two
// camera frames hold processors the other threads need, and workers that go to sleep at once pay
// a wake-up at every layer. They spin about 100 000 turns (about 5 ms on a 2.5 GHz processor:
// longer than the gaps between one inference's layers, shorter than the wait for the next
// camera frame), and then sleep.
#pragma once

// Unless the user chose how workers wait (OMP_WAIT_POLICY or GOMP_SPINCOUNT), starts the program
// again with GOMP_SPINCOUNT=100000: the threading library reads the setting only when it is
// loaded, which the program's libraries do before main. Returns only when the program runs with
// the setting (or could not start again).
void shorten_worker_waits(char** argv);

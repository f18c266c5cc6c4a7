// How the model kernels' OpenMP workers wait between parallel steps. They share the processors
// with the capture, image and stream threads: workers that spin long delay the very threads they
// wait for (on seven processors the camera's frames analysed fell to half), and workers that go
// to sleep at once pay a wake-up at every layer. They spin briefly, about 10 000 turns (some
// microseconds: long enough for the next layer's work), and then sleep.
#pragma once

// Unless the user chose how workers wait (OMP_WAIT_POLICY or GOMP_SPINCOUNT), starts the program
// again with GOMP_SPINCOUNT=10000: the threading library reads the setting only when it is
// loaded, which the program's libraries do before main. Returns only when the program runs with
// the setting (or could not start again).
void shorten_worker_waits(char** argv);

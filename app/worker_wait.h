// The model kernels' OpenMP workers sleep while they wait between parallel steps: they share the
// processors with the capture, image and stream threads, and spinning workers delayed the very
// threads they waited for (on seven processors the camera's frames analysed fell to half).
#pragma once

// Unless the user chose a policy (OMP_WAIT_POLICY), starts the program again with "PASSIVE":
// the threading library reads the setting only when it is loaded, which the program's libraries
// do before main. Returns only when the program runs with the setting (or could not start again).
void make_waiting_workers_sleep(char** argv);

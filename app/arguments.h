#pragma once

// Frequency factors from the command line: the accelerator's maximum-frequency factor handed to
// the driver at start, and the factor passed to every model run.
extern int kpx_max_freq;
extern int kpxai_freq;

// Reads up to two arguments as base-10 integers; arguments after the second are ignored.
void read_arguments(int argc, char** argv);

// Standard input, output and error as the program expects them.
#pragma once

// Opens /dev/null on any of the descriptors 0, 1 and 2 that is closed (as a service may start the
// program), so that no file the program opens later takes their place: the key-hit thread changes
// standard input's flags, and the console lines must not land in the log file.
void open_standard_streams();

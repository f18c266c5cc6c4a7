#pragma once

// Key-hit thread: any character on standard input (ENTER on a terminal in line mode) requests
// termination. The argument is ignored.
void* R_Kbhit_Thread(void* arg);

#pragma once

#include <cstdint>

// Main process loop: waits until termination is requested (0) or the semaphore cannot be read (1).
int8_t R_Main_Process();

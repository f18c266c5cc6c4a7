#include "app/wait_join.h"

#include <time.h>

int8_t wait_join(pthread_t* thread, uint32_t seconds) {
    timespec deadline{};
    const int clock_result = clock_gettime(CLOCK_REALTIME, &deadline);
    if (clock_result != 0) return static_cast<int8_t>(clock_result);
    deadline.tv_sec += seconds;
    return static_cast<int8_t>(pthread_timedjoin_np(*thread, nullptr, &deadline));
}

// How many OpenMP worker threads the kernels run on. The model shares the processors with the
// application's capture, image and stream threads and, in the application, with a second model:
// a team as large as the machine then waits at every layer's barrier for workers that those
// threads hold, so the kernels take half the processors unless the user says otherwise.
#pragma once

namespace kernels {

// Threads for a process that may run on `processors` processors: all of them up to two, else
// half of them, at least two.
int ThreadsForProcessors(int processors);

// OMP_NUM_THREADS as the threading runtime read it when the user set it; else
// ThreadsForProcessors of the processors this process may run on. Decided once.
int KernelThreads();

// For its lifetime the calling thread's OpenMP teams have KernelThreads() threads, so that
// every kernel of a model sizes its work when created and runs it with the same team; the
// thread's own setting comes back afterwards.
class KernelThreadScope {
  public:
    KernelThreadScope();
    ~KernelThreadScope();
    KernelThreadScope(const KernelThreadScope&) = delete;
    KernelThreadScope& operator=(const KernelThreadScope&) = delete;

  private:
    int previous_;
};

}  // namespace kernels

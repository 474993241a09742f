// Per-thread state the kernel stand-in keeps for every OS thread that enters it.
#pragma once

#include <vector>

#include "platform/km/types.h"

struct KTHREAD;

namespace platform {

class Process;

struct HeldLock {
    const void* lock;
    unsigned rank;  // 0 when the lock has no rank
};

struct ThreadState {
    KIRQL irql = 0;
    // The thread object of this thread: created with the thread for system
    // threads, on first use for any other thread that waits or owns a mutex.
    KTHREAD* thread = nullptr;
    // Processor this thread runs on; DPC queued from it go to that processor.
    ULONG processor = 0;
    bool processorAssigned = false;
    bool isDpcProcessor = false;
    Process* process = nullptr;
    std::vector<HeldLock> heldLocks;
};

ThreadState& threadState();

}  // namespace platform

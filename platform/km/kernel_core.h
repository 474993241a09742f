// The machine's kernel core: the simulated processors with their DPC queues, the
// system worker threads that run work items, and the bookkeeping of system
// threads. The dispatcher objects themselves live in the ke_* sources.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/km/ke.h"

namespace platform {

class Machine;

class KernelCore {
public:
    explicit KernelCore(Machine& machine);
    ~KernelCore();
    KernelCore(const KernelCore&) = delete;
    KernelCore& operator=(const KernelCore&) = delete;

    // Starts the DPC processor threads (threaded DPCs) and the worker threads.
    void start();
    // Waits until no DPC is queued or running and no work item is queued or
    // running. With threaded DPCs off, DPCs left queued do not count.
    void settle();
    // Settles, gives system threads a grace period to end, stops and joins the
    // processors and workers; a system thread still running stops the machine
    // with SYSTEM_THREAD_LEAKED.
    void shutdown();

    unsigned processorCount() const { return processorCount_; }
    bool threadedDpcs() const { return threaded_; }
    // Threaded DPCs off: runs every queued DPC on the caller at DISPATCH_LEVEL,
    // including those queued meanwhile. Threaded: waits until the queues are idle.
    void runPendingDpcs();
    // Runs `fn` on a system worker thread at PASSIVE_LEVEL.
    void queueWork(std::function<void()> fn);
    size_t runningSystemThreads() const;

    // ---- Used by the Ke and Ps routines ----
    uint64_t generation() const { return generation_; }
    BOOLEAN insertDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
    BOOLEAN removeDpc(PRKDPC dpc);
    // Returns once every DPC queued before the call has run.
    void flushDpcs();
    // Threaded DPCs: waits until no DPC is queued or running.
    void waitDpcsIdle();
    // Round-robin processor for a thread that is not a DPC processor.
    ULONG assignProcessor();
    // Runs `body` on a new OS thread as a system thread; it must call
    // systemThreadEnded once its thread object is signalled.
    void startSystemThread(std::function<void()> body);
    void systemThreadEnded();

private:
    struct Processor {
        ULONG number = 0;
        LIST_ENTRY queue;
        std::condition_variable wake;
        std::thread thread;
    };
    struct SystemThread {
        std::thread thread;
        bool done = false;
    };

    void processorLoop(Processor& processor);
    void workerLoop();
    // Pops the head of `processor`'s queue (lock held) and runs it unlocked.
    void runOneDpc(Processor& processor, std::unique_lock<std::mutex>& lock);
    void reapSystemThreads(std::vector<std::thread>& finished);
    bool onKernelThread() const;

    Machine& machine_;
    const uint64_t generation_;
    const unsigned processorCount_;
    const bool threaded_;
    const unsigned workerCount_;

    mutable std::mutex mutex_;     // DPC queues, the work queue, system threads
    std::condition_variable idle_;  // DPCs or work went idle, a system thread ended
    std::condition_variable workReady_;
    std::vector<std::unique_ptr<Processor>> processors_;
    size_t queuedDpcs_ = 0;
    size_t runningDpcs_ = 0;
    std::deque<std::function<void()>> work_;
    size_t runningWork_ = 0;
    std::vector<std::thread> workers_;
    bool started_ = false;
    bool stopping_ = false;
    unsigned nextProcessor_ = 0;
    unsigned nextPendingProcessor_ = 0;
    std::list<SystemThread> systemThreads_;
    size_t runningSystemThreads_ = 0;
};

}  // namespace platform

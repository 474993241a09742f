/*
 * Runs DPCs, work items and system threads for one machine, with a single mutex guarding the
 * queues and the counts of queued and running work. DPCs are taken either by one thread per
 * processor or, with threaded DPCs off, by whichever caller drains the queues. Both paths run each
 * routine with the mutex released, then check the IRQL and lock count it left behind. Waiters
 * sleep on one idle condition and recheck the counts at each wake. Teardown lets work finish, sets
 * the stop flag, joins every thread and only then releases the remaining thread objects.
 */
#include "platform/km/kernel_core.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/km/ex.h"
#include "platform/km/ke_dispatcher.h"
#include "platform/km/thread_state.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace platform {

namespace {

// Incremented before use, so the first core gets generation 1 and 0 stays free to mean that no
// machine is running.
std::atomic<uint64_t> g_generations{0};
thread_local bool t_isWorker = false;

// Threads that are ending (they have done their work) get this long to finish
// before teardown calls them leaked.
constexpr auto kSystemThreadGrace = std::chrono::seconds(2);

// Lives on the stack of the flushDpcs call that waits on it; `remaining` changes only under
// `mutex`.
struct FlushState {
    std::mutex* mutex;
    std::condition_variable* done;
    unsigned remaining;
};

}  // namespace

// Both counts are raised to at least 1, so a configured 0 still gives one processor and one
// worker, and the modulo by processorCount_ cannot divide by zero.
KernelCore::KernelCore(Machine& machine)
    : machine_(machine),
      generation_(++g_generations),
      processorCount_(std::max(1u, machine.options().processors)),
      threaded_(machine.options().threadedDpcs),
      workerCount_(std::max(1u, machine.options().workerThreads)) {
    for (unsigned i = 0; i < processorCount_; ++i) {
        auto processor = std::make_unique<Processor>();
        processor->number = i;
        InitializeListHead(&processor->queue);
        processors_.push_back(std::move(processor));
    }
    beginThreadGeneration(generation_);
}

// A core that was started but not shut down is shut down here. The generation ends in either case,
// after which thread objects cached under it no longer match.
KernelCore::~KernelCore() {
    if (started_ && !stopping_) shutdown();
    endThreadGeneration();
}

// A second call does nothing. The new threads block on mutex_ until this returns, and the raw
// Processor pointers stay valid because each Processor has its own heap allocation.
void KernelCore::start() {
    std::lock_guard guard(mutex_);
    if (started_) return;
    started_ = true;
    if (threaded_) {
        for (auto& processor : processors_) {
            Processor* p = processor.get();
            p->thread = std::thread([this, p] { processorLoop(*p); });
        }
    }
    for (unsigned i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
}

bool KernelCore::onKernelThread() const { return threadState().isDpcProcessor || t_isWorker; }

// A DPC or work item calling this would wait for its own running count to reach zero, hence the
// check on kernel threads.
void KernelCore::settle() {
    if (onKernelThread()) bugCheck("SETTLE_ON_KERNEL_THREAD", "settle called from a DPC processor or worker thread");
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] {
        return (!threaded_ || queuedDpcs_ == 0) && runningDpcs_ == 0 && work_.empty() && runningWork_ == 0;
    });
}

void KernelCore::waitDpcsIdle() {
    if (!threaded_) return;
    if (threadState().isDpcProcessor) bugCheck("SETTLE_ON_KERNEL_THREAD", "a DPC waited for the DPC queues to drain");
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queuedDpcs_ == 0 && runningDpcs_ == 0; });
}

void KernelCore::shutdown() {
    settle();
    {
        std::unique_lock lock(mutex_);
        // The wait ends as soon as the count reaches zero. A thread whose object is already
        // signalled may still be counted briefly, because systemThreadEnded runs after the signal.
        idle_.wait_for(lock, kSystemThreadGrace, [&] { return runningSystemThreads_ == 0; });
        if (runningSystemThreads_ != 0) {
            bugCheck("SYSTEM_THREAD_LEAKED", "%zu system thread(s) still running at machine teardown",
                     runningSystemThreads_);
        }
        // Set under mutex_, so a thread about to sleep either sees the flag in its predicate or is
        // already waiting when the notifications below arrive.
        stopping_ = true;
        // DPCs left queued with threaded DPCs off never run.
        for (auto& processor : processors_) {
            while (!IsListEmpty(&processor->queue)) {
                PLIST_ENTRY entry = RemoveHeadList(&processor->queue);
                // Clearing DpcData marks the DPC as not queued, so its owner is not left with a
                // link into a queue that is going away.
                CONTAINING_RECORD(entry, KDPC, DpcListEntry)->DpcData = nullptr;
            }
        }
        queuedDpcs_ = 0;
    }
    for (auto& processor : processors_) processor->wake.notify_all();
    workReady_.notify_all();
    for (auto& processor : processors_) {
        if (processor->thread.joinable()) processor->thread.join();
    }
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    // No thread is created once stopping_ is set; the records stay until joined,
    // since each thread marks its own record last.
    for (auto& record : systemThreads_) {
        if (record.thread.joinable()) record.thread.join();
    }
    systemThreads_.clear();
    // Processors, workers and system threads have been joined and have dropped their own objects;
    // those left belong to OS threads this core did not start.
    releaseAdoptedThreads();
    resetTimedEvents();
}

// ---- DPCs ---------------------------------------------------------------------

ULONG KernelCore::assignProcessor() {
    std::lock_guard guard(mutex_);
    return nextProcessor_++ % processorCount_;
}

BOOLEAN KernelCore::insertDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    // A Number of 0xFFFF selects the caller's current processor. Other values are wrapped into
    // range: Number 5 with two processors goes to queue 1.
    ULONG target = dpc->Number != 0xFFFF ? dpc->Number : KeGetCurrentProcessorNumber();
    if (target >= processorCount_) target %= processorCount_;
    Processor& processor = *processors_[target];
    {
        std::lock_guard guard(mutex_);
        if (stopping_) bugCheck("DPC_QUEUED_AFTER_SHUTDOWN", "DPC %p queued while the machine shuts down", (void*)dpc);
        // DpcData doubles as the queued flag. A second insert returns FALSE and keeps the
        // arguments of the first.
        if (dpc->DpcData != nullptr) return FALSE;
        dpc->SystemArgument1 = systemArgument1;
        dpc->SystemArgument2 = systemArgument2;
        dpc->DpcData = &processor;
        if (dpc->Importance == HighImportance) {
            InsertHeadList(&processor.queue, &dpc->DpcListEntry);
        } else {
            InsertTailList(&processor.queue, &dpc->DpcListEntry);
        }
        ++queuedDpcs_;
    }
    if (threaded_) processor.wake.notify_one();
    return TRUE;
}

// FALSE also covers a DPC whose routine is already running, since runOneDpc clears DpcData first.
// Removing the last queued DPC can make the core idle, so waiters are woken here too.
BOOLEAN KernelCore::removeDpc(PRKDPC dpc) {
    std::lock_guard guard(mutex_);
    if (dpc->DpcData == nullptr) return FALSE;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->DpcData = nullptr;
    --queuedDpcs_;
    if (queuedDpcs_ == 0 && runningDpcs_ == 0) idle_.notify_all();
    return TRUE;
}

void KernelCore::runOneDpc(Processor& processor, std::unique_lock<std::mutex>& lock) {
    PLIST_ENTRY entry = RemoveHeadList(&processor.queue);
    KDPC* dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
    // Dequeued before it runs, so the routine (or anyone) may queue it again.
    dpc->DpcData = nullptr;
    // Copied while the lock is held, because a new insert may overwrite the arguments as soon as
    // it is released.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    // Both counts change under one lock hold, so no waiter can see the DPC as neither queued nor
    // running.
    --queuedDpcs_;
    ++runningDpcs_;
    lock.unlock();

    // Compared as a difference, since a caller draining the queues inline may already hold locks
    // of its own.
    unsigned locksBefore = heldLockCount();
    routine(dpc, context, argument1, argument2);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        bugCheck("IRQL_UNEXPECTED_VALUE", "DPC routine %p (DPC %p) returned at IRQL %u instead of DISPATCH_LEVEL",
                 (void*)routine, (void*)dpc, KeGetCurrentIrql());
    }
    if (heldLockCount() != locksBefore) {
        bugCheck("DPC_RETURNED_HOLDING_LOCK", "DPC routine %p (DPC %p) returned holding %u lock(s)", (void*)routine,
                 (void*)dpc, heldLockCount() - locksBefore);
    }

    lock.lock();
    --runningDpcs_;
    // With threaded DPCs off, queued DPCs do not delay the wake-up, matching the condition in
    // settle.
    if (runningDpcs_ == 0 && (queuedDpcs_ == 0 || !threaded_)) idle_.notify_all();
}

void KernelCore::processorLoop(Processor& processor) {
    auto& state = threadState();
    state.isDpcProcessor = true;
    state.processor = processor.number;
    state.processorAssigned = true;
    // Held for the whole loop, so each routine starts at the level runOneDpc expects on return.
    state.irql = DISPATCH_LEVEL;
    std::unique_lock lock(mutex_);
    for (;;) {
        processor.wake.wait(lock, [&] { return stopping_ || !IsListEmpty(&processor.queue); });
        if (stopping_) break;
        runOneDpc(processor, lock);
    }
    lock.unlock();
    state.irql = PASSIVE_LEVEL;
}

void KernelCore::runPendingDpcs() {
    if (threaded_) {
        waitDpcsIdle();
        return;
    }
    requireIrqlAtMost(DISPATCH_LEVEL, "KernelCore::runPendingDpcs");
    auto& state = threadState();
    // Declared before the lock, so on exit the mutex is released before the IRQL is restored.
    ScopedIrql dispatch(DISPATCH_LEVEL);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Processors take turns, one DPC each, so that DPCs queued meanwhile run too.
        Processor* next = nullptr;
        for (unsigned i = 0; i < processorCount_ && next == nullptr; ++i) {
            Processor& candidate = *processors_[(nextPendingProcessor_ + i) % processorCount_];
            if (!IsListEmpty(&candidate.queue)) next = &candidate;
        }
        if (next == nullptr) break;
        // If processor 0 holds A and B and processor 1 holds C, a scan starting at 0 runs A, C, B.
        nextPendingProcessor_ = (next->number + 1) % processorCount_;
        // The caller poses as the processor that owns the queue while the DPC runs, then gets its
        // own assignment back.
        ULONG savedProcessor = state.processor;
        bool savedAssigned = state.processorAssigned;
        state.processor = next->number;
        state.processorAssigned = true;
        runOneDpc(*next, lock);
        state.processor = savedProcessor;
        state.processorAssigned = savedAssigned;
    }
}

static VOID flushMarker(PKDPC, PVOID context, PVOID, PVOID) {
    auto* flush = static_cast<FlushState*>(context);
    std::lock_guard guard(*flush->mutex);
    if (--flush->remaining == 0) flush->done->notify_all();
}

// The threaded path blocks until every processor has run its marker, so it must not be called on a
// DPC processor thread: that queue could not advance.
void KernelCore::flushDpcs() {
    if (!threaded_) {
        runPendingDpcs();
        return;
    }
    // A low-importance marker at the tail of every queue: once each has run,
    // everything queued before the call has run too.
    std::mutex flushMutex;
    std::condition_variable flushDone;
    FlushState flush{&flushMutex, &flushDone, processorCount_};
    // Sized once and never grown, because the queues link directly into these elements.
    std::vector<KDPC> markers(processorCount_);
    for (unsigned i = 0; i < processorCount_; ++i) {
        KeInitializeDpc(&markers[i], flushMarker, &flush);
        KeSetImportanceDpc(&markers[i], LowImportance);
        markers[i].Number = static_cast<USHORT>(i);
        insertDpc(&markers[i], nullptr, nullptr);
    }
    // The markers do not touch their KDPC or the state once `remaining` reaches 0.
    std::unique_lock lock(flushMutex);
    flushDone.wait(lock, [&] { return flush.remaining == 0; });
}

// ---- Work items ---------------------------------------------------------------

void KernelCore::queueWork(std::function<void()> fn) {
    {
        std::lock_guard guard(mutex_);
        if (stopping_) bugCheck("WORK_QUEUED_AFTER_SHUTDOWN", "a work item was queued while the machine shuts down");
        work_.push_back(std::move(fn));
    }
    workReady_.notify_one();
}

void KernelCore::workerLoop() {
    t_isWorker = true;
    threadState().irql = PASSIVE_LEVEL;
    std::unique_lock lock(mutex_);
    for (;;) {
        workReady_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        // Stopping alone does not end the loop; items still queued are run first.
        if (work_.empty()) break;  // stopping, and nothing left
        std::function<void()> fn = std::move(work_.front());
        work_.pop_front();
        ++runningWork_;
        lock.unlock();
        fn();
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            bugCheck("WORKER_THREAD_RETURNED_AT_BAD_IRQL", "a work item returned at IRQL %u", KeGetCurrentIrql());
        }
        if (heldLockCount() != 0) {
            bugCheck("WORKER_THREAD_RETURNED_HOLDING_LOCK", "a work item returned holding %u lock(s)", heldLockCount());
        }
        // Destroys the captures without the mutex, so their destructors may queue work, and before
        // the running count drops, so settle also waits for them.
        fn = nullptr;
        lock.lock();
        --runningWork_;
        if (runningWork_ == 0 && work_.empty()) idle_.notify_all();
    }
}

// ---- System threads -----------------------------------------------------------

void KernelCore::reapSystemThreads(std::vector<std::thread>& finished) {
    for (auto it = systemThreads_.begin(); it != systemThreads_.end();) {
        if (it->done) {
            finished.push_back(std::move(it->thread));
            it = systemThreads_.erase(it);
        } else {
            ++it;
        }
    }
}

void KernelCore::startSystemThread(std::function<void()> body) {
    std::vector<std::thread> finished;
    {
        std::lock_guard guard(mutex_);
        if (stopping_) bugCheck("SYSTEM_THREAD_AFTER_SHUTDOWN", "a system thread was created during teardown");
        reapSystemThreads(finished);
        ++runningSystemThreads_;
        systemThreads_.emplace_back();
        // List elements do not move, so this pointer survives other insertions and erasures. The
        // new thread cannot set `done` until mutex_ is released, by which time its handle is
        // stored.
        SystemThread* record = &systemThreads_.back();
        record->thread = std::thread([this, record, body = std::move(body)] {
            body();
            std::lock_guard last(mutex_);
            record->done = true;
        });
    }
    for (auto& thread : finished) thread.join();
}

// Lowers the count while the OS thread is still finishing; its record is marked done later, so
// shutdown still has to join it.
void KernelCore::systemThreadEnded() {
    std::lock_guard guard(mutex_);
    --runningSystemThreads_;
    idle_.notify_all();
}

size_t KernelCore::runningSystemThreads() const {
    std::lock_guard guard(mutex_);
    return runningSystemThreads_;
}

}  // namespace platform

#include "kernel/adapter/dump_selector.h"

#include <atomic>

namespace {

// Written at PASSIVE_LEVEL by a device start while another unit's data paths may read it.
std::atomic<LONG> g_dumpSelector{DumpNothing};

}  // namespace

LONG GetDumpSelector() { return g_dumpSelector.load(std::memory_order_relaxed); }

VOID SetDumpSelector(LONG selector) { g_dumpSelector.store(selector, std::memory_order_relaxed); }

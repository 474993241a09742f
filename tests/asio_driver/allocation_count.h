// Allocations through operator new made by the calling thread (the test binary
// replaces the global operator new to count them).
#pragma once

#include <cstdint>

namespace ua::test {
uint64_t ThreadAllocations();
}

// What the processor offers beyond the x86-64 baseline (SSE2), for the copy
// kernels of the kernel driver and the ASIO driver, which each ask once.
#pragma once

#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

inline bool ProcessorHasSsse3() {
#if defined(_MSC_VER)
    int registers[4];
    __cpuid(registers, 1);
    return (registers[2] & (1 << 9)) != 0;
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSSE3) != 0;
#endif
}

// What every benchmark program shares: the machine it runs on, buffers laid
// out so that copies between them do not suffer 4 KiB aliasing, the memcpy
// floor, and the counters scripts/bench_summary.py reads.
//
// Reporting: a timed path calls ReportPath with its name, the bytes one
// operation moves (the x of the cost fit) and the names of its floors; a floor
// benchmark calls ReportFloor with its own name and bytes. The summary fits
// time = fixed + per-byte x bytes over each path's sizes and over each floor's
// points at the same sizes, taken from the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/km/types.h"
#include "platform/machine.h"

namespace bench {

// The one place that decides how a benchmark's machine runs: benchmarks
// measure a free build, so a switch that turns the verifier's bookkeeping off
// is set here and nowhere else.
inline platform::MachineOptions BenchMachineOptions() {
    platform::MachineOptions options;
    options.verifierChecks = false;
    return options;
}

inline std::unique_ptr<platform::Machine> MakeMachine() {
    return std::make_unique<platform::Machine>(BenchMachineOptions());
}

// Buffers carved from one page-aligned allocation, buffer k at k x 1 KiB past
// a page boundary: no two lie a small distance apart modulo 4 KiB, where a
// load after a store to another page looks like a dependence on it and memcpy
// runs many times slower (two vectors of a 4 KiB multiple back to back land
// 16 bytes apart).
class Buffers {
public:
    static constexpr size_t kPage = 4096;
    static constexpr size_t kStagger = 1024;
    static constexpr size_t kMost = 3;

    Buffers(size_t a, size_t b, size_t c = 0) : sizes_{a, b, c} {
        size_t at = 0;
        for (size_t k = 0; k < kMost; ++k) {
            at = RoundUp(at, kPage) + k * kStagger;
            offsets_[k] = at;
            at += sizes_[k];
        }
        total_ = RoundUp(at, kPage);
        base_ = static_cast<UCHAR*>(std::aligned_alloc(kPage, total_));
        std::memset(base_, 0, total_);
    }
    ~Buffers() { std::free(base_); }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;

    UCHAR* operator[](size_t k) { return base_ + offsets_[k]; }
    size_t size(size_t k) const { return sizes_[k]; }

    // Fills buffer k with a pattern that is neither silence nor one repeated byte.
    void FillPattern(size_t k) {
        for (size_t i = 0; i < sizes_[k]; ++i) (*this)[k][i] = static_cast<UCHAR>(i * 37 + 11);
    }

private:
    static size_t RoundUp(size_t n, size_t m) { return (n + m - 1) / m * m; }

    size_t sizes_[kMost];
    size_t offsets_[kMost] = {};
    size_t total_ = 0;
    UCHAR* base_ = nullptr;
};

// floors: comma-separated names.
inline void ReportPath(benchmark::State& state, const std::string& path, double bytes,
                       const std::string& floors = "memcpy,copy128") {
    state.SetLabel("path=" + path + ";floor=" + floors);
    state.counters["bytes"] = bytes;
}

inline void ReportFloor(benchmark::State& state, const std::string& floor, double bytes) {
    state.SetLabel("floor=" + floor);
    state.counters["bytes"] = bytes;
}

// memcpy of range(0) bytes between two staggered buffers: the floor "memcpy".
inline void MemcpyFloor(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    Buffers b(bytes, bytes);
    b.FillPattern(0);
    for (auto _ : state) {
        std::memcpy(b[1], b[0], bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    ReportFloor(state, "memcpy", static_cast<double>(bytes));
}

// A copy through 128-bit registers, the widest kernel code uses without
// saving extended state: the floor "copy128", beside the library's memcpy,
// which may use wider ones. Whole 16-byte blocks, then the last 16 bytes again
// (overlapping), as a copy routine does.
inline void Copy128(UCHAR* __restrict d, const UCHAR* __restrict s, size_t bytes) {
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
    }
    for (; i + 16 <= bytes; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    }
    if (i < bytes && bytes >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + bytes - 16),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + bytes - 16)));
    } else if (i < bytes) {
        std::memcpy(d + i, s + i, bytes - i);
    }
}

inline void Copy128Floor(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    Buffers b(bytes, bytes);
    b.FillPattern(0);
    for (auto _ : state) {
        Copy128(b[1], b[0], bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    ReportFloor(state, "copy128", static_cast<double>(bytes));
}

}  // namespace bench

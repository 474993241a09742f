// Conversion of interleaved PCM frames between channel counts and sample
// widths (8, 16, 24 or 32 bits), for the Windows render path (client format
// into the unit's) and capture path (the unit's into the client's).
//
// Each sample keeps its most significant end: a narrower source is padded with
// zero low-order bytes, a wider one loses its low-order bytes; 8-bit samples are
// unsigned and change sign convention against every wider width. Destination
// channels the source lacks get silence (0x80 for 8 bits, else 0); source
// channels the destination lacks are dropped. Whole frames only: the
// conversion stops at the first source frame that is partial or whose converted
// frame would not fit the destination. Same layout on both sides is a bounded
// copy (nothing copied, with a trace, when the source is larger than the room).
// Between different layouts, any other width or a side without channels converts
// nothing.
//
// Runs at up to DISPATCH_LEVEL; allocates nothing. Uses 128-bit SSE only
// (SSSE3 where the processor has it), never the wider registers whose state
// kernel code would have to save.
#pragma once

#include "platform/km/types.h"

VOID ConvertSampleLayout(PUCHAR destination, ULONG destinationLength, const UCHAR* source, ULONG sourceLength,
                         ULONG dstChannels, ULONG dstBits, ULONG srcChannels, ULONG srcBits);

// The instruction sets the conversion can use. Every level gives the same
// bytes; Scalar is the plain code the vector kernels are checked against.
enum class SampleLayoutKernels { Scalar, Sse2, Ssse3 };

// The widest level this processor runs (asked of CPUID once).
SampleLayoutKernels BestSampleLayoutKernels();

// ConvertSampleLayout at a given level; one above the best runs as the best.
VOID ConvertSampleLayoutWith(SampleLayoutKernels kernels, PUCHAR destination, ULONG destinationLength,
                             const UCHAR* source, ULONG sourceLength, ULONG dstChannels, ULONG dstBits,
                             ULONG srcChannels, ULONG srcBits);

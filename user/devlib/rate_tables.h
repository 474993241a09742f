// The ASIO buffer-size rule and the rate and format label tables the control
// panel shows. A buffer size is stored as an index: index i means (i + 2) x 32
// frames, and at high rates the smallest indices are not offered.
#pragma once

#include "platform/win32/windef.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

constexpr ULONG kMaxBufferSizeIndex = 126;
constexpr ULONG kDefaultBufferSizeIndex = 14;  // 512 frames

struct RateNameEntry {
    LONG rate;  // Hz
    const WCHAR* label;
};

inline constexpr RateNameEntry PcmRateTable[] = {
    {32000, u"32000 Hz"},   {44100, u"44100 Hz"},   {48000, u"48000 Hz"},   {88200, u"88200 Hz"},
    {96000, u"96000 Hz"},   {176400, u"176400 Hz"}, {192000, u"192000 Hz"}, {352800, u"352800 Hz"},
    {384000, u"384000 Hz"}, {705600, u"705600 Hz"}, {768000, u"768000 Hz"},
};

inline constexpr RateNameEntry DsdRateTable[] = {
    {2822400, u"2.8224MHz"},
    {5644800, u"5.6448MHz"},
    {11289600, u"11.2896MHz"},
};

struct OutputFormatEntry {
    LONG bits;  // the value of the setting "bit_depth"
    const WCHAR* label;
    LONG asioSampleType;
    UCHAR kind;  // the byte of the setting "format"
};

inline constexpr OutputFormatEntry OutputFormatTable[] = {
    {24, u"24 bits", 17, 0},  // ASIOSTInt24LSB
    {32, u"32 bits", 18, 0},  // ASIOSTInt32LSB
    {8, u"DSD", 33, 2},       // ASIOSTDSDInt8MSB1
};

// In every function a DSD rate (isDsd) is seen as rate / 32: the interface
// carries 32-bit words of 32 DSD samples per channel.

// The rate's multiple of its family (44100 tried before 48000); 1 below 44100 Hz,
// 0 for a rate of neither family.
ULONG RateMultiplier(ULONG rate, bool isDsd);
// (index + 2) x 32 frames; 0 above index 126 or for a rate of neither family.
// The smallest index is not enforced here: callers clamp with MinBufferIndex.
ULONG BufferSizeFromIndex(ULONG rate, bool isDsd, ULONG index);
// The index of a size; -1 when the size is not m times a multiple of 32 from 64
// to 4096. At m > 1 it is not the inverse of BufferSizeFromIndex and can exceed 126.
LONG BufferIndexFromSize(ULONG rate, bool isDsd, ULONG size);
// 2m - 2, so the smallest buffer is 64 x m frames; 0 below 44100 Hz or outside the families.
ULONG MinBufferIndex(ULONG rate, bool isDsd);

BOOL IsTablePcmRate(LONG rate);
BOOL IsTableDsdRate(LONG rate);

UA_PROFILE_NAMESPACE_END

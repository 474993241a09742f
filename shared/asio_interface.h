// The kernel driver's private "\asio" file interface as both sides see it: the
// control codes, the records that cross it and the per-handle session states.
// The kernel driver, the device access library and the ASIO driver all include
// this one header, so a layout change cannot reach only one side.
#pragma once

#include <cstddef>

#include "platform/km/types.h"

// Buffered codes of device type FILE_DEVICE_UNKNOWN (0x22) with FILE_ANY_ACCESS;
// spelled out here rather than taken from CTL_CODE so the header needs neither
// the kernel's nor the Win32 I/O declarations.
constexpr ULONG AsioControlCode(ULONG function) { return (0x22u << 16) | (function << 2); }

constexpr ULONG IOCTL_ASIO_GET_RATE_RANGE = AsioControlCode(0x800);
constexpr ULONG IOCTL_ASIO_GET_STREAM_FORMAT = AsioControlCode(0x801);
constexpr ULONG IOCTL_ASIO_GET_SAMPLE_RATE = AsioControlCode(0x802);
constexpr ULONG IOCTL_ASIO_SET_SAMPLE_RATE = AsioControlCode(0x803);
constexpr ULONG IOCTL_ASIO_GET_DSD_SUPPORT = AsioControlCode(0x804);
// Function 0x805 is not assigned; the kernel refuses it like any unknown code.
constexpr ULONG IOCTL_ASIO_ACQUIRE = AsioControlCode(0x806);
constexpr ULONG IOCTL_ASIO_CREATE_BUFFERS = AsioControlCode(0x807);
constexpr ULONG IOCTL_ASIO_START = AsioControlCode(0x808);
constexpr ULONG IOCTL_ASIO_STOP = AsioControlCode(0x809);
constexpr ULONG IOCTL_ASIO_DISPOSE_BUFFERS = AsioControlCode(0x80A);
constexpr ULONG IOCTL_ASIO_RELEASE = AsioControlCode(0x80B);
constexpr ULONG IOCTL_ASIO_GET_CAPTURE_TRANSFER_MS = AsioControlCode(0x80C);

static_assert(IOCTL_ASIO_GET_RATE_RANGE == 0x222000);
static_assert(IOCTL_ASIO_GET_STREAM_FORMAT == 0x222004);
static_assert(IOCTL_ASIO_GET_SAMPLE_RATE == 0x222008);
static_assert(IOCTL_ASIO_SET_SAMPLE_RATE == 0x22200C);
static_assert(IOCTL_ASIO_GET_DSD_SUPPORT == 0x222010);
static_assert(IOCTL_ASIO_ACQUIRE == 0x222018);
static_assert(IOCTL_ASIO_CREATE_BUFFERS == 0x22201C);
static_assert(IOCTL_ASIO_START == 0x222020);
static_assert(IOCTL_ASIO_STOP == 0x222024);
static_assert(IOCTL_ASIO_DISPOSE_BUFFERS == 0x222028);
static_assert(IOCTL_ASIO_RELEASE == 0x22202C);
static_assert(IOCTL_ASIO_GET_CAPTURE_TRANSFER_MS == 0x222030);

// The private interface lives on the unit's wave subdevice: user mode cuts the
// KSCATEGORY_AUDIO interface path where this reference string begins...
constexpr WCHAR kWaveReferencePrefix[] = u"\\wave";
// ...and appends this, which the kernel driver recognises as the file name of a create.
constexpr WCHAR kAsioFileName[] = u"\\asio";

// Answer of IOCTL_ASIO_GET_RATE_RANGE.
struct RateRange {
    ULONG minRate;  // Hz
    ULONG maxRate;  // Hz
};
static_assert(sizeof(RateRange) == 8);

// Input and answer of IOCTL_ASIO_GET_STREAM_FORMAT: the widest PCM format of
// each side at one rate; a missing side answers 0 channels and 0 bits.
struct RateEntry {
    ULONG sampleRate;  // the rate asked about, returned unchanged
    ULONG playbackChannels;
    ULONG playbackBits;  // slot size in bytes x 8
    ULONG captureChannels;
    ULONG captureBits;
};
static_assert(sizeof(RateEntry) == 20);
static_assert(offsetof(RateEntry, captureBits) == 16);

// Input of IOCTL_ASIO_CREATE_BUFFERS, packed as it crosses the interface.
#pragma pack(push, 1)
struct AsioCreateBuffersRequest {
    ULONG bufferFrames;   // frames of one ASIO buffer (32-bit words per channel in DSD)
    ULONG captureEnabled;
    ULONG playbackEnabled;
    ULONG marginPercent;  // 0..100, larger counts as 100
    USHORT dsdMode;       // 1: native DSD session, 0: PCM
};
#pragma pack(pop)
static_assert(sizeof(AsioCreateBuffersRequest) == 18);
static_assert(offsetof(AsioCreateBuffersRequest, dsdMode) == 16);

// A handle's place in the session state machine.
enum class AsioHandleState : ULONG {
    Closed = 0,
    Opened = 1,
    Owner = 2,
    BuffersCreated = 3,
    Running = 4,
};
static_assert(sizeof(AsioHandleState) == 4);

// Marks a file object's second context as this interface's ("asio").
constexpr ULONG kAsioFileContextTag = 0x6173696F;

// Idle byte of a DSD session's rings and buffers; PCM idles at 0.
constexpr UCHAR kDsdIdleByte = 0x96;

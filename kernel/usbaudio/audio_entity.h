// The audio function's entities: one object per class-specific audio-control
// descriptor (terminals, units and the release 2.0 clocks), linked to their
// sources and clocks by id, answering names, ids, clock rates, rate support,
// clock validity, clock selection, terminal controls and feature-unit controls.
// Every class request goes through CUSBAudioCL::AudioControlRequest.
//
// Entities are built and linked once while the function initialises and hold no
// mutable state afterwards; the unit keeps rates, selections and validity, and
// each request asks it again. Requests are synchronous: PASSIVE_LEVEL only.
#pragma once

#include "platform/km/ex.h"
#include "platform/km/types.h"

class CUSBAudioCL;

// Most selectors a clock request follows, and most selectors one request visits:
// the descriptors may name selectors in a loop or in a wide tree.
constexpr ULONG kMaxClockDepth = 8;
constexpr ULONG kMaxClockVisits = 16;

// How far a clock request has gone through clock selectors.
struct ClockWalk {
    ULONG depth = 0;
    ULONG visits = 0;
};

constexpr ULONG kNoEntityId = 0xFFFFFFFF;
constexpr ULONG kConnectionUnknown = 0xFFFFFFFF;

class CUSBAudioEntity {
public:
    CUSBAudioEntity(const UCHAR* descriptor, CUSBAudioCL* owner) : descriptor(descriptor), owner(owner) {}
    virtual ~CUSBAudioEntity() = default;
    CUSBAudioEntity(const CUSBAudioEntity&) = delete;
    CUSBAudioEntity& operator=(const CUSBAudioEntity&) = delete;

    // Resolves this entity's links by id; STATUS_NOT_SUPPORTED when one names no
    // entity of a usable kind (the link then stays null).
    virtual NTSTATUS Link() = 0;
    virtual VOID Dump();
    virtual UCHAR GetID();
    virtual NTSTATUS GetName(PCHAR buffer, SIZE_T bufferSize) = 0;
    virtual ULONG GetSourceID(ULONG input) = 0;

    UCHAR GetSubtype() const;
    bool IsClock() const;
    bool IsTerminal() const;
    // A CUSBAudioFeatureUnit (the one class made for that subtype in both releases).
    bool IsFeatureUnit() const;

    // Entities live in zero-filled non-paged pool with the driver's tag.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, POOL_TYPE, ULONG) noexcept;

    CUSBAudioEntity* next = nullptr;
    const UCHAR* descriptor;  // inside the configuration descriptor copy
    CUSBAudioCL* owner;

protected:
    NTSTATUS FormatName(PCHAR buffer, SIZE_T bufferSize, const char* kind);
};

// A unit or clock the driver models only by its id.
class CUSBAudioDummyUnit : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Link() override { return STATUS_SUCCESS; }
    NTSTATUS GetName(PCHAR buffer, SIZE_T bufferSize) override { return FormatName(buffer, bufferSize, "Dummy"); }
    ULONG GetSourceID(ULONG) override { return kNoEntityId; }
};

// A release 1.0 processing unit: present in the graph, not driven.
class CUSBAudioProcessingUnit : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Link() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetName(PCHAR buffer, SIZE_T bufferSize) override { return FormatName(buffer, bufferSize, "Processing"); }
    ULONG GetSourceID(ULONG) override { return kNoEntityId; }
};

class CUSBAudioClock : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Link() override;
    ULONG GetSourceID(ULONG) override { return kNoEntityId; }

    // `walk` is the selectors passed on the way here; callers outside the clock
    // tree leave it null.
    virtual NTSTATUS GetSampleRate(PULONG rate, ClockWalk* walk = nullptr) = 0;
    // A bounded call (lowerBound above 0 or upperBound below 0xFFFFFFFF) narrows
    // that window to the rates offered inside it.
    virtual NTSTATUS GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound, ULONG upperBound,
                                        ClockWalk* walk = nullptr) = 0;
    virtual NTSTATUS IsSampleRateSupported(ULONG rate, ClockWalk* walk = nullptr) = 0;
    virtual NTSTATUS SetSampleRate(ULONG rate, ClockWalk* walk = nullptr) = 0;
    virtual BOOLEAN IsValid(ClockWalk* walk = nullptr) = 0;
};

class CUSBAudioClockSource : public CUSBAudioClock {
public:
    using CUSBAudioClock::CUSBAudioClock;
    NTSTATUS GetName(PCHAR buffer, SIZE_T bufferSize) override { return FormatName(buffer, bufferSize, "ClockSource"); }
    NTSTATUS GetSampleRate(PULONG rate, ClockWalk* walk = nullptr) override;
    NTSTATUS GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound, ULONG upperBound,
                                ClockWalk* walk = nullptr) override;
    NTSTATUS IsSampleRateSupported(ULONG rate, ClockWalk* walk = nullptr) override;
    NTSTATUS SetSampleRate(ULONG rate, ClockWalk* walk = nullptr) override;
    BOOLEAN IsValid(ClockWalk* walk = nullptr) override;

private:
    // The RANGE reply: wNumSubRanges and its subranges, in `*reply` (pool the
    // caller frees) with `*count` subranges that lie inside it.
    NTSTATUS ReadRanges(PUCHAR* reply, ULONG* count);
};

class CUSBAudioClockSelector : public CUSBAudioClock {
public:
    using CUSBAudioClock::CUSBAudioClock;
    NTSTATUS Link() override;
    NTSTATUS GetName(PCHAR buffer, SIZE_T bufferSize) override {
        return FormatName(buffer, bufferSize, "ClockSelector");
    }
    ULONG GetSourceID(ULONG input) override;
    NTSTATUS GetSampleRate(PULONG rate, ClockWalk* walk = nullptr) override;
    NTSTATUS GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound, ULONG upperBound,
                                ClockWalk* walk = nullptr) override;
    NTSTATUS IsSampleRateSupported(ULONG rate, ClockWalk* walk = nullptr) override;
    NTSTATUS SetSampleRate(ULONG rate, ClockWalk* walk = nullptr) override;
    BOOLEAN IsValid(ClockWalk* walk = nullptr) override;

    // The 0-based input in use.
    NTSTATUS GetSelector(PULONG index);
    ULONG GetInputCount() const;

private:
    // The clock at input `index`, or null when it names none.
    CUSBAudioClock* Source(ULONG index);
};

class CUSBAudioTerminal : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    virtual ULONG GetClockSourceID() = 0;
    virtual USHORT GetControls() = 0;
    virtual BOOLEAN IsControlReadable(ULONG control);
    // 1 connected, 0 not connected, kConnectionUnknown undetermined.
    virtual ULONG IsConnected();
    USHORT GetTerminalType() const;

    // Release 2.0: the clock source or selector named by bCSourceID; null when it
    // names a clock multiplier, whose rate the driver does not follow.
    CUSBAudioClock* clock = nullptr;
    // Release 2.0: bCSourceID names a clock multiplier.
    bool OnClockMultiplier();

protected:
    NTSTATUS LinkClock(ULONG offset);
    virtual ULONG LastControl() const = 0;
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
public:
    using CUSBAudioTerminal::CUSBAudioTerminal;
    NTSTATUS Link() override;
    NTSTATUS GetName(PCHAR buffer, SIZE_T bufferSize) override { return FormatName(buffer, bufferSize, "IT"); }
    ULONG GetSourceID(ULONG) override { return kNoEntityId; }
    ULONG GetClockSourceID() override;
    USHORT GetControls() override;

protected:
    ULONG LastControl() const override { return 5; }
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
public:
    using CUSBAudioTerminal::CUSBAudioTerminal;
    NTSTATUS Link() override;
    NTSTATUS GetName(PCHAR buffer, SIZE_T bufferSize) override { return FormatName(buffer, bufferSize, "OT"); }
    ULONG GetSourceID(ULONG) override;
    ULONG GetClockSourceID() override;
    USHORT GetControls() override;

    CUSBAudioEntity* source = nullptr;

protected:
    ULONG LastControl() const override { return 4; }
};

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
public:
    using CUSBAudioEntity::CUSBAudioEntity;
    NTSTATUS Link() override;
    NTSTATUS GetName(PCHAR buffer, SIZE_T bufferSize) override { return FormatName(buffer, bufferSize, "Feature"); }
    ULONG GetSourceID(ULONG) override;

    // Channels with the master channel 0.
    ULONG GetChannelCount() const;
    // access 1 readable, 2 writable (release 2.0; release 1.0 has one bit per control).
    BOOLEAN GetChannelControls(ULONG channel, ULONG control, ULONG access) const;
    // Readable on any channel.
    BOOLEAN HasControl(ULONG control) const;
    // One class request: direction 0x80 reads, 0 writes; control 0 mute, 1 volume.
    NTSTATUS ControlRequest(ULONG channel, ULONG control, UCHAR direction, UCHAR requestCode, PVOID buffer,
                            USHORT length);

    CUSBAudioEntity* source = nullptr;
};

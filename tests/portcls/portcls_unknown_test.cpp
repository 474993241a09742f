// The port-class reference-counting base: one count behind every interface,
// the non-delegating query, aggregation under an outer unknown, pool lifetime.
#include <gtest/gtest.h>

#include <vector>

#include "platform/km/pool.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/stdunk.h"
#include "tests/support/machine_fixture.h"

namespace {

// The interface the test object exposes next to its unknown. CreateGadget turns an IGadget* into
// the PUNKNOWN it returns, so a test that needs the object itself, for instance to call
// GetReferenceCount(), casts back the same way: PUNKNOWN to IGadget*, then to CGadget*.
struct IGadget : IUnknown {
    virtual int Value() = 0;
};
inline constexpr IID IID_IGadget = platform::guidFromText("6A0E5C11-0C1B-4F7B-9E55-3B0A8F1D2C01");

struct Counters {
    int constructed = 0;
    int destroyed = 0;
};
// Kept outside the objects because the last Release destroys them: a tally inside CGadget could
// not be read after the event it records.
Counters g_counters;

class CGadget : public IGadget, public CUnknown {
public:
    // Brings in the IUnknown methods that go through the outer unknown and declares
    // NonDelegatingQueryInterface, which the class must then define itself, as is done just below.
    DECLARE_STD_UNKNOWN()
    explicit CGadget(PUNKNOWN outer) : CUnknown(outer) { ++g_counters.constructed; }
    ~CGadget() override { ++g_counters.destroyed; }
    int Value() override { return 7; }
};

NTSTATUS CGadget::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface != nullptr && IsEqualGUIDAligned(InterfaceId, IID_IGadget)) {
        *Interface = QICAST(IGadget*);
        // This is the delegating AddRef, so the reference lands on whatever the object treats as
        // its outer. Alone, that is its own count; aggregated, the outer's count rises, and the
        // caller's later Release through IGadget lowers the same one.
        AddRef();
        return STATUS_SUCCESS;
    }
    // The base answers IID_IUnknown with the non-delegating unknown and refuses an id it does not
    // know with STATUS_INVALID_PARAMETER and a null pointer. A new interface has to be matched
    // before this line.
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// The class id is ignored. The macro allocates from PoolType, constructs, and hands out the object
// with one reference, or returns STATUS_INSUFFICIENT_RESOURCES when the pool refuses. Its last
// argument names the base through which the object becomes a PUNKNOWN.
NTSTATUS CreateGadget(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    STD_CREATE_BODY_(CGadget, Unknown, OuterUnknown, PoolType, IGadget*);
}

// An outer object that records what its inner forwards to it.
struct RecordingOuter : IUnknown {
    // Starts at one for the test's own hold. Release only counts and deletes nothing, because the
    // outer lives on the test's stack; a lost or surplus reference shows up as a wrong number.
    LONG references = 1;
    std::vector<GUID> queried;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        queried.push_back(riid);
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }
};

class PortClassUnknownTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The counters outlive a test, so without this reset a destruction in one test would upset
        // the exact counts expected in the next.
        g_counters = {};
    }
    size_t objectsInPool() { return machine().pool().outstandingCount(platform::kPortClassObjectTag); }
};

TEST_F(PortClassUnknownTest, EveryInterfaceCountsOnOneCountAndTheLastReleaseFreesThePool) {
    PUNKNOWN created = nullptr;
    ASSERT_EQ(CreateGadget(&created, GUID_NULL, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
    auto* gadget = static_cast<CGadget*>(static_cast<IGadget*>(created));
    EXPECT_EQ(gadget->GetReferenceCount(), 1);
    EXPECT_EQ(objectsInPool(), 1u);

    IGadget* queried = nullptr;
    ASSERT_EQ(created->QueryInterface(IID_IGadget, reinterpret_cast<void**>(&queried)), STATUS_SUCCESS);
    EXPECT_EQ(queried, static_cast<IGadget*>(gadget));
    PUNKNOWN identity = nullptr;
    PUNKNOWN identityAgain = nullptr;
    ASSERT_EQ(queried->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), STATUS_SUCCESS);
    ASSERT_EQ(created->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identityAgain)), STATUS_SUCCESS);
    EXPECT_EQ(identity, identityAgain);
    EXPECT_EQ(identity, gadget->GetNonDelegatingUnknown());
    // One reference from creation, one from the IGadget query and two from the identity queries
    // make four, whichever pointer each was taken through.
    EXPECT_EQ(gadget->GetReferenceCount(), 4);

    identity->Release();
    identityAgain->Release();
    queried->Release();
    // Three releases bring the count from four to one, so the object must still exist. The next
    // release ends it, and gadget may not be used after that.
    EXPECT_EQ(g_counters.destroyed, 0);
    EXPECT_EQ(created->Release(), 0u);
    EXPECT_EQ(g_counters.destroyed, 1);
    EXPECT_EQ(objectsInPool(), 0u);
}

TEST_F(PortClassUnknownTest, AnUnknownInterfaceGivesInvalidParameterAndNoReference) {
    PUNKNOWN created = nullptr;
    ASSERT_EQ(CreateGadget(&created, GUID_NULL, nullptr, NonPagedPoolNx), STATUS_SUCCESS);
    // A non-null starting value makes the nullptr check below prove that the failed query wrote
    // the pointer.
    void* result = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(created->QueryInterface(IID_IAdapterPowerManagement, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(static_cast<CGadget*>(static_cast<IGadget*>(created))->GetReferenceCount(), 1);
    created->Release();
}

TEST_F(PortClassUnknownTest, AnAggregatedObjectForwardsToItsOuterAndLivesByItsOwnCount) {
    RecordingOuter outer;
    auto* gadget = new (NonPagedPoolNx, platform::kPortClassObjectTag) CGadget(&outer);
    ASSERT_NE(gadget, nullptr);
    PUNKNOWN inner = gadget->GetNonDelegatingUnknown();  // what the outer holds
    // An object made with new starts at a count of zero, unlike one from CreateGadget. This first
    // reference is what keeps it alive and what the final inner->Release() gives back.
    inner->AddRef();

    // The interfaces' IUnknown methods belong to the outer.
    gadget->AddRef();
    EXPECT_EQ(outer.references, 2);
    gadget->Release();
    void* ignored = nullptr;
    gadget->QueryInterface(IID_IPort, &ignored);
    ASSERT_EQ(outer.queried.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(outer.queried[0], IID_IPort));
    // Still the single reference taken through inner: the AddRef, Release and query made on the
    // gadget went to the outer and left this count alone.
    EXPECT_EQ(gadget->GetReferenceCount(), 1);

    // The non-delegating query hands out interfaces referenced on the outer, and
    // itself referenced on its own count.
    IGadget* viaInner = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IGadget, reinterpret_cast<void**>(&viaInner)), STATUS_SUCCESS);
    EXPECT_EQ(viaInner->Value(), 7);
    EXPECT_EQ(outer.references, 2);
    viaInner->Release();
    PUNKNOWN innerAgain = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerAgain)), STATUS_SUCCESS);
    EXPECT_EQ(innerAgain, inner);
    EXPECT_EQ(gadget->GetReferenceCount(), 2);

    innerAgain->Release();
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(g_counters.destroyed, 1);
    EXPECT_EQ(outer.references, 1);
    EXPECT_EQ(objectsInPool(), 0u);
}

// Its destructor queries and releases itself, as teardown code may.
class CSelfQuerying : public IGadget, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    DEFINE_STD_CONSTRUCTOR(CSelfQuerying)
    ~CSelfQuerying() override {
        PUNKNOWN self = nullptr;
        // The query takes a reference and the release drops it, so the count can fall to zero
        // again while the destructor is already running. A second destruction would show as
        // destroyed == 2.
        if (NT_SUCCESS(NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&self)))) self->Release();
        ++g_counters.destroyed;
    }
    int Value() override { return 0; }
};
NTSTATUS CSelfQuerying::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

TEST_F(PortClassUnknownTest, ADestructorThatReleasesItselfDoesNotDestroyTwice) {
    auto* object = new (NonPagedPoolNx, platform::kPortClassObjectTag) CSelfQuerying(nullptr);
    ASSERT_NE(object, nullptr);
    // Raises the count from zero to one so that the Release below is the last one and runs the
    // destructor.
    object->AddRef();
    object->Release();
    EXPECT_EQ(g_counters.destroyed, 1);
    EXPECT_EQ(objectsInPool(), 0u);
}

TEST_F(PortClassUnknownTest, AnObjectBuiltInAPoolBlockReturnsTheBlockAtItsLastRelease) {
    constexpr ULONG tag = UA_POOL_TAG("Test");
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CGadget), tag);
    ASSERT_NE(block, nullptr);
    RtlZeroMemory(block, sizeof(CGadget));
    // Placement new over a block with the test's own tag. There is no matching free in the test:
    // the last Release has to return the block, and freeing it here as well would free it twice.
    auto* gadget = new (block) CGadget(nullptr);
    gadget->AddRef();
    EXPECT_EQ(machine().pool().outstandingCount(tag), 1u);
    gadget->Release();
    EXPECT_EQ(machine().pool().outstandingCount(tag), 0u);
}

TEST_F(PortClassUnknownTest, ARefusedAllocationConstructsNothing) {
    machine().pool().failNthAllocation(1, platform::kPortClassObjectTag);
    PUNKNOWN created = reinterpret_cast<PUNKNOWN>(0x1);
    EXPECT_EQ(CreateGadget(&created, GUID_NULL, nullptr, NonPagedPoolNx), STATUS_INSUFFICIENT_RESOURCES);
    // A refused allocation must end creation before the constructor runs, otherwise it would work
    // on a null object.
    EXPECT_EQ(g_counters.constructed, 0);
    EXPECT_EQ(objectsInPool(), 0u);
}

TEST_F(PortClassUnknownTest, AReleaseWithoutAReferenceStopsTheMachine) {
    // The statement runs in a child process, so the stop does not end the test run. The count is
    // zero after new, and a Release without an AddRef would take it below zero.
    EXPECT_DEATH(
        {
            auto* gadget = new (NonPagedPoolNx, platform::kPortClassObjectTag) CGadget(nullptr);
            gadget->Release();
        },
        "UNKNOWN_RELEASE_UNDERFLOW");
}

}  // namespace

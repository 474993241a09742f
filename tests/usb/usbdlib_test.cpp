// The USBD library on descriptor sets from the builder and on broken ones. The
// sets are copied into blocks of their exact size so that ASan sees any read
// past the end.
#include <gtest/gtest.h>

#include <memory>

#include "platform/km/ex.h"
#include "platform/km/pool.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/unit_catalogue.h"
#include "platform/usb/usbbusif.h"
#include "platform/usb/usbdlib.h"
#include "tests/support/machine_fixture.h"

namespace {

using namespace platform::usb;

// Offsets a driver writes and the bus driver reads, as 64-bit Windows has them.
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(offsetof(_URB_ISOCH_TRANSFER, StartFrame) == 128);
// Both transfer URBs must keep the pipe handle at one offset, so code that reads it through either
// structure finds the same field.
static_assert(offsetof(_URB_ISOCH_TRANSFER, PipeHandle) == offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle));
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, IsDeviceHighSpeed) == 64);
// The request size counts the URB up to its embedded interface record plus that record with all
// its pipes. By the sizes the configuration test below expects, 24 bytes and 24 more per pipe,
// three pipes make 96 bytes on both sides.
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(3) - offsetof(_URB_SELECT_INTERFACE, Interface) ==
              GET_USBD_INTERFACE_SIZE(3));

// A descriptor set in a block of exactly its size.
struct Exact {
    // The heap block ends at the last descriptor byte, with no spare capacity as a vector might
    // have, so even a one-byte overread leaves the allocation.
    explicit Exact(const Bytes& b) : size(b.size()), data(new UCHAR[b.size()]) { std::copy(b.begin(), b.end(), data.get()); }
    // The pointer refers into the block and dies with this object, so the Exact must outlive each
    // descriptor pointer and each URB that refers to it.
    PUSB_CONFIGURATION_DESCRIPTOR configuration() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data.get()); }
    UCHAR* at(size_t offset) { return data.get() + offset; }
    size_t size;
    std::unique_ptr<UCHAR[]> data;
};

// config 9 | interface 0/0 (1 endpoint) | CS 0x24 | endpoint 0x81 | interface 1/0 | interface 1/1 (1 endpoint) | endpoint 0x02
Bytes smallSet() {
    // The offsets are 0 for the configuration, 9 for interface 0/0, 18 for the class-specific
    // descriptor, 22 for endpoint 0x81, 29 for interface 1/0, 38 for interface 1/1 and 47 for
    // endpoint 0x02, with 54 bytes in all. The tests below use 9, 18, 29 and 38 as literals, so a
    // change here moves them too.
    DescriptorBuilder b;
    b.configuration()
        .interface(0, 0, 1, 1, 0)
        .raw({4, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 1, 0})
        .endpoint(EndpointLayout::interrupt(0x81, 8, 4))
        .interface(1, 0, 1, 2, 0)
        .interface(1, 1, 1, 2, 0)
        .endpoint(EndpointLayout::bulk(0x02, 64));
    return b.configurationDescriptor();
}

TEST(UsbdParseDescriptors, FindsTheNextOfItsTypeStrictlyAfterTheStart) {
    Exact set(smallSet());
    PUCHAR base = set.at(0);
    PUSB_COMMON_DESCRIPTOR first = USBD_ParseDescriptors(base, set.size, base, USB_INTERFACE_DESCRIPTOR_TYPE);
    ASSERT_EQ(reinterpret_cast<PUCHAR>(first), base + 9);
    // Passing the descriptor found moves on; the one at the start is never returned.
    PUSB_COMMON_DESCRIPTOR second = USBD_ParseDescriptors(base, set.size, first, USB_INTERFACE_DESCRIPTOR_TYPE);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(second), base + 9 + 9 + 4 + 7);
    // The search starts at interface 1/0, which has no endpoint, and runs on over interface 1/1 to
    // offset 47. Only the type is compared: an interface boundary does not stop the walk, so a
    // caller that wants the endpoints of one alternate has to bound the buffer itself.
    PUSB_COMMON_DESCRIPTOR endpoint = USBD_ParseDescriptors(base, set.size, second, USB_ENDPOINT_DESCRIPTOR_TYPE);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(endpoint)->bEndpointAddress, 0x02);
    EXPECT_EQ(USBD_ParseDescriptors(base, set.size, endpoint, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
    // A walk over the class-specific descriptors after a header-like start ends.
    PUSB_COMMON_DESCRIPTOR cs = USBD_ParseDescriptors(base, set.size, base, USB_CS_INTERFACE_DESCRIPTOR_TYPE);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(base, set.size, cs, USB_CS_INTERFACE_DESCRIPTOR_TYPE), nullptr);
    // A start outside the buffer finds nothing.
    EXPECT_EQ(USBD_ParseDescriptors(base, set.size, base + set.size, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
}

// The four values are compared together and -1 accepts anything. Number 1 with subclass 2 fits
// both 29 and 38 and gives the first, 29; adding alternate 1 gives 38; asking 1/1 for subclass 1
// fails, because one mismatch is enough.
TEST(UsbdParseConfigurationDescriptorEx, MatchesAtOrAfterTheStartWithWildcards) {
    Exact set(smallSet());
    PUSB_CONFIGURATION_DESCRIPTOR c = set.configuration();
    struct Case {
        LONG number, alternate, cls, subclass;
        ptrdiff_t expected;  // offset, or -1
    };
    const Case cases[] = {
        {0, 0, -1, -1, 9},   {1, 0, -1, -1, 29},  {1, 1, -1, -1, 38},  {1, -1, -1, 2, 29},
        {-1, 1, 1, 2, 38},   {1, 1, 1, 1, -1},    {2, -1, -1, -1, -1}, {-1, -1, 3, -1, -1},
    };
    for (const Case& k : cases) {
        PUSB_INTERFACE_DESCRIPTOR d =
            USBD_ParseConfigurationDescriptorEx(c, c, k.number, k.alternate, k.cls, k.subclass, -1);
        // A null result becomes -1, which no real offset can be, so hits and misses share one
        // comparison.
        const ptrdiff_t got = d == nullptr ? -1 : reinterpret_cast<PUCHAR>(d) - set.at(0);
        EXPECT_EQ(got, k.expected) << "interface " << k.number << " alternate " << k.alternate;
    }
    // At the start itself.
    PUSB_INTERFACE_DESCRIPTOR at = USBD_ParseConfigurationDescriptorEx(c, set.at(29), 1, -1, -1, -1, -1);
    // Unlike USBD_ParseDescriptors, this search may return the descriptor it starts at. A loop
    // over interfaces must therefore step past the last hit by its bLength, as the loops below do,
    // or it would find the same one for ever.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(at), set.at(29));
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(c, 1, 1), reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(set.at(38)));
}

// Broken sets end every search, inside the buffer, whatever is asked.
TEST(UsbdParseDescriptors, BrokenSetsEndTheSearchInsideTheBuffer) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Bytes good = smallSet();
    // Each call changes one byte of a fresh copy. Offset 9 is the bLength of the first interface,
    // 18 that of the class-specific descriptor, and 2 the low byte of wTotalLength.
    auto with = [&](size_t offset, UCHAR value) {
        Bytes b = good;
        b[offset] = value;
        return b;
    };
    Bytes cut = good;
    // 51 bytes remain, while the endpoint at 47 still claims 7 and would end at 54. wTotalLength
    // is lowered to 51 as well, so that the cut descriptor is the only thing wrong with the set.
    cut.resize(good.size() - 3);  // the last endpoint runs past the end
    cut[2] = static_cast<UCHAR>(cut.size());
    Bytes odd = good;
    // The byte at offset 54 could be a bLength, but no type byte follows it. wTotalLength becomes
    // 55 so that the walk does reach it.
    odd.push_back(1);  // a lone byte after the last descriptor
    odd[2] = static_cast<UCHAR>(odd.size());
    const Case cases[] = {
        {"bLength 0 after the configuration", with(9, 0)},
        {"bLength 1", with(9, 1)},
        {"bLength past the end", with(9 + 9, 200)},
        {"wTotalLength shorter than the bytes", with(2, 20)},
        {"last descriptor cut", cut},
        {"trailing byte", odd},
    };
    for (const Case& k : cases) {
        Exact set(k.bytes);
        PUSB_CONFIGURATION_DESCRIPTOR c = set.configuration();
        // The bound is the smaller of the announced and the real size. With wTotalLength 20 the
        // class-specific descriptor at 18 claims to end at 22, outside the bound although inside
        // the block.
        const ULONG total = std::min<ULONG>(c->wTotalLength, static_cast<ULONG>(set.size));
        // The set holds no descriptor of type 0x77, so that search has to run through everything
        // it can reach before it gives up.
        for (LONG type : {LONG{USB_INTERFACE_DESCRIPTOR_TYPE}, LONG{USB_ENDPOINT_DESCRIPTOR_TYPE}, LONG{0x24}, LONG{0x77}}) {
            for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(c, total, c, type); d != nullptr;
                 d = USBD_ParseDescriptors(c, total, d, type)) {
                const PUCHAR p = reinterpret_cast<PUCHAR>(d);
                ASSERT_LE(p + d->bLength, set.at(0) + total) << k.name;
                // A descriptor needs its length and type bytes. Returning one with bLength 0 or 1
                // would hand the caller a header that cannot be stepped over.
                ASSERT_GE(d->bLength, 2) << k.name;
            }
        }
        // The loop advances by the bLength of the interface found. If the one with bLength 0 at
        // offset 9 were returned, the start would never move and the test would hang.
        for (PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, -1, -1, -1);
             i != nullptr; i = USBD_ParseConfigurationDescriptorEx(c, reinterpret_cast<PUCHAR>(i) + i->bLength, -1, -1,
                                                                   -1, -1, -1)) {
            // The whole fixed structure has to fit, not just the header, since callers read fields
            // such as bNumEndpoints from the result without another check.
            ASSERT_LE(reinterpret_cast<PUCHAR>(i) + sizeof(USB_INTERFACE_DESCRIPTOR), set.at(0) + total) << k.name;
        }
    }
}

TEST(UsbdParseDescriptors, WalksEveryCatalogueSetWhole) {
    std::vector<UnitDescription> units = catalogue();
    for (UnitDescription& u : brokenUnits()) units.push_back(std::move(u));
    for (const UnitDescription& u : units) {
        Exact set(u.configurations.at(0));
        PUSB_CONFIGURATION_DESCRIPTOR c = set.configuration();
        const ULONG total = std::min<ULONG>(c->wTotalLength, static_cast<ULONG>(set.size));
        size_t seen = 0;
        // Each hit is the next start. This ends because the search looks strictly after its start.
        for (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(c, total, c, USB_ENDPOINT_DESCRIPTOR_TYPE); d != nullptr;
             d = USBD_ParseDescriptors(c, total, d, USB_ENDPOINT_DESCRIPTOR_TYPE)) {
            ASSERT_LE(reinterpret_cast<PUCHAR>(d) + d->bLength, set.at(0) + total) << u.name;
            ++seen;
        }
        // USBD_ParseConfigurationDescriptorEx is bounded by wTotalLength alone: the
        // caller checks it against what it read first.
        if (c->wTotalLength > set.size) continue;
        size_t declared = 0;
        for (PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(c, c, -1, -1, -1, -1, -1);
             i != nullptr; i = USBD_ParseConfigurationDescriptorEx(c, reinterpret_cast<PUCHAR>(i) + i->bLength, -1, -1,
                                                                   -1, -1, -1)) {
            // Alternates are summed as well as interfaces, because the endpoint walk above counts
            // the endpoints of every alternate.
            declared += i->bNumEndpoints;
        }
        // rfind with position 0 tests for a prefix. Units named so may declare endpoints they
        // lack, so for them only the bounds above are checked.
        if (u.name.rfind("broken", 0) != 0) {
            EXPECT_EQ(seen, declared) << u.name;
            EXPECT_EQ(c->wTotalLength, set.size) << u.name;
        }
    }
}

// The length takes in the class-specific and endpoint descriptors behind the interface: from 9 to
// the next interface at 29 is 20 bytes, and from 38 to the end at 54 is 16. With the end at 40 the
// interface descriptor itself is cut, and the length is 0.
TEST(UsbdGetInterfaceLength, CoversTheInterfaceUpToTheNextOne) {
    Exact set(smallSet());
    PUCHAR end = set.at(0) + set.size;
    EXPECT_EQ(USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(set.at(9)), end), 9u + 4 + 7);
    EXPECT_EQ(USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(set.at(38)), end), 9u + 7);
    EXPECT_EQ(USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(set.at(38)), set.at(40)), 0u);
}

class CreateConfigurationRequest : public ua::test::MachineTest {};

TEST_F(CreateConfigurationRequest, LaysOutOneRecordPerListEntry) {
    Exact set(builtInUnit().configurations.at(0));
    PUSB_CONFIGURATION_DESCRIPTOR c = set.configuration();
    // The entry with a null descriptor ends the list. The second field of the others is an output:
    // the call points it at the record it laid out for that interface.
    USBD_INTERFACE_LIST_ENTRY list[] = {
        {USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1), nullptr},  // 1 endpoint
        {USBD_ParseConfigurationDescriptorEx(c, c, 1, 1, -1, -1, -1), nullptr},  // 2 endpoints
        {USBD_ParseConfigurationDescriptorEx(c, c, 2, 0, -1, -1, -1), nullptr},  // none
        {nullptr, nullptr},
    };
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    ASSERT_NE(list[1].InterfaceDescriptor, nullptr);
    ASSERT_NE(list[2].InterfaceDescriptor, nullptr);
    PURB urb = USBD_CreateConfigurationRequestEx(c, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(machine().pool().outstandingCount(USBD_POOL_TAG), 1u);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // The URB head takes 40 bytes and each interface record 24 plus 24 per pipe, so the sum is 40
    // + 48 + 72 + 24 = 184. An interface without endpoints still takes its 24.
    EXPECT_EQ(urb->UrbHeader.Length, 40u + (24 + 24) + (24 + 48) + 24);
    // The URB keeps the caller's pointer, so the descriptor set must stay alive as long as the URB
    // is in use.
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, c);
    const auto* base = reinterpret_cast<PUCHAR>(urb);
    const ULONG expectedOffsets[] = {40, 40 + 48, 40 + 48 + 72};
    const ULONG pipes[] = {1, 2, 0};
    const UCHAR numbers[] = {0, 1, 2};
    const UCHAR alternates[] = {0, 1, 0};
    for (int i = 0; i < 3; ++i) {
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        ASSERT_EQ(reinterpret_cast<PUCHAR>(info) - base, expectedOffsets[i]);
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(pipes[i]));
        EXPECT_EQ(info->NumberOfPipes, pipes[i]);
        EXPECT_EQ(info->InterfaceNumber, numbers[i]);
        EXPECT_EQ(info->AlternateSetting, alternates[i]);
        for (ULONG p = 0; p < pipes[i]; ++p) {
            EXPECT_EQ(info->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
            EXPECT_EQ(info->Pipes[p].PipeHandle, nullptr);
        }
    }
    // The records lie inside the URB's single pool block, so this one call frees them too and
    // leaves the Interface pointers in the list dangling.
    ExFreePool(urb);
}

TEST_F(CreateConfigurationRequest, FailsWhenPoolIsShort) {
    Exact set(builtInUnit().configurations.at(0));
    PUSB_CONFIGURATION_DESCRIPTOR c = set.configuration();
    USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1), nullptr},
                                        {nullptr, nullptr}};
    // The first allocation with this tag fails. The call has to report that with null and leave
    // the list entry as it was, so that no caller follows a pointer into a block that does not
    // exist.
    machine().pool().failNthAllocation(1, USBD_POOL_TAG);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(c, list), nullptr);
    EXPECT_EQ(list[0].Interface, nullptr);
}

}  // namespace

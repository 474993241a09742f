// The unit catalogue: the named units are whole, each broken set has exactly
// the fault its name says, and every real descriptor set loads from its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/usb/unit_catalogue.h"

namespace {

using namespace platform::usb;
namespace uac = platform::uac;

// Little-endian, as USB stores 16-bit fields: bytes 0x34, 0x12 give 0x1234. There is no bounds
// check, so both b[at] and b[at + 1] must exist.
USHORT u16(const Bytes& b, size_t at) { return static_cast<USHORT>(b[at] | b[at + 1] << 8); }

// One descriptor with its own copy of the bytes, so it stays valid after the set it came from is
// gone. walk() fills it with at least 2 bytes, so bytes[0] (length) and bytes[1] (type) can be
// read without a size check.
struct Descriptor {
    size_t offset;
    Bytes bytes;
};

// The descriptors that lie wholly inside the bytes, up to the first that does not.
std::vector<Descriptor> walk(const Bytes& set) {
    std::vector<Descriptor> out;
    // The three conditions guard in order: length and type bytes are present; the length is at
    // least 2, since a 0 would leave p where it is for ever; the descriptor ends inside the set,
    // so the copy's iterators stay in range.
    for (size_t p = 0; p + 2 <= set.size() && set[p] >= 2 && p + set[p] <= set.size(); p += set[p]) {
        out.push_back({p, Bytes(set.begin() + static_cast<ptrdiff_t>(p), set.begin() + static_cast<ptrdiff_t>(p + set[p]))});
    }
    return out;
}

// Descriptors lie back to back from offset 0, so this sum is also the offset where walk() gave up.
// Lengths 9, 8, 0 in a 20-byte set give 17; only a set without leftovers gives its own size.
size_t wholeLength(const Bytes& set) {
    size_t n = 0;
    for (const Descriptor& d : walk(set)) n += d.bytes.size();
    return n;
}

// First match in set order; -1 leaves subtype or id open. A descriptor too short to hold a
// requested field is passed over. The result points into `d`, so the vector has to outlive it:
// keep walk()'s result in a variable.
const Descriptor* find(const std::vector<Descriptor>& d, UCHAR type, int subtype = -1, int id = -1) {
    for (const Descriptor& x : d) {
        if (x.bytes[1] != type) continue;
        if (subtype >= 0 && (x.bytes.size() < 3 || x.bytes[2] != subtype)) continue;
        if (id >= 0 && (x.bytes.size() < 4 || x.bytes[3] != id)) continue;
        return &x;
    }
    return nullptr;
}

TEST(UnitCatalogue, NamedUnitsAreWholeAndDistinct) {
    std::set<std::string> names;
    std::set<std::pair<USHORT, USHORT>> ids;
    for (const UnitDescription& u : catalogue()) {
        SCOPED_TRACE(u.name);
        EXPECT_TRUE(names.insert(u.name).second);
        // ASSERT, because the idVendor and idProduct reads at offsets 8 and 10 below rely on the
        // standard 18-byte device descriptor.
        ASSERT_EQ(u.device.size(), 18u);
        EXPECT_TRUE(ids.insert({u16(u.device, 8), u16(u.device, 10)}).second);
        const Bytes& c = u.configurations.at(0);
        // Two separate lengths have to agree with the real size: wTotalLength at offset 2, and the
        // end of the descriptor chain as walked.
        EXPECT_EQ(u16(c, 2), c.size());
        EXPECT_EQ(wholeLength(c), c.size());
        const std::vector<Descriptor> d = walk(c);
        const Descriptor* header = find(d, USB_CS_INTERFACE_DESCRIPTOR_TYPE, uac::kAcHeader);
        ASSERT_NE(header, nullptr);
        const bool two = u16(header->bytes, 3) == uac::kBcdAdc2;
        // The header's total is the class-specific descriptors that follow it.
        size_t total = 0;
        // The sum starts with the header itself and ends at the first descriptor that is not
        // class-specific, so the class-specific descriptors of later streaming interfaces stay out
        // of it.
        for (size_t i = 0; i < d.size(); ++i) {
            if (d[i].offset < header->offset) continue;
            if (d[i].bytes[1] != USB_CS_INTERFACE_DESCRIPTOR_TYPE) break;
            total += d[i].bytes.size();
        }
        // UAC 2.0 puts a category byte at offset 5, which moves wTotalLength to 6; in UAC 1.0 it
        // is at 5.
        EXPECT_EQ(u16(header->bytes, two ? 6 : 5), total);
        EXPECT_EQ(findUnit(u.name)->device, u.device);
    }
    EXPECT_EQ(builtInUnit().name, "built-in");
    EXPECT_EQ(builtInUnit().speed, Speed::High);
    EXPECT_EQ(uac1FullSpeedDuplex().speed, Speed::Full);
    EXPECT_FALSE(findUnit("no such unit").has_value());
}

TEST(UnitCatalogue, TheBuiltInUnitHasTheMainJobsShape) {
    const UnitDescription u = builtInUnit();
    const std::vector<Descriptor> d = walk(u.configurations[0]);
    // Render: data OUT asynchronous, feedback IN; capture: data IN asynchronous.
    std::set<std::pair<UCHAR, UCHAR>> endpoints;
    // Pairs of bEndpointAddress and bmAttributes. Bit 7 of the address means IN; attributes 0x05
    // are isochronous asynchronous data, 0x11 isochronous feedback. Being a set, it folds
    // endpoints repeated across alternate settings into one entry.
    for (const Descriptor& x : d) {
        if (x.bytes[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) endpoints.insert({x.bytes[2], x.bytes[3]});
    }
    EXPECT_TRUE(endpoints.count({0x01, 0x05}));
    EXPECT_TRUE(endpoints.count({0x81, 0x11}));
    EXPECT_TRUE(endpoints.count({0x82, 0x05}));
    ASSERT_NE(find(d, USB_CS_INTERFACE_DESCRIPTOR_TYPE, uac::kAc2ClockSource, 41), nullptr);
    ASSERT_NE(find(d, USB_CS_INTERFACE_DESCRIPTOR_TYPE, uac::kAc2ClockSelector, 40), nullptr);
    for (int terminal : {1, 4}) {
        const Descriptor* it = find(d, USB_CS_INTERFACE_DESCRIPTOR_TYPE, uac::kAcInputTerminal, terminal);
        ASSERT_NE(it, nullptr);
        // In a UAC 2.0 input terminal byte 7 is the clock's id, here selector 40, and byte 8 the
        // channel count.
        EXPECT_EQ(it->bytes[7], 40);  // both directions on one clock
        EXPECT_EQ(it->bytes[8], 2);
    }
    const ClockBehaviour& clock = u.behaviour.clocks.at(41);
    EXPECT_EQ(clock.ranges.front().min, 44100u);
    EXPECT_EQ(clock.ranges.back().max, 192000u);
    EXPECT_EQ(clock.nativeRanges.back().max, 352800u);
    EXPECT_EQ(u.behaviour.nativeModes, (std::vector<USHORT>{0, 1}));
}

TEST(UnitCatalogue, EachBrokenSetHasTheFaultItsNameSays) {
    const Bytes good = builtInUnit().configurations[0];
    const std::vector<Descriptor> g = walk(good);
    for (const UnitDescription& u : brokenUnits()) {
        SCOPED_TRACE(u.name);
        const Bytes& c = u.configurations.at(0);
        const std::vector<Descriptor> d = walk(c);
        const std::string& n = u.name;
        if (n == "broken-zero-length") {
            EXPECT_LT(wholeLength(c), c.size());
            // The walk stops exactly at the faulty descriptor, so the byte there is its length.
            EXPECT_EQ(c[wholeLength(c)], 0);
        } else if (n == "broken-short-endpoint") {
            const Descriptor* e = find(d, USB_ENDPOINT_DESCRIPTOR_TYPE);
            bool shortOne = false;
            // walk() cuts by the length byte, so a size of 4 means the descriptor itself claims 4
            // bytes instead of the standard 7.
            for (const Descriptor& x : d) shortOne |= x.bytes[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && x.bytes.size() == 4;
            EXPECT_TRUE(shortOne);
            EXPECT_NE(e, nullptr);
        } else if (n == "broken-total-too-small") {
            EXPECT_EQ(u16(c, 2) + 20u, c.size());
        } else if (n == "broken-total-too-large") {
            EXPECT_EQ(u16(c, 2), c.size() + 64);
        } else if (n == "broken-header-past-interface") {
            const Descriptor* header = find(d, USB_CS_INTERFACE_DESCRIPTOR_TYPE, uac::kAcHeader);
            const Descriptor* next = nullptr;
            for (const Descriptor& x : d) {
                if (x.offset > header->offset && x.bytes[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                    next = &x;
                    break;
                }
            }
            ASSERT_NE(next, nullptr);
            // Strictly greater: a total that ends just where the next interface begins is correct.
            // With the header at 26 and a total of 100, the end is 126, so an interface at 110
            // would be overrun.
            EXPECT_GT(header->offset + u16(header->bytes, 6), next->offset);
        } else if (n == "broken-dangling-source") {
            EXPECT_EQ(find(d, USB_CS_INTERFACE_DESCRIPTOR_TYPE, uac::kAcFeatureUnit, 2)->bytes[4], 99);
            // Subtype is left open, so no class-specific descriptor at all may carry 99 in its id
            // byte.
            EXPECT_EQ(find(d, USB_CS_INTERFACE_DESCRIPTOR_TYPE, -1, 99), nullptr);
        } else if (n == "broken-dangling-link") {
            std::vector<UCHAR> links;  // AS_GENERAL of UAC 2.0: subtype 1, 16 bytes
            for (const Descriptor& x : d) {
                // The audio-control header has subtype 1 too; the 16-byte size keeps it out.
                if (x.bytes[1] == USB_CS_INTERFACE_DESCRIPTOR_TYPE && x.bytes[2] == uac::kAsGeneral &&
                    x.bytes.size() == 16) {
                    links.push_back(x.bytes[3]);
                }
            }
            EXPECT_EQ(links, (std::vector<UCHAR>{77, 77, 77, 6, 6, 6}));
        } else if (n == "broken-selector-self-loop") {
            const Descriptor* s = find(d, USB_CS_INTERFACE_DESCRIPTOR_TYPE, uac::kAc2ClockSelector, 40);
            EXPECT_EQ(s->bytes[4], 1);
            // The selector's single input pin names its own id, so following the clock from 40
            // leads back to 40.
            EXPECT_EQ(s->bytes[5], 40);
        } else if (n == "broken-runs-past-end") {
            // Here the total is honest; it is a descriptor's own length that overshoots the end
            // and stops the walk early.
            EXPECT_EQ(u16(c, 2), c.size());
            EXPECT_LT(wholeLength(c), c.size());
        } else if (n == "broken-no-header") {
            // Configuration, association, audio-control interface, then what should be the header.
            ASSERT_EQ(d[2].bytes[1], USB_INTERFACE_DESCRIPTOR_TYPE);
            EXPECT_EQ(d[3].bytes[1], USB_CS_INTERFACE_DESCRIPTOR_TYPE);
            EXPECT_NE(d[3].bytes[2], uac::kAcHeader);
        } else {
            // A set added to brokenUnits() fails here until it gets a branch of its own.
            ADD_FAILURE() << "a broken set without a check";
        }
        // Everything else is the built-in unit's.
        if (n != "broken-zero-length" && n != "broken-runs-past-end" && n != "broken-short-endpoint") {
            // Only the number of descriptors is compared. The three exempt sets have damaged
            // descriptor lengths, which can change how the walk divides the bytes.
            EXPECT_EQ(d.size(), g.size());
        }
    }
}

TEST(UnitFromBytes, SplitsTheFileAndRefusesTooFewBytes) {
    const UnitDescription b = builtInUnit();
    Bytes file = b.device;
    file.insert(file.end(), b.configurations[0].begin(), b.configurations[0].end());
    std::optional<UnitDescription> one = unitFromBytes(file, "one");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->device, b.device);
    ASSERT_EQ(one->configurations.size(), 1u);
    EXPECT_EQ(one->configurations[0], b.configurations[0]);
    EXPECT_EQ(one->speed, Speed::High);
    EXPECT_EQ(unitFromBytes(file, "full", SpeedHint::Full)->speed, Speed::Full);

    Bytes two = file;
    Bytes second = uac1FullSpeedDuplex().configurations[0];
    // Byte 5 is bConfigurationValue; it must differ between configurations of one device.
    second[5] = 2;
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_EQ(unitFromBytes(two, "two")->configurations.size(), 2u);
    EXPECT_EQ(unitFromBytes(two, "two")->configurations[1], second);

    // A broken set loads as it is.
    Bytes cut(file.begin(), file.begin() + 30);
    ASSERT_TRUE(unitFromBytes(cut, "cut").has_value());
    // 30 bytes less the 18 of the device descriptor leave 12: the 9-byte configuration descriptor
    // and 3 bytes more.
    EXPECT_EQ(unitFromBytes(cut, "cut")->configurations[0].size(), 12u);

    std::string error;
    // 17 is one byte short of a device descriptor.
    EXPECT_FALSE(unitFromBytes(Bytes(17, 0), "short", SpeedHint::Auto, &error).has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(loadUnitFile("/nonexistent/unit.bin", SpeedHint::Auto, &error).has_value());
}

Bytes readFile(const std::filesystem::path& p) {
    // Binary mode prevents newline translation. A file that cannot be opened yields empty Bytes,
    // so the caller's comparison fails.
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> fixtureFolders() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(std::string(UA_SHARED_FIXTURES) + "/descriptors")) {
        if (e.is_directory()) out.push_back(e.path());
    }
    // directory_iterator gives no fixed order; sorting makes runs comparable.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UnitFromBytes, LoadsEveryFixtureWithItsSpeed) {
    const std::vector<std::filesystem::path> folders = fixtureFolders();
    // Without this count, an empty folder would pass with nothing checked. Adding or removing a
    // fixture means changing it.
    ASSERT_EQ(folders.size(), 12u);
    for (const auto& folder : folders) {
        const std::string name = folder.filename().string();
        SCOPED_TRACE(name);
        std::string error;
        std::optional<UnitDescription> u = loadUnitFile((folder / (name + ".bin")).string(), SpeedHint::Auto, &error);
        ASSERT_TRUE(u.has_value()) << error;
        EXPECT_EQ(u->name, name);
        EXPECT_EQ(u->device, readFile(folder / "device.bin"));
        ASSERT_EQ(u->configurations.size(), 1u);
        EXPECT_EQ(u->configurations[0], readFile(folder / "config.bin"));
        // facts.md says "- Speed: high speed" or "- Speed: full speed".
        std::ifstream facts(folder / "facts.md");
        std::string line;
        std::optional<Speed> stated;
        while (std::getline(facts, line)) {
            // rfind with position 0 tests for a prefix only. If several lines match, the last one
            // counts.
            if (line.rfind("- Speed: high", 0) == 0) stated = Speed::High;
            if (line.rfind("- Speed: full", 0) == 0) stated = Speed::Full;
        }
        ASSERT_TRUE(stated.has_value());
        EXPECT_EQ(u->speed, *stated);
    }
}

}  // namespace

// Security identifiers, ACLs and descriptors in their binary forms and as
// descriptor strings.
#include <gtest/gtest.h>

#include "platform/win32/securitybaseapi.h"
#include "platform/win32/windows.h"

namespace ua::test {
namespace {

// Builds security identifiers, ACLs and descriptors in binary form and reads them back as text or
// through the accessor functions. No fixture is involved, and each test works on its own buffers.
// What a conversion call allocates belongs to the caller and goes back through LocalFree, while a
// SID from AllocateAndInitializeSid goes through FreeSid. Where a call is expected to fail,
// GetLastError is read straight after it, before another call can change it.
TEST(SecurityTest, SidsRoundTripThroughText) {
    for (const char16_t* text : {u"S-1-5-18", u"S-1-1-0", u"S-1-5-21-1004336348-1177238915-682003330-1001",
                                 u"S-1-5-32-544"}) {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(text, &sid));
        EXPECT_TRUE(IsValidSid(sid));
        LPWSTR back = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(sid, &back));
        EXPECT_EQ(std::u16string(back), text);
        LocalFree(back);
        LocalFree(sid);
    }
    PSID sid = nullptr;
    // In order: an unknown revision, no authority, an empty last number, a wrong first letter, and
    // 4294967296, which is one more than a 32-bit subauthority can hold.
    for (const char16_t* bad : {u"S-2-5-18", u"S-1", u"S-1-5-", u"X-1-5-18", u"S-1-5-4294967296"}) {
        EXPECT_FALSE(ConvertStringSidToSidW(bad, &sid));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    }
}

TEST(SecurityTest, WellKnownSidsWithTheirSizeQuery) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    // Too small on purpose. The failed call replaces it with 12, which is 8 fixed bytes and 4 for
    // the single subauthority, and the second call can pass it on unchanged.
    DWORD size = 4;
    EXPECT_FALSE(CreateWellKnownSid(WinInteractiveSid, nullptr, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 12u);
    ASSERT_TRUE(CreateWellKnownSid(WinInteractiveSid, nullptr, buffer, &size));
    EXPECT_EQ(platform::sidToString(buffer), u"S-1-5-4");
    PSID allocated = nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // The count of 1 makes the call use the first number only; the seven zeros just fill the
    // parameter list.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &allocated));
    EXPECT_TRUE(EqualSid(allocated, buffer));
    EXPECT_EQ(GetLengthSid(allocated), 12u);
    FreeSid(allocated);
}

TEST(SecurityTest, AclKeepsItsAcesInOrderAndRefusesWhatDoesNotFit) {
    BYTE systemSid[SECURITY_MAX_SID_SIZE], userSid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(systemSid);
    CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &size);
    size = sizeof(userSid);
    CreateWellKnownSid(WinInteractiveSid, nullptr, userSid, &size);
    // Room for exactly two entries: 8 bytes of ACL header, then 20 for each entry, made of a
    // 4-byte header, a 4-byte mask and a 12-byte SID. That leaves 0 of the 48 bytes free, so a
    // third entry must be refused.
    alignas(4) BYTE storage[8 + 2 * 20];
    auto* acl = reinterpret_cast<PACL>(storage);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(storage), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, systemSid));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, userSid));
    EXPECT_FALSE(AddAccessDeniedAce(acl, ACL_REVISION, GENERIC_ALL, userSid));
    EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
    // The refused entry must leave the ACL as it was, still valid and with two entries.
    EXPECT_TRUE(IsValidAcl(acl));
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(GetAclInformation(acl, &info, sizeof(info), AclSizeInformation));
    EXPECT_EQ(info.AceCount, 2u);
    EXPECT_EQ(info.AclBytesFree, 0u);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, 1, &ace));
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, SYNCHRONIZE);
    // SidStart is the first word of the SID stored inside the entry, so its address serves as the
    // SID.
    EXPECT_EQ(platform::sidToString(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), u"S-1-5-4");
    EXPECT_FALSE(GetAce(acl, 2, &ace));
}

TEST(SecurityTest, DescriptorDaclStates) {
    SECURITY_DESCRIPTOR descriptor;
    EXPECT_FALSE(InitializeSecurityDescriptor(&descriptor, 2));
    EXPECT_EQ(GetLastError(), ERROR_REVISION_MISMATCH);
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    // All three outputs start with values that differ from the expected ones, so a call that
    // writes nothing is noticed.
    BOOL present = TRUE, defaulted = TRUE;
    PACL dacl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor, &present, &dacl, &defaulted));
    EXPECT_FALSE(present);
    // Present but null is a state of its own, distinct from the absent DACL above: it allows all
    // access, whereas a DACL without entries allows none.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));  // the null DACL
    ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);
    EXPECT_TRUE(IsValidSecurityDescriptor(&descriptor));
}

TEST(SecurityTest, DescriptorStrings) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"O:SYD:P(A;;GA;;;SY)(A;OICI;0x100001;;;IU)",
                                                                     SDDL_REVISION_1, &descriptor, &size));
    EXPECT_EQ(size, GetSecurityDescriptorLength(descriptor));
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_EQ(dacl->AceCount, 2);
    void* ace = nullptr;
    GetAce(dacl, 1, &ace);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(allowed->Mask, 0x100001u);
    // The DACL and its entries lie inside the descriptor, so this one call frees everything and
    // must follow the last look at them.
    LocalFree(descriptor);
    // In order: an unknown account alias, an unknown right, one field too few, an allow entry in
    // the SACL, and a string that breaks off.
    for (const char16_t* bad : {u"D:(A;;GA;;;XX)", u"D:(A;;QQ;;;SY)", u"D:(A;;GA;;SY)", u"S:(A;;GA;;;SY)", u"D:(A;;GA"}) {
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1, &descriptor, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

}  // namespace
}  // namespace ua::test

// Security identifiers, ACLs and descriptors in their Windows layouts, the copy
// an object keeps of its descriptor, and the access check of opens by name.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/process.h"
#include "platform/win32/securitybaseapi.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/win32_internal.h"

namespace platform::win32 {

namespace {

constexpr DWORD kSidHeader = 8;  // revision, count, authority

// Walks the ACE list and checks that each entry lies inside AclSize. aclUsed, copyAcl, addAce and
// GetAce step from entry to entry by AceSize without bounds checks of their own, so an ACL must
// pass here before it reaches those loops. A null ACL is invalid here; callers that accept a null
// DACL test for it first.
bool aclValid(const ACL* acl) {
    if (acl == nullptr) return false;
    if (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) return false;
    if (acl->AclSize < sizeof(ACL)) return false;
    size_t offset = sizeof(ACL);
    auto* base = reinterpret_cast<const BYTE*>(acl);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        // The header has to fit before its AceSize is read; only then can the size itself be
        // checked against the end of the ACL.
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return false;
        auto* header = reinterpret_cast<const ACE_HEADER*>(base + offset);
        if (header->AceSize < sizeof(ACE_HEADER) || offset + header->AceSize > acl->AclSize) return false;
        offset += header->AceSize;
    }
    return true;
}

// The end of the ACEs in use.
size_t aclUsed(const ACL* acl) {
    // Precondition: the ACL has passed aclValid. The result is also the offset where addAce writes
    // the next ACE; an ACL without ACEs gives 8, the header alone.
    size_t offset = sizeof(ACL);
    auto* base = reinterpret_cast<const BYTE*>(acl);
    for (WORD i = 0; i < acl->AceCount; ++i) offset += reinterpret_cast<const ACE_HEADER*>(base + offset)->AceSize;
    return offset;
}

// Appends the allow and deny ACEs to *aces in their original order, which accessCheck depends on.
// A failure halfway leaves the entries already appended, so the output is only meaningful when
// this returns true.
bool copyAcl(const ACL* acl, std::vector<AceCopy>* aces) {
    if (!aclValid(acl)) return false;
    auto* base = reinterpret_cast<const BYTE*>(acl);
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        auto* header = reinterpret_cast<const ACE_HEADER*>(base + offset);
        // ACEs of other types are stepped over rather than refused, so they have no part in the
        // access check.
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            // Mask and SID start after the 4-byte ACE header, and the SID's own header takes 8
            // bytes, so anything under 16 bytes cannot be read as one of these ACEs.
            if (header->AceSize < offsetof(ACCESS_ALLOWED_ACE, SidStart) + kSidHeader) return false;
            auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
            const BYTE* sid = reinterpret_cast<const BYTE*>(&ace->SidStart);
            // The SID is held to the space of its own ACE, so a large sub-authority count cannot
            // make the copy run into the next entry.
            size_t room = header->AceSize - offsetof(ACCESS_ALLOWED_ACE, SidStart);
            if (!sidValid(sid, room)) return false;
            // Only the bytes the SID counts are kept; slack at the end of the ACE is dropped, and
            // selfRelative later writes entries without it.
            aces->push_back(AceCopy{header->AceType, header->AceFlags, ace->Mask,
                                    SidBytes(sid, sid + sidLength(sid))});
        }
        offset += header->AceSize;
    }
    return true;
}

// Identities hold their SIDs as text, so the binary SID is converted and compared as a string. The
// match is exact: user and groups have to be spelled as sidText prints them, with a capital S and
// decimal numbers without leading zeros.
bool sidIn(const SidBytes& sid, const ProcessIdentity& who) {
    std::u16string text = sidText(sid.data());
    if (text == who.user) return true;
    return std::find(who.groups.begin(), who.groups.end(), text) != who.groups.end();
}

void appendSid(std::vector<BYTE>& out, const SidBytes& sid) { out.insert(out.end(), sid.begin(), sid.end()); }

}  // namespace

std::u16string_view textOf(LPCWSTR text) { return text == nullptr ? std::u16string_view{} : std::u16string_view{text}; }

// Folds only the ASCII letters a to z; every other character, accented letters included, stays as
// it is. equalNoCase and foldText both build on this, so they agree on which names are equal.
char16_t foldChar(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool equalNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (foldChar(a[i]) != foldChar(b[i])) return false;
    }
    return true;
}

std::u16string foldText(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = foldChar(c);
    return out;
}

// Replaces the four generic bits with the specific rights of the object type. The generic bits are
// removed first, so a mask without them passes through unchanged and mapping it a second time does
// no harm.
ACCESS_MASK mapGeneric(ACCESS_MASK mask, const GenericMapping& mapping) {
    ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) out |= mapping.read;
    if (mask & GENERIC_WRITE) out |= mapping.write;
    if (mask & GENERIC_EXECUTE) out |= mapping.execute;
    if (mask & GENERIC_ALL) out |= mapping.all;
    return out;
}

// Returns 0 for a null SID, a wrong revision or more than 15 sub-authorities, and callers use that
// 0 as their validity test. S-1-5-32-544 has two sub-authorities, so 8 + 4 * 2 = 16 bytes; the
// largest SID has 68. It reads the first two bytes, so those must be readable.
size_t sidLength(const void* sid) {
    if (sid == nullptr) return 0;
    auto* s = static_cast<const SID*>(sid);
    if (s->Revision != SID_REVISION || s->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES) return 0;
    return kSidHeader + 4u * s->SubAuthorityCount;
}

// The fixed header must be available before sidLength may read the count from it; the length that
// count implies is then compared with the space.
bool sidValid(const void* sid, size_t available) {
    if (sid == nullptr || available < kSidHeader) return false;
    size_t length = sidLength(sid);
    return length != 0 && length <= available;
}

// Parses "S-1-authority-sub-..." in decimal and returns an empty vector for any other text.
// S-1-5-18 becomes 12 bytes: revision 1, count 1, the authority 0 0 0 0 0 5, then 18 as a DWORD.
SidBytes sidFromText(std::u16string_view text) {
    if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text[1] != u'-') return {};
    std::vector<uint64_t> parts;
    size_t i = 2;
    // The bound includes text.size() so that a trailing dash yields one more, empty part, which is
    // refused below. After a proper last part, i is size + 1 and the loop ends.
    while (i <= text.size()) {
        size_t end = text.find(u'-', i);
        if (end == std::u16string_view::npos) end = text.size();
        if (end == i) return {};
        uint64_t value = 0;
        for (size_t j = i; j < end; ++j) {
            if (text[j] < u'0' || text[j] > u'9') return {};
            value = value * 10 + (text[j] - u'0');
            // The authority is a 48-bit field, which makes this the limit for every part. Testing
            // after each digit also keeps the 64-bit value from overflowing on long input;
            // sub-authorities get their tighter 32-bit limit later.
            if (value > 0xFFFFFFFFFFFFull) return {};
        }
        parts.push_back(value);
        i = end + 1;
    }
    // revision, authority, then sub-authorities
    if (parts.size() < 2 || parts[0] != 1 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) return {};
    SidBytes sid(kSidHeader + 4 * (parts.size() - 2));
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(parts.size() - 2);
    // The authority is stored with its high byte first, unlike the sub-authorities, which are
    // copied as plain DWORDs.
    for (int b = 0; b < 6; ++b) sid[2 + b] = static_cast<BYTE>(parts[1] >> (8 * (5 - b)));
    for (size_t k = 2; k < parts.size(); ++k) {
        if (parts[k] > 0xFFFFFFFFu) return {};
        DWORD value = static_cast<DWORD>(parts[k]);
        std::memcpy(&sid[kSidHeader + 4 * (k - 2)], &value, 4);
    }
    return sid;
}

// The inverse of sidFromText, and empty for a SID that sidLength rejects, null included. The
// authority is always printed in decimal.
std::u16string sidText(const void* sid) {
    if (sidLength(sid) == 0) return {};
    auto* s = static_cast<const SID*>(sid);
    uint64_t authority = 0;
    for (int b = 0; b < 6; ++b) authority = (authority << 8) | s->IdentifierAuthority.Value[b];
    std::string text = "S-1-" + std::to_string(authority);
    auto* subs = reinterpret_cast<const BYTE*>(sid) + kSidHeader;
    for (BYTE k = 0; k < s->SubAuthorityCount; ++k) {
        DWORD value;
        // Copied out bytewise because the SID may sit in a byte buffer with no alignment for a
        // DWORD.
        std::memcpy(&value, subs + 4 * k, 4);
        text += "-" + std::to_string(value);
    }
    return std::u16string(text.begin(), text.end());
}

// Reads owner and DACL from either descriptor form into a copy that no longer points into the
// caller's memory. On failure the copy may be partly filled and must be discarded. The ACE list is
// cleared first, but the owner stays as it was when the descriptor names none, so callers here
// pass in a fresh copy.
bool copyDescriptor(const void* descriptor, SecurityCopy* copy) {
    if (descriptor == nullptr) return false;
    auto* header = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    if (header->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
    const BYTE* owner = nullptr;
    const ACL* dacl = nullptr;
    // Revision and Control lie at the same offsets in both forms, so Control can be read before
    // the form is known. After it the forms differ: one holds 32-bit offsets, the other pointers.
    if ((header->Control & SE_SELF_RELATIVE) != 0) {
        auto* relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
        auto* base = static_cast<const BYTE*>(descriptor);
        if (relative->Owner != 0) owner = base + relative->Owner;
        if (relative->Dacl != 0) dacl = reinterpret_cast<const ACL*>(base + relative->Dacl);
    } else {
        owner = static_cast<const BYTE*>(header->Owner);
        dacl = header->Dacl;
    }
    copy->daclPresent = (header->Control & SE_DACL_PRESENT) != 0;
    // Keeps three cases apart: no DACL, a DACL that is present but null, and a real list. The
    // first two admit everyone; a real list with no entries admits no one.
    copy->nullDacl = copy->daclPresent && dacl == nullptr;
    copy->aces.clear();
    if (copy->daclPresent && dacl != nullptr && !copyAcl(dacl, &copy->aces)) return false;
    if (owner != nullptr) {
        if (!sidValid(owner)) return false;
        copy->owner.assign(owner, owner + sidLength(owner));
    }
    return true;
}

// Builds the security a new object starts with, from the caller's attributes or from a default.
// False means the supplied descriptor was invalid, and the copy is not to be used.
bool securityFromAttributes(const SECURITY_ATTRIBUTES* attributes, const ProcessIdentity& creator,
                            const GenericMapping& mapping, SecurityCopy* copy) {
    *copy = SecurityCopy{};
    copy->inheritHandle = attributes != nullptr && attributes->bInheritHandle != FALSE;
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
        if (!copyDescriptor(attributes->lpSecurityDescriptor, copy)) return false;
    } else {
        // Without a descriptor, the creator and the local system account get full access and
        // nobody else is listed. A descriptor that is supplied but has no DACL does not come here;
        // it stays without one and admits everyone.
        copy->daclPresent = true;
        copy->aces.push_back(AceCopy{ACCESS_ALLOWED_ACE_TYPE, 0, mapping.all, sidFromText(creator.user)});
        // Avoids a second, identical entry when the creator is the local system account itself.
        if (creator.user != kSidLocalSystem) {
            copy->aces.push_back(AceCopy{ACCESS_ALLOWED_ACE_TYPE, 0, mapping.all, sidFromText(kSidLocalSystem)});
        }
    }
    // Covers both the default case and a supplied descriptor that names no owner.
    if (copy->owner.empty()) copy->owner = sidFromText(creator.user);
    // Objects keep their ACEs with the generic rights mapped, as Windows stores them.
    for (auto& ace : copy->aces) ace.mask = mapGeneric(ace.mask, mapping);
    return true;
}

// Decides whether an identity gets the desired rights and reports them in *granted. If a specific
// right is refused, *granted is left untouched.
bool accessCheck(const SecurityCopy& security, ACCESS_MASK desired, const GenericMapping& mapping,
                 const ProcessIdentity& who, ACCESS_MASK* granted) {
    constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;
    bool maximum = (desired & kMaximumAllowed) != 0;
    // The maximum-allowed bit is a request, not a right, so it is taken out before the mapping and
    // would otherwise never be matched by an ACE.
    ACCESS_MASK wanted = mapGeneric(desired & ~kMaximumAllowed, mapping);
    // Only a missing or null DACL grants everything. An empty list falls through to the loop,
    // collects nothing, and refuses any wanted right.
    if (!security.daclPresent || security.nullDacl) {
        *granted = maximum ? mapping.all | wanted : wanted;
        return true;
    }
    ACCESS_MASK allowed = 0, denied = 0;
    for (const auto& ace : security.aces) {
        // Inherit-only ACEs are meant for child objects and say nothing about access to this one.
        if ((ace.flags & INHERIT_ONLY_ACE) != 0 || !sidIn(ace.sid, who)) continue;
        ACCESS_MASK mask = mapGeneric(ace.mask, mapping);
        // The first matching ACE to mention a bit settles it, so order matters. Deny 0x1 followed
        // by allow 0x3 leaves allowed at 0x2, and a request for 0x3 fails; with the two swapped,
        // allowed is already 0x3 and the deny changes nothing.
        if (ace.type == ACCESS_DENIED_ACE_TYPE) {
            denied |= mask & ~allowed;
        } else {
            allowed |= mask & ~denied;
        }
        // Later ACEs cannot take back a granted bit, so the walk may stop once all wanted bits are
        // allowed. A maximum request needs the full list to collect every right.
        if (!maximum && (wanted & ~allowed) == 0) break;
    }
    // Rights named alongside the maximum-allowed bit are still required; asking for the maximum
    // does not make them optional.
    if ((wanted & ~allowed) != 0) return false;
    *granted = maximum ? allowed : wanted;
    // A maximum request that collected no right at all counts as a refusal.
    return maximum ? allowed != 0 : true;
}

// Packs the copy into one block: the 20-byte header, the owner SID, then the DACL. With owner
// S-1-5-18 and one ACE for the same SID, the owner is at 20, the ACL at 32 with 8 + 20 bytes, and
// the total is 60. Group and SACL offsets stay 0.
std::vector<BYTE> selfRelative(const SecurityCopy& security, SECURITY_INFORMATION what) {
    std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    SECURITY_DESCRIPTOR_RELATIVE header{};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    header.Control = SE_SELF_RELATIVE;
    if ((what & OWNER_SECURITY_INFORMATION) != 0 && !security.owner.empty()) {
        header.Owner = static_cast<DWORD>(out.size());
        appendSid(out, security.owner);
    }
    if ((what & DACL_SECURITY_INFORMATION) != 0 && security.daclPresent) {
        header.Control |= SE_DACL_PRESENT;
        // A null DACL is written as the present flag with offset 0, which copyDescriptor reads
        // back as a null DACL.
        if (!security.nullDacl) {
            while (out.size() % 4 != 0) out.push_back(0);
            header.Dacl = static_cast<DWORD>(out.size());
            size_t start = out.size();
            // Space for the ACL header is reserved now and filled after the loop, when the total
            // size is known. Positions are kept as indices because growing the vector can move its
            // storage.
            out.resize(start + sizeof(ACL));
            for (const auto& ace : security.aces) {
                size_t at = out.size();
                WORD size = static_cast<WORD>(offsetof(ACCESS_ALLOWED_ACE, SidStart) + ace.sid.size());
                out.resize(at + offsetof(ACCESS_ALLOWED_ACE, SidStart));
                ACE_HEADER aceHeader{ace.type, ace.flags, size};
                std::memcpy(&out[at], &aceHeader, sizeof(aceHeader));
                std::memcpy(&out[at + offsetof(ACCESS_ALLOWED_ACE, Mask)], &ace.mask, sizeof(ACCESS_MASK));
                appendSid(out, ace.sid);
            }
            ACL acl{ACL_REVISION, 0, static_cast<WORD>(out.size() - start), static_cast<WORD>(security.aces.size()), 0};
            std::memcpy(&out[start], &acl, sizeof(acl));
        }
    }
    // Written last, since the offsets and control bits are only complete once the parts have been
    // appended.
    std::memcpy(out.data(), &header, sizeof(header));
    return out;
}

}  // namespace platform::win32

using namespace platform;
using namespace platform::win32;

// ---- Descriptors --------------------------------------------------------------

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    // Resets the whole structure to an absolute descriptor with no owner and no DACL. The setters
    // below check the revision written here, so this has to run before them.
    if (pSecurityDescriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_REVISION_MISMATCH);
        return FALSE;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

// Checks the revision only, which both forms keep in their first byte, so a self-relative
// descriptor passes too; GetSecurityDescriptorDacl relies on that to read either form. The last
// error is already set when this returns null.
static SECURITY_DESCRIPTOR* absoluteDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    return sd;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted) {
    SECURITY_DESCRIPTOR* sd = absoluteDescriptor(pSecurityDescriptor);
    if (sd == nullptr) return FALSE;
    // The self-relative form has a 32-bit offset where this would store a pointer, so it is
    // refused.
    if ((sd->Control & SE_SELF_RELATIVE) != 0) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    // Both bits are cleared first so that a repeated call leaves nothing of the earlier setting
    // behind.
    sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        if (bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
        // The pointer is stored, not the ACL, so the caller must keep the ACL alive for as long as
        // the descriptor is in use.
        sd->Dacl = pDacl;
    } else {
        sd->Dacl = nullptr;
    }
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted) {
    SECURITY_DESCRIPTOR* sd = absoluteDescriptor(pSecurityDescriptor);
    if (sd == nullptr || lpbDaclPresent == nullptr || pDacl == nullptr || lpbDaclDefaulted == nullptr) {
        // For a bad descriptor absoluteDescriptor has already set its own error, which must not be
        // overwritten.
        if (sd != nullptr) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpbDaclPresent = (sd->Control & SE_DACL_PRESENT) != 0;
    *lpbDaclDefaulted = (sd->Control & SE_DACL_DEFAULTED) != 0;
    if ((sd->Control & SE_SELF_RELATIVE) != 0) {
        auto* relative = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(pSecurityDescriptor);
        *pDacl = relative->Dacl != 0 ? reinterpret_cast<PACL>(static_cast<BYTE*>(pSecurityDescriptor) + relative->Dacl)
                                     : nullptr;
    } else {
        *pDacl = sd->Dacl;
    }
    // The present flag has the last word: a pointer or offset left in the descriptor is not handed
    // out without it.
    if (!*lpbDaclPresent) *pDacl = nullptr;
    return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted) {
    SECURITY_DESCRIPTOR* sd = absoluteDescriptor(pSecurityDescriptor);
    if (sd == nullptr) return FALSE;
    sd->Owner = pOwner;
    sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>((sd->Control & ~SE_OWNER_DEFAULTED) |
                                                           (bOwnerDefaulted ? SE_OWNER_DEFAULTED : 0));
    return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor, SECURITY_DESCRIPTOR_CONTROL* pControl,
                                  LPDWORD lpdwRevision) {
    SECURITY_DESCRIPTOR* sd = absoluteDescriptor(pSecurityDescriptor);
    if (sd == nullptr || pControl == nullptr || lpdwRevision == nullptr) return FALSE;
    *pControl = sd->Control;
    *lpdwRevision = sd->Revision;
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    // Validity is tested by a trial copy, so the descriptor passes exactly when copyDescriptor
    // could take it over.
    SecurityCopy copy;
    return copyDescriptor(pSecurityDescriptor, &copy) ? TRUE : FALSE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (sd == nullptr) return 0;
    // An absolute descriptor counts as the structure plus the SIDs and ACLs it points to;
    // sidLength gives 0 for a null owner or group. ACLs count with their full AclSize, free space
    // included.
    if ((sd->Control & SE_SELF_RELATIVE) == 0) {
        DWORD length = sizeof(SECURITY_DESCRIPTOR);
        length += static_cast<DWORD>(sidLength(sd->Owner) + sidLength(sd->Group));
        if (sd->Dacl != nullptr) length += sd->Dacl->AclSize;
        if (sd->Sacl != nullptr) length += sd->Sacl->AclSize;
        return length;
    }
    // A self-relative descriptor carries no total length, so it is copied and packed again, and
    // the size of that result is returned.
    SecurityCopy copy;
    if (!copyDescriptor(pSecurityDescriptor, &copy)) return 0;
    return static_cast<DWORD>(selfRelative(copy, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION).size());
}

// ---- ACLs ---------------------------------------------------------------------------

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    // The size has to fit the 16-bit AclSize and be a multiple of 4, which makes 65532 the
    // largest. A length below the 8-byte header reports a short buffer, even when the pointer is
    // null as well.
    if (pAcl == nullptr || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF || (nAclLength % 4) != 0) {
        SetLastError(nAclLength < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwAclRevision != ACL_REVISION && dwAclRevision != ACL_REVISION_DS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pAcl = ACL{static_cast<BYTE>(dwAclRevision), 0, static_cast<WORD>(nAclLength), 0, 0};
    return TRUE;
}

// Appends one ACE behind those in use; the three public Add functions differ only in type and
// flags. ACEs are not sorted, and since accessCheck goes by order, callers should add denials
// before the grants they are to limit.
static BOOL addAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
    if (!aclValid(acl) || revision < ACL_REVISION) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    if (!sidValid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    size_t used = aclUsed(acl);
    size_t size = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength(sid);
    // An ACL initialized with 28 bytes holds exactly one ACE for a 12-byte SID: 8 for the header
    // and 8 + 12 for the entry. AclSize itself never grows.
    if (used + size > acl->AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    BYTE* at = reinterpret_cast<BYTE*>(acl) + used;
    ACE_HEADER header{type, static_cast<BYTE>(flags), static_cast<WORD>(size)};
    std::memcpy(at, &header, sizeof(header));
    std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, Mask), &mask, sizeof(mask));
    std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, sidLength(sid));
    // The count goes up only after the entry is complete, so every failure above leaves the ACL
    // unchanged.
    acl->AceCount++;
    return TRUE;
}

BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return addAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid) {
    return addAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AceFlags, AccessMask, pSid);
}

BOOL AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return addAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
    if (!aclValid(pAcl) || pAce == nullptr || dwAceIndex >= pAcl->AceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The result points into the caller's ACL, not to a copy, so it lasts only as long as the ACL
    // and writes through it change the entry.
    BYTE* at = reinterpret_cast<BYTE*>(pAcl) + sizeof(ACL);
    for (DWORD i = 0; i < dwAceIndex; ++i) at += reinterpret_cast<ACE_HEADER*>(at)->AceSize;
    *pAce = at;
    return TRUE;
}

BOOL GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                       ACL_INFORMATION_CLASS dwAclInformationClass) {
    if (!aclValid(pAcl) || pAclInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwAclInformationClass == AclSizeInformation) {
        if (nAclInformationLength < sizeof(ACL_SIZE_INFORMATION)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        // aclValid has shown that the used bytes do not exceed AclSize, so the free size below
        // cannot wrap around.
        auto used = static_cast<DWORD>(aclUsed(pAcl));
        *static_cast<ACL_SIZE_INFORMATION*>(pAclInformation) = {pAcl->AceCount, used, pAcl->AclSize - used};
        return TRUE;
    }
    if (dwAclInformationClass == AclRevisionInformation && nAclInformationLength >= sizeof(DWORD)) {
        *static_cast<DWORD*>(pAclInformation) = pAcl->AclRevision;
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL IsValidAcl(PACL pAcl) { return aclValid(pAcl) ? TRUE : FALSE; }

// ---- SIDs ---------------------------------------------------------------------------

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                              DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7,
                              PSID* pSid) {
    // Eight is the number of sub-authority parameters, not the limit of a SID, which is 15. Values
    // past nSubAuthorityCount are ignored.
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                     nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    size_t length = 8 + 4u * nSubAuthorityCount;
    // The caller owns this block and releases it with FreeSid.
    auto* sid = static_cast<BYTE*>(std::calloc(1, length));
    if (sid == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    sid[0] = SID_REVISION;
    sid[1] = nSubAuthorityCount;
    std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
    std::memcpy(sid + 8, subs, 4u * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

PVOID FreeSid(PSID pSid) {
    std::free(pSid);
    return nullptr;
}

// Looks the type up as text and converts it with sidFromText. A type outside the switch leaves the
// text null and is reported as an invalid parameter.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID, PSID pSid, DWORD* cbSid) {
    const char16_t* text = nullptr;
    switch (WellKnownSidType) {
        case WinNullSid: text = u"S-1-0-0"; break;
        case WinWorldSid: text = kSidEveryone; break;
        case WinInteractiveSid: text = kSidInteractive; break;
        case WinAuthenticatedUserSid: text = kSidAuthenticatedUsers; break;
        case WinLocalSystemSid: text = kSidLocalSystem; break;
        case WinLocalServiceSid: text = kSidLocalService; break;
        case WinNetworkServiceSid: text = kSidNetworkService; break;
        case WinBuiltinAdministratorsSid: text = kSidAdministrators; break;
        case WinBuiltinUsersSid: text = kSidUsers; break;
    }
    if (text == nullptr || cbSid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SidBytes sid = sidFromText(text);
    // Also serves as the size query: with a null buffer the call fails but reports the needed
    // size, for example 12 bytes for local system and 16 for administrators.
    if (pSid == nullptr || *cbSid < sid.size()) {
        *cbSid = static_cast<DWORD>(sid.size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pSid, sid.data(), sid.size());
    *cbSid = static_cast<DWORD>(sid.size());
    return TRUE;
}

BOOL IsValidSid(PSID pSid) { return sidValid(pSid) ? TRUE : FALSE; }

BOOL EqualSid(PSID pSid1, PSID pSid2) {
    size_t length = sidLength(pSid1);
    // Invalid SIDs never compare equal, not even to themselves. Clearing the last error keeps a
    // stale code from being taken for the reason.
    if (length == 0 || length != sidLength(pSid2)) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    return std::memcmp(pSid1, pSid2, length) == 0 ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID pSid) { return static_cast<DWORD>(sidLength(pSid)); }

BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
    size_t length = sidLength(pSourceSid);
    // The source is checked before the destination, so an invalid SID is reported as such even
    // when the buffer is too small.
    if (length == 0) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    if (pDestinationSid == nullptr || nDestinationSidLength < length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pDestinationSid, pSourceSid, length);
    return TRUE;
}

BOOL GetKernelObjectSecurity(HANDLE Handle, SECURITY_INFORMATION RequestedInformation,
                             PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD nLength, LPDWORD lpnLengthNeeded) {
    if (lpnLengthNeeded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The reference keeps the object alive while its security is packed. It is released straight
    // after, before the size check, so the early return below cannot leak it.
    SyncObject* object = referenceAnySync(Handle);
    if (object == nullptr) return FALSE;
    std::vector<BYTE> bytes = selfRelative(object->security, RequestedInformation);
    ObDereferenceObject(object);
    *lpnLengthNeeded = static_cast<DWORD>(bytes.size());
    // The needed size is already stored at this point, so a call with a null buffer works as the
    // size query.
    if (pSecurityDescriptor == nullptr || nLength < bytes.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pSecurityDescriptor, bytes.data(), bytes.size());
    return TRUE;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // A request for 0 bytes is raised to 1, because malloc and calloc may return null for size 0
    // and that would look like a failure.
    void* p = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, uBytes == 0 ? 1 : uBytes) : std::malloc(uBytes == 0 ? 1 : uBytes);
    if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

namespace platform {

// Copies an object's security into plain form, with SIDs as text. The result owns its data and
// stays valid after the object is released.
bool objectSecurity(HANDLE handle, ObjectSecurity* security) {
    if (security == nullptr) return false;
    // The last error is put back after the lookup, so a handle that does not resolve leaves the
    // caller's error code as it was.
    DWORD saved = GetLastError();
    SyncObject* object = referenceAnySync(handle);
    SetLastError(saved);
    if (object == nullptr) return false;
    // Only a reference into the object, so it must not be used after the dereference below.
    const SecurityCopy& copy = object->security;
    *security = ObjectSecurity{};
    security->daclPresent = copy.daclPresent;
    security->nullDacl = copy.nullDacl;
    for (const auto& ace : copy.aces) security->dacl.push_back(AceRecord{ace.type, ace.flags, ace.mask, sidText(ace.sid.data())});
    security->owner = sidText(copy.owner.data());
    security->inheritHandle = copy.inheritHandle;
    ObDereferenceObject(object);
    return true;
}

std::u16string sidToString(PSID sid) { return sidText(sid); }

}  // namespace platform

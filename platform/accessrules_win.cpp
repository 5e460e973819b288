/*
 * Compares, rebuilds, replaces and reads the access lists of files and folders through the Windows
 * security functions, handing their error codes back as int. Rules given as text pass through
 * listFromText, and the list it yields points into a descriptor owned by LocalMemory, so that
 * object must outlive each use of the list. For a comparison both lists are reduced to
 * AllowedEntry records with their rights in file form. Restricting a file to the current user
 * builds a one-entry rule and passes it to applyFolderAccess.
 */
#include "platform/accessrules.h"

#include "platform/win32support_p.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace {

// Generic rights in their file form.
GENERIC_MAPPING fileMapping()
{
    GENERIC_MAPPING mapping;
    mapping.GenericRead = FILE_GENERIC_READ;       // 0x120089
    mapping.GenericWrite = FILE_GENERIC_WRITE;     // 0x120116
    mapping.GenericExecute = FILE_GENERIC_EXECUTE; // 0x1200A0
    mapping.GenericAll = FILE_ALL_ACCESS;          // 0x1F01FF
    return mapping;
}

// Memory the system allocated with LocalAlloc.
class LocalMemory
{
public:
    LocalMemory() = default;
    ~LocalMemory()
    {
        if (m_pointer)
            LocalFree(m_pointer);
    }
    // Not copyable, since two objects would free the same block.
    LocalMemory(const LocalMemory &) = delete;
    LocalMemory &operator=(const LocalMemory &) = delete;
    // Lets a system call store its result here. Use it once per object: a second result would
    // overwrite the first pointer without freeing it.
    PSECURITY_DESCRIPTOR *receive() { return &m_pointer; }
    PSECURITY_DESCRIPTOR get() const { return m_pointer; }

private:
    PSECURITY_DESCRIPTOR m_pointer = nullptr;
};

int lastError()
{
    const DWORD code = GetLastError();
    // Callers use this after a failed call, so a code of 0 is replaced by a general failure;
    // otherwise the failure would be returned as success.
    return code == ERROR_SUCCESS ? int(ERROR_GEN_FAILURE) : int(code);
}

// The access list of an SDDL text (kept in *descriptor) and whether it is
// protected. ERROR_INVALID_ACL when the text has none.
int listFromText(const QString &sddl, LocalMemory *descriptor, PACL *list, bool *protectedList)
{
    const std::wstring text = sddl.toStdWString();
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, descriptor->receive(),
                                                              nullptr))
        return lastError();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(descriptor->get(), &present, list, &defaulted)
        || !GetSecurityDescriptorControl(descriptor->get(), &control, &revision))
        return lastError();
    *protectedList = (control & SE_DACL_PROTECTED) != 0;
    // A text that names only an owner, for example, has no access list. Windows then leaves *list
    // unset, so callers must return on this error before using it.
    return present ? int(ERROR_SUCCESS) : int(ERROR_INVALID_ACL);
}

struct AllowedEntry
{
    // sid points into the list the entry was read from, so an entry is valid only while that
    // list's descriptor lives.
    BYTE flags = 0;
    WORD size = 0;
    ACCESS_MASK mask = 0;
    PSID sid = nullptr;
};

// The entries of a list when every one is an access-allowed entry.
bool allowedEntries(PACL list, std::vector<AllowedEntry> *entries)
{
    entries->clear();
    if (!list || !IsValidAcl(list))
        return false;
    GENERIC_MAPPING mapping = fileMapping();
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void *raw = nullptr;
        if (!GetAce(list, i, &raw))
            return false;
        const auto *header = static_cast<const ACE_HEADER *>(raw);
        // One entry of another type, such as a deny entry, rejects the whole list. *entries may
        // then be partly filled and must not be used.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return false;
        auto *ace = static_cast<ACCESS_ALLOWED_ACE *>(raw);
        AllowedEntry entry;
        entry.flags = header->AceFlags;
        entry.size = header->AceSize;
        entry.mask = ace->Mask;
        // After mapping, an entry granting GENERIC_ALL and one granting FILE_ALL_ACCESS both hold
        // 0x1F01FF and compare equal.
        MapGenericMask(&entry.mask, &mapping);
        // The account's SID is stored inside the entry itself, beginning at SidStart, so the
        // address of that field is the SID.
        entry.sid = reinterpret_cast<PSID>(&ace->SidStart);
        entries->push_back(entry);
    }
    return true;
}

} // namespace

int folderHasExactAccess(const QString &path, const QString &sddl, bool *matches)
{
    *matches = false;
    PACL actual = nullptr;
    LocalMemory actualDescriptor;
    DWORD code = GetNamedSecurityInfoW(win32Path(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &actual, nullptr, actualDescriptor.receive());
    if (code != ERROR_SUCCESS)
        return int(code);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(actualDescriptor.get(), &control, &revision))
        return lastError();
    // A folder that inherits, or that has no list, is a plain mismatch and not an error. This is
    // decided before the text is parsed, so a malformed sddl goes unreported for such a folder.
    if (!(control & SE_DACL_PROTECTED) || !actual)
        return ERROR_SUCCESS;

    LocalMemory expectedDescriptor;
    PACL expected = nullptr;
    bool expectedProtected = false;
    const int converted = listFromText(sddl, &expectedDescriptor, &expected, &expectedProtected);
    if (converted != ERROR_SUCCESS)
        return converted;

    std::vector<AllowedEntry> have;
    std::vector<AllowedEntry> want;
    if (!allowedEntries(actual, &have) || !allowedEntries(expected, &want) || have.size() != want.size())
        return ERROR_SUCCESS;
    // Each wanted entry can be matched once, and order does not matter. If the folder has A, A and
    // the rule has A, B, the first A takes the rule's A and the second finds nothing left, so the
    // lists differ. Without the marks both would match the same entry.
    std::vector<bool> taken(want.size(), false);
    for (const AllowedEntry &entry : have) {
        bool found = false;
        for (size_t i = 0; i < want.size() && !found; ++i) {
            if (taken[i] || want[i].flags != entry.flags || want[i].size != entry.size || want[i].mask != entry.mask
                || !EqualSid(want[i].sid, entry.sid))
                continue;
            taken[i] = true;
            found = true;
        }
        if (!found)
            return ERROR_SUCCESS;
    }
    *matches = true;
    return ERROR_SUCCESS;
}

int restoreInheritedFolderAccess(const QString &path)
{
    // cleanPath drops a trailing slash first: "C:/a/b/" becomes "C:/a/b", whose path() is "C:/a".
    // With the slash left on, path() would give the folder itself instead of its parent.
    const QString parent = QFileInfo(QDir::cleanPath(path)).path();
    const std::wstring parentPath = win32Path(parent);
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION
        | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    // This call is expected to fail and only reports the size needed; a size still 0 means the
    // parent's descriptor could not be read at all.
    GetFileSecurityW(parentPath.c_str(), wanted, nullptr, 0, &size);
    if (size == 0)
        return lastError();
    std::vector<BYTE> parentDescriptor(size);
    if (!GetFileSecurityW(parentPath.c_str(), wanted, parentDescriptor.data(), size, &size))
        return lastError();

    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token))
        return lastError();
    GENERIC_MAPPING mapping = fileMapping();
    PSECURITY_DESCRIPTOR inherited = nullptr;
    // No creator descriptor is passed, so no explicit entries are added to what the parent passes
    // on. TRUE says the new object is a container, which selects the entries inherited by folders.
    const BOOL made = CreatePrivateObjectSecurityEx(parentDescriptor.data(), nullptr, &inherited, nullptr, TRUE,
                                                    SEF_DACL_AUTO_INHERIT, token, &mapping);
    // Read before CloseHandle, which could change the thread's last error.
    const int madeError = made ? int(ERROR_SUCCESS) : lastError();
    CloseHandle(token);
    if (!made)
        return madeError;

    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    int result = ERROR_SUCCESS;
    if (!GetSecurityDescriptorDacl(inherited, &present, &list, &defaulted) || !present || !list || !IsValidAcl(list)) {
        result = ERROR_INVALID_ACL;
    } else {
        std::wstring target = win32Path(path);
        // The unprotected flag is what lets the folder inherit again; setting the list alone would
        // not ask for that.
        result = int(SetNamedSecurityInfoW(&target[0], SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, list, nullptr));
    }
    // list points into this descriptor, so it is released only after the list has been applied.
    DestroyPrivateObjectSecurity(&inherited);
    return result;
}

int applyFolderAccess(const QString &path, const QString &sddl)
{
    LocalMemory descriptor;
    PACL list = nullptr;
    bool protectedList = false;
    const int converted = listFromText(sddl, &descriptor, &list, &protectedList);
    if (converted != ERROR_SUCCESS)
        return converted;
    // The text's "P" has to be passed on as a flag: "D:P(...)" cuts the folder off from its
    // parent's entries, while "D:(...)" lets them be added to the given ones.
    const SECURITY_INFORMATION information = DACL_SECURITY_INFORMATION
        | (protectedList ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    // A local, writable copy, because SetNamedSecurityInfoW takes a non-const name.
    std::wstring target = win32Path(path);
    return int(SetNamedSecurityInfoW(&target[0], SE_FILE_OBJECT, information, nullptr, nullptr, list, nullptr));
}

QString folderAccessText(const QString &path)
{
    PACL list = nullptr;
    LocalMemory descriptor;
    if (GetNamedSecurityInfoW(win32Path(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &list, nullptr, descriptor.receive())
        != ERROR_SUCCESS)
        return QString();
    wchar_t *text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(), SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, nullptr))
        return QString();
    // Copied before the system's buffer is freed.
    const QString result = QString::fromWCharArray(text);
    LocalFree(text);
    return result;
}

int restrictFileToCurrentUser(const QString &path)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return lastError();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // Never empty, so data() is usable even if the size query failed; the second call then fails
    // and supplies the error code.
    std::vector<char> buffer(size ? size : 1);
    const bool known = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    const int tokenError = known ? ERROR_SUCCESS : lastError();
    CloseHandle(token);
    if (!known)
        return tokenError;
    wchar_t *sid = nullptr;
    // The SID lies inside buffer, which must therefore stay alive until the conversion is done.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &sid))
        return lastError();
    const QString account = QString::fromWCharArray(sid);
    LocalFree(sid);
    // "P" keeps out the parent's entries and "A;;FA" allows full file access, so for the account
    // S-1-5-18 the text is "D:P(A;;FA;;;S-1-5-18)". applyFolderAccess accepts a file here because
    // SE_FILE_OBJECT covers files and folders alike.
    return applyFolderAccess(path, QStringLiteral("D:P(A;;FA;;;%1)").arg(account));
}

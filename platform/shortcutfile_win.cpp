/*
 * Writes and reads shell links through COM. Each operation creates a fresh link object, sets or
 * queries its properties through IShellLinkW, and uses the same object's IPersistFile interface to
 * save or load the file. COM must already be initialised on the thread, which
 * ShortcutComponentScope does, and the scope has to outlive these calls. The first failing step
 * ends an operation and its HRESULT is returned.
 */
#include "platform/shortcutfile.h"

#include "platform/win32support_p.h"
#include "platform/windowserror.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <vector>

// Shell links through the shell's own link object.

namespace {

// Releases a COM interface when it goes out of scope.
template<typename Interface>
class ComPointer
{
public:
    ComPointer() = default;
    ~ComPointer()
    {
        if (m_pointer)
            m_pointer->Release();
    }
    // A copy would release the same reference twice.
    ComPointer(const ComPointer &) = delete;
    ComPointer &operator=(const ComPointer &) = delete;
    // Does not check for null, so use it only after the call that filled the pointer has
    // succeeded.
    Interface *operator->() const { return m_pointer; }
    Interface **receive() { return &m_pointer; }
    // For calls that return an interface through void **. The pointer should still be null here,
    // since an interface already held would be overwritten without a release.
    void **receiveVoid() { return reinterpret_cast<void **>(&m_pointer); }

private:
    Interface *m_pointer = nullptr;
};

// HRESULT is signed; the cast keeps the bits, so a failure stays nonzero with its top bit set.
quint32 code(HRESULT result)
{
    return static_cast<quint32>(result);
}

HRESULT createLink(ComPointer<IShellLinkW> *link)
{
    return CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link->receiveVoid());
}

// Reads up to the first null, so the tail of a longer string left from an earlier call does not
// show.
QString fromBuffer(const std::vector<wchar_t> &buffer)
{
    return QString::fromWCharArray(buffer.data());
}

} // namespace

QString shortcutFileSuffix()
{
    return QStringLiteral(".lnk");
}

bool shortcutFileExists(const QString &path)
{
    return !path.isEmpty() && GetFileAttributesW(win32Path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

ShortcutComponentScope::ShortcutComponentScope()
{
    // RPC_E_CHANGED_MODE leaves both members at their defaults: no failure, and nothing to
    // release.
    const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(result))
        m_release = true; // S_OK, or S_FALSE when it already was: each call is matched
    else if (result != RPC_E_CHANGED_MODE)
        m_failure = code(result);
}

// Has to run on the thread that ran the constructor, because COM counts initialisations per
// thread.
ShortcutComponentScope::~ShortcutComponentScope()
{
    if (m_release)
        CoUninitialize();
}

quint32 writeShortcutFile(const QString &path, const ShortcutFileFields &fields, bool *objectNotCreated)
{
    if (objectNotCreated)
        *objectNotCreated = false;
    if (path.isEmpty() || QFileInfo(path).fileName().isEmpty())
        return hresultFromWindowsError(ERROR_INVALID_PARAMETER);
    ComPointer<IShellLinkW> link;
    HRESULT result = createLink(&link);
    if (FAILED(result)) {
        if (objectNotCreated)
            *objectNotCreated = true;
        return code(result);
    }
    // Named locals keep the strings alive while their c_str() pointers are in use below.
    const std::wstring target = QDir::toNativeSeparators(fields.target).toStdWString();
    const std::wstring folder = QDir::toNativeSeparators(fields.workingDirectory).toStdWString();
    const std::wstring icon = QDir::toNativeSeparators(fields.icon).toStdWString();
    const std::wstring description = fields.comment.toStdWString();
    result = link->SetPath(target.c_str());
    if (SUCCEEDED(result))
        result = link->SetWorkingDirectory(folder.c_str());
    if (SUCCEEDED(result))
        result = link->SetIconLocation(icon.c_str(), 0);
    if (SUCCEEDED(result))
        result = link->SetDescription(description.c_str());
    if (FAILED(result))
        return code(result);
    // Declared after link and so released before it; QueryInterface gave it a reference of its
    // own.
    ComPointer<IPersistFile> file;
    result = link->QueryInterface(IID_IPersistFile, file.receiveVoid());
    if (FAILED(result))
        return code(result);
    result = file->Save(win32Path(path).c_str(), TRUE);
    // Success codes other than S_OK are also reported as 0.
    return FAILED(result) ? code(result) : 0;
}

quint32 readShortcutFile(const QString &path, ShortcutFileFields *fields)
{
    ComPointer<IShellLinkW> link;
    HRESULT result = createLink(&link);
    if (FAILED(result))
        return code(result);
    ComPointer<IPersistFile> file;
    result = link->QueryInterface(IID_IPersistFile, file.receiveVoid());
    if (SUCCEEDED(result))
        result = file->Load(win32Path(path).c_str(), STGM_READ);
    // fields is reset only once the link has loaded. A failure further down leaves it partly
    // filled.
    if (FAILED(result))
        return code(result);
    *fields = ShortcutFileFields();
    // The name comes from the file name without its last suffix: "App 1.2.lnk" gives "App 1.2".
    fields->name = QFileInfo(path).completeBaseName();
    // One buffer serves all four queries, so each result is copied out before the next call.
    std::vector<wchar_t> buffer(32768, L'\0');
    const int size = int(buffer.size());
    int iconIndex = 0;
    // SLGP_RAWPATH: the path as stored, without expanding it.
    if (FAILED(result = link->GetPath(buffer.data(), size, nullptr, SLGP_RAWPATH)))
        return code(result);
    fields->target = fromBuffer(buffer);
    if (FAILED(result = link->GetWorkingDirectory(buffer.data(), size)))
        return code(result);
    fields->workingDirectory = fromBuffer(buffer);
    if (FAILED(result = link->GetIconLocation(buffer.data(), size, &iconIndex)))
        return code(result);
    fields->icon = fromBuffer(buffer);
    // A nonzero index is appended to the path, as in "app.dll,3". Index 0, which writeShortcutFile
    // sets, leaves the path bare.
    if (iconIndex != 0)
        fields->icon += QStringLiteral(",%1").arg(iconIndex);
    if (FAILED(result = link->GetDescription(buffer.data(), size)))
        return code(result);
    fields->comment = fromBuffer(buffer);
    return 0;
}

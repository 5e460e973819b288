/*
 * Carries typed reads and writes over to the store's raw ones. A setter encodes its value to
 * bytes, passes through setValue and ends in setValues, so a single write takes the same path as a
 * batch. A getter goes through queryTyped, which reads with queryValue and checks the stored type,
 * and decodes the bytes only after that succeeded. Locking and deny-write marks are left to the
 * raw calls.
 */
#include "platform/registrystore.h"

#include <algorithm>

namespace {

// A value read for a typed getter: the result, or UnsupportedType when its
// type is not one of the accepted ones.
int queryTyped(const RegistryStore &store, RegistryRoot root, const QString &subKey, const QString &name,
               std::initializer_list<quint32> accepted, QByteArray *data, RegistryView view)
{
    // queryValue hands out type and data together, so on UnsupportedType data already holds the
    // foreign bytes; callers must test the result before decoding.
    quint32 type = 0;
    const int result = store.queryValue(root, subKey, name, &type, data, view);
    if (result != RegistryError::Success)
        return result;
    return std::find(accepted.begin(), accepted.end(), type) != accepted.end() ? int(RegistryError::Success)
                                                                               : int(RegistryError::UnsupportedType);
}

} // namespace

// The directory is settled here, so a later change of the environment variable does not move an
// existing store.
RegistryStore::RegistryStore()
    : m_directory(defaultDirectory())
{
}

// An empty directory means the default one, just as in the constructor without arguments.
RegistryStore::RegistryStore(const QString &directory, const RegistryStoreLimits &limits)
    : m_directory(directory.isEmpty() ? defaultDirectory() : directory)
    , m_limits(limits)
{
}

int RegistryStore::setValue(RegistryRoot root, const QString &subKey, const QString &name, quint32 type,
                            const QByteArray &data, RegistryView view)
{
    RegistryValue value;
    value.name = name;
    value.type = type;
    value.data = data;
    return setValues(root, subKey, {value}, view);
}

int RegistryStore::setString(RegistryRoot root, const QString &subKey, const QString &name, const QString &value,
                             RegistryView view)
{
    return setValue(root, subKey, name, RegistryType::Sz, registryStringData(value), view);
}

int RegistryStore::setDword(RegistryRoot root, const QString &subKey, const QString &name, quint32 value,
                            RegistryView view)
{
    return setValue(root, subKey, name, RegistryType::Dword, registryDwordData(value), view);
}

int RegistryStore::setQword(RegistryRoot root, const QString &subKey, const QString &name, quint64 value,
                            RegistryView view)
{
    return setValue(root, subKey, name, RegistryType::Qword, registryQwordData(value), view);
}

int RegistryStore::getString(RegistryRoot root, const QString &subKey, const QString &name, QString *value,
                             RegistryView view) const
{
    QByteArray data;
    const int result = queryTyped(*this, root, subKey, name, {RegistryType::Sz, RegistryType::ExpandSz}, &data, view);
    // With a null value the call still checks that the entry exists and has a string type. On
    // failure *value keeps what it held.
    if (result == RegistryError::Success && value)
        *value = registryDataToString(data);
    return result;
}

int RegistryStore::getDword(RegistryRoot root, const QString &subKey, const QString &name, quint32 *value,
                            RegistryView view) const
{
    QByteArray data;
    const int result = queryTyped(*this, root, subKey, name, {RegistryType::Dword}, &data, view);
    if (result != RegistryError::Success)
        return result;
    // The type alone does not fix the length: a Dword entry with three bytes of data passes
    // queryTyped and fails here with InvalidData.
    return registryDataToDword(data, value) ? RegistryError::Success : RegistryError::InvalidData;
}

int RegistryStore::getQword(RegistryRoot root, const QString &subKey, const QString &name, quint64 *value,
                            RegistryView view) const
{
    QByteArray data;
    const int result = queryTyped(*this, root, subKey, name, {RegistryType::Qword}, &data, view);
    if (result != RegistryError::Success)
        return result;
    return registryDataToQword(data, value) ? RegistryError::Success : RegistryError::InvalidData;
}

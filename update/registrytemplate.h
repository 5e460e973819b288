#pragma once

#include "platform/registryvalue.h"

#include <QList>
#include <QString>

#include <functional>

// Registry text in the small subset of the registry-export format that the
// product registration uses: a header, bracketed key lines under the three
// roots, and string values (default or named). It is parsed into keys and
// values and applied as one unit: every value is backed up before it is
// written and read back afterwards, and any failure puts the previous state
// back, deleting the keys the attempt created.

struct RegistryTemplateKey
{
    RegistryRoot root = RegistryRoot::LocalMachine;
    QString subKey; // empty: the bare root, listed but never created
};

struct RegistryTemplateValue
{
    RegistryRoot root = RegistryRoot::LocalMachine;
    QString subKey;
    QString name; // empty: the key's default value
    QString data;
};

struct RegistryTemplate
{
    QList<RegistryTemplateKey> keys;     // no duplicates (sub-keys compared without regard to case)
    QList<RegistryTemplateValue> values; // in text order
};

// Parses the text; every failure names its cause (and, for a value line, the
// line number counted without empty lines).
[[nodiscard]] bool parseRegistryText(const QString &text, RegistryTemplate *result, QString *errorText);

// The text of the values in the form parseRegistryText reads: the header line,
// then per value "\n[key]\nname=\"data\"\n".
QString registryTemplateText(const QList<RegistryTemplateValue> &values);

// Creates the keys, writes the values as REG_SZ and verifies them; on any
// failure restores every value written to its old type and bytes (or deletes
// it), deletes the created keys deepest first, and reports the failure with
// "；已恢复原注册表状态。" or "；注册表回退失败：" and what could not be undone.
[[nodiscard]] bool applyRegistryTemplate(const RegistryTemplate &registryTemplate, QString *errorText);

// parseRegistryText, then applyRegistryTemplate.
[[nodiscard]] bool applyRegistryText(const QString &text, QString *errorText);

// applyRegistryText with one more step inside the unit: when lastStep fails
// after the values are written and verified, they are rolled back as well and
// the error is lastStep's own message (followed by "；注册表回退失败：" and
// the details only when the rollback could not undo everything).
[[nodiscard]] bool applyRegistryTextThen(const QString &text, const std::function<bool(QString *)> &lastStep,
                                         QString *errorText);

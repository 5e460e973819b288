#include "update/updatearguments.h"

// Temporary: the real parser replaces this body. Until then no command line is
// accepted, so update mode always ends with the rejection exit code.
bool parseUpdateArguments(const QStringList &, const QString &, const QString &, const QString &,
                          ManifestUpdateParameters *parameters, QString *errorText)
{
    if (errorText)
        *errorText = parameters ? QStringLiteral("升级接口参数格式为：<appName> <installBasePath> [languageCode] [--Simplicity]。")
                                : QStringLiteral("升级参数输出对象为空。");
    return false;
}

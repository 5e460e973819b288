/*
 * Takes the directory from the environment variable, else from the running program's location, and
 * normalises it with cleanPath.
 */
#include "platform/systemdirectory.h"

#include "platform/windowserror.h"

#include <QCoreApplication>
#include <QDir>

QString systemProgramsDirectory(int *errorCode)
{
    QString directory = qEnvironmentVariable("TANDREL_SYSTEM_DIR");
    // A variable that is set but empty counts as unset.
    if (directory.isEmpty())
        directory = QCoreApplication::applicationDirPath();
    if (errorCode)
        *errorCode = directory.isEmpty() ? int(WindowsError::FileNotFound) : int(WindowsError::Success);
    return directory.isEmpty() ? QString() : QDir::cleanPath(directory);
}

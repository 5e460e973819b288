#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

// The bytes of a product program that, started without arguments, writes the
// folder it runs in to marker. On Windows that is loom-test-product beside the
// test programs, which reads the marker's path from the environment: set here,
// the product inherits it.
inline QByteArray recordingProductProgram(const QString &marker)
{
#ifdef Q_OS_WIN
    qputenv("LOOM_PRODUCT_MARKER", QDir::toNativeSeparators(marker).toLocal8Bit());
    QFile program(QCoreApplication::applicationDirPath() + QStringLiteral("/loom-test-product.exe"));
    return program.open(QIODevice::ReadOnly) ? program.readAll() : QByteArray();
#else
    return QByteArray("#!/bin/sh\npwd > '") + QFile::encodeName(marker) + QByteArray("'\n");
#endif
}

#pragma once

#include <QStringList>

#include <functional>

// What the sample product does differently on each system.

// Calls onRequest when the product is asked to end the way the downloader asks
// before it replaces the product's files, and lets the product end normally.
// On Linux that request is SIGTERM; on Windows it is the close message posted
// to the product's top-level windows. Called once, before anything else runs.
void watchCloseRequests(std::function<void()> onRequest);

// Files beside the downloader in installDirectory that a copy of it needs in
// order to start elsewhere, relative to that folder. A Windows program loads
// its DLLs and Qt plugins from its own folder; on Linux it needs none.
QStringList downloaderRuntimeFiles(const QString &installDirectory);

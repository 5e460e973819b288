#pragma once

#include "wizard/devicecatalog.h"

#include <QList>

class QHBoxLayout;
class QWidget;

// The row of device chips on the confirmation and download pages, rebuilt
// from scratch: one chip per device, or a centred note when there are none.
void rebuildDeviceChips(QWidget *owner, QHBoxLayout *row, const QList<DeviceCatalogEntry> &devices);

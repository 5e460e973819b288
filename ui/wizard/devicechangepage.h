/*
 * Declares a wizard page that wraps a device selection body and reports the user's wish to move on
 * or back through signals, leaving the navigation to its listeners.
 */
#pragma once

#include "wizard/devicecatalog.h"
#include "ui/wizard/wizardpageframe.h"

#include <QList>
#include <QWidget>

class DeviceSelectionPage;
class QPushButton;

// The wizard's device page: the common frame around the device selection
// body, with Back and Next.
class DeviceChangePage : public QWidget
{
    Q_OBJECT
public:
    explicit DeviceChangePage(QWidget *parent = nullptr);

    // Owned by the page through Qt's parent chain; callers must not delete it.
    DeviceSelectionPage *selection() const { return m_selection; }
    QList<DeviceCatalogEntry> resolveResourceDevices() const;
    QPushButton *nextButton() const { return m_nextButton; }
    QPushButton *backButton() const { return m_backButton; }

signals:
    void backRequested();
    // Emitted only while the body has a selection.
    void nextRequested();
    void selectionChanged(const QStringList &deviceIds);

private:
    WizardPageFrame m_frame;
    DeviceSelectionPage *m_selection = nullptr;
    QPushButton *m_backButton = nullptr;
    QPushButton *m_nextButton = nullptr;
};

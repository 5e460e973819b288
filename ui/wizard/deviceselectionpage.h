#pragma once

#include "wizard/devicecatalog.h"
#include "wizard/deviceselection.h"
#include "wizard/usbsysfsroot.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

class DeviceCard;
class QGridLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QWidget;
class UsbDeviceMonitor;

// The body of the wizard's device page: the search box, the grid of device
// cards and the status line under it. The page frame around it adds the
// title, the subtitle and the Back/Next row.
//
// Connected devices are selected automatically and locked; up to three more
// can be picked by hand. The USB monitor listens while the page is shown.
class DeviceSelectionPage : public QWidget
{
    Q_OBJECT
public:
    struct Options
    {
        QString catalogPath;  // empty: the build's product catalog
        QString usbSysfsRoot; // empty: wizardUsbSysfsRoot()
    };

    explicit DeviceSelectionPage(QWidget *parent = nullptr);
    explicit DeviceSelectionPage(const Options &options, QWidget *parent = nullptr);
    ~DeviceSelectionPage() override;

    static constexpr int maxSelectableDevices = DeviceSelection::maxHandPicked;

    const QList<DeviceCatalogEntry> &catalog() const { return m_selection.catalog(); }
    // Copies of the selected entries, in selection order.
    const QList<DeviceCatalogEntry> &selectedDevices() const { return m_selection.selection(); }
    QStringList selectedDeviceIds() const;
    bool hasSelection() const { return !m_selection.selection().isEmpty(); }
    QSet<QString> connectedDeviceIds() const { return m_selection.connectedIds(); }
    QString statusText() const;

    // The selected devices that get resource packs, with their profiles
    // resolved against the hardware connected now. Called on Next.
    QList<DeviceCatalogEntry> resolveResourceDevices() const;

    // Is this pair connected (as far as the monitor has seen)?
    bool isHardwarePresent(uint vid, uint pid) const;

    // Showing the page starts listening and hiding it stops; these are the
    // same steps for a frame that manages visibility itself.
    void startMonitoring();
    void stopMonitoring();
    bool isMonitoring() const { return m_monitoring; }

    UsbDeviceMonitor *monitor() const { return m_monitor; }
    QLineEdit *searchEdit() const { return m_searchEdit; }
    QLabel *statusLabel() const { return m_statusLabel; }
    QList<DeviceCard *> cards() const { return m_cards; }

public slots:
    void rebuildDeviceGrid(const QString &filter);
    void refreshConnectedDevices();

signals:
    void selectionChanged(const QStringList &deviceIds);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void buildWidgets();
    void addCatalogDevice(const DeviceCatalogEntry &entry);
    void handleCardClicked(DeviceCard *card);
    void updateSelectionStatus();
    void emitSelectionChanged();

    QList<DeviceCard *> m_cards;
    DeviceSelection m_selection; // the choice itself; the cards show it

    UsbDeviceMonitor *m_monitor = nullptr;
    bool m_monitoring = false;
    QLineEdit *m_searchEdit = nullptr;
    QScrollArea *m_scrollArea = nullptr;
    QWidget *m_gridContainer = nullptr;
    QGridLayout *m_grid = nullptr;
    QWidget *m_rowFiller = nullptr;
    QLabel *m_emptyLabel = nullptr;
    QLabel *m_statusLabel = nullptr;
};

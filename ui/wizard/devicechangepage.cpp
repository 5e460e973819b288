/*
 * Puts a device selection body into the common wizard frame and connects it with the Back and Next
 * buttons. The page keeps no selection of its own: it asks the body whether something is selected,
 * forwards the body's change signal, and passes the request for the resolved devices on to it.
 */
#include "ui/wizard/devicechangepage.h"

#include "ui/wizard/deviceselectionpage.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

DeviceChangePage::DeviceChangePage(QWidget *parent)
    : QWidget(parent)
{
    m_frame = buildWizardPageFrame(this, QStringLiteral("device"), 1, QStringLiteral("Widget_SelectDeviceTitle"),
                                   QStringLiteral("选择设备型号"), QStringLiteral("Widget_SelectDeviceSubtitle"),
                                   QStringLiteral("请选择您的设备型号，以便下载对应的驱动、软件和资源包。"));
    m_selection = new DeviceSelectionPage(m_frame.mainPanel);
    m_frame.body->addWidget(m_selection);
    // The selection body carries its own status line.
    m_frame.status->hide();
    m_backButton = createBottomButton(m_frame.mainPanel, QStringLiteral("Widget_Back"), QStringLiteral("返回"), false,
                                      110, QStringLiteral("deviceBackButton"));
    m_nextButton = createBottomButton(m_frame.mainPanel, QStringLiteral("Widget_Next"), QStringLiteral("下一步"), true,
                                      158, QStringLiteral("deviceNextButton"));
    m_frame.buttons->addWidget(m_backButton);
    m_frame.buttons->addStretch();
    m_frame.buttons->addWidget(m_nextButton);
    connect(m_backButton, &QPushButton::clicked, this, &DeviceChangePage::backRequested);
    connect(m_nextButton, &QPushButton::clicked, this, [this] {
        // Checked again at the click, so nextRequested() is not emitted without a selection even
        // if the button's enabled state were changed elsewhere.
        if (m_selection->hasSelection())
            emit nextRequested();
    });
    // Connected before followSelection, and slots run in connection order: a directly connected
    // listener to the page's signal runs before Next has been enabled or disabled.
    connect(m_selection, &DeviceSelectionPage::selectionChanged, this, &DeviceChangePage::selectionChanged);
    // Next looks as it acts: disabled while nothing is selected.
    const auto followSelection = [this] { m_nextButton->setEnabled(m_selection->hasSelection()); };
    connect(m_selection, &DeviceSelectionPage::selectionChanged, this, followSelection);
    // No change signal has been received yet, so the initial state is set by hand.
    followSelection();
}

QList<DeviceCatalogEntry> DeviceChangePage::resolveResourceDevices() const
{
    return m_selection->resolveResourceDevices();
}

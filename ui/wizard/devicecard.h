#pragma once

#include "wizard/devicecatalog.h"

#include <QFrame>

class QEvent;
class QMouseEvent;
class QWidget;

// The selectable tile of one device model. A locked card belongs to a
// connected device: it is always selected and cannot be clicked off.
class DeviceCard : public QFrame
{
    Q_OBJECT
public:
    explicit DeviceCard(const DeviceCatalogEntry &entry, QWidget *parent = nullptr);

    const DeviceCatalogEntry &entry() const { return m_entry; }
    QString deviceId() const { return m_entry.id; }

    bool isSelected() const { return m_selected; }
    bool isHovered() const { return m_hovered; }
    bool isLocked() const { return m_locked; }

    // Each shows or hides its badge and restyles the card.
    void setSelected(bool selected);
    void setLocked(bool locked);

    void restyleCard();

    QWidget *selectionBadge() const { return m_selectionBadge; }
    QWidget *connectionBadge() const { return m_connectionBadge; }

signals:
    void clicked(DeviceCard *card);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    DeviceCatalogEntry m_entry;
    bool m_selected = false;
    bool m_hovered = false;
    bool m_locked = false;
    QWidget *m_selectionBadge = nullptr;
    QWidget *m_connectionBadge = nullptr;
};

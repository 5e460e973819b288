#pragma once

#include <QPixmap>
#include <QWidget>

// The round icon of an install-content row: kind 1 is the core software
// (the product's own icon), kind 3 and any other kind the resource packs.
class InstallContentIcon : public QWidget
{
    Q_OBJECT
public:
    explicit InstallContentIcon(int kind, QWidget *parent = nullptr);

    int kind() const { return m_kind; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_kind;
    QPixmap m_brandingIcon;
};

/*
 * Fills a layout row with one chip per device, or with a single notice when the list is empty.
 * Each call first empties the row and then builds it anew, so the function can be called again
 * whenever the devices change. The widgets are children of owner, while the row only arranges
 * them.
 */
#include "ui/wizard/devicechips.h"

#include "app/languageutilities.h"
#include "ui/languagewidgets.h"
#include "ui/wizard/deviceimagewidget.h"
#include "ui/wizard/marqueelabel.h"
#include "ui/wizard/wizardpageframe.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QVBoxLayout>

void rebuildDeviceChips(QWidget *owner, QHBoxLayout *row, const QList<DeviceCatalogEntry> &devices)
{
    // takeAt() hands the item over to the caller, and deleting an item does not delete its widget,
    // so the two are disposed of separately. The trailing stretch has no widget, only an item.
    while (QLayoutItem *item = row->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // deleteLater() waits for the event loop; hiding keeps the old chip from showing
            // beside the new ones until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (devices.isEmpty()) {
        QLabel *empty = createTranslatedLabel(owner, QStringLiteral("Widget_NoConnectedDevice"),
                                              QStringLiteral("未检测到已选择的设备"), 14, 63,
                                              QStringLiteral("color: #7a808c; background: transparent;"));
        empty->setObjectName(QStringLiteral("noDeviceLabel"));
        empty->setAlignment(Qt::AlignCenter);
        row->addWidget(empty, 1);
        return;
    }
    for (const DeviceCatalogEntry &device : devices) {
        auto *chip = new QWidget(owner);
        chip->setObjectName(QStringLiteral("deviceChip"));
        chip->setProperty("deviceId", device.id);
        // At this minimum the image takes 112 and the spacing 8, leaving 70 for the texts.
        chip->setMinimumWidth(190);
        auto *layout = new QHBoxLayout(chip);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto *image = new DeviceImageWidget(device.imagePath, chip);
        image->setFixedSize(112, 84);
        layout->addWidget(image);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(0);
        // This stretch and the one below the labels centre them: 28 + 20 leaves 36 of the image's
        // 84, so 18 above and 18 below.
        texts->addStretch();
        auto *name = new MarqueeLabel(chip);
        name->setObjectName(QStringLiteral("deviceChipName"));
        name->setFont(uiFont(17, 75));
        name->setFixedHeight(28);
        name->setStyleSheet(QStringLiteral("color: #111827; background: transparent;"));
        name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        name->setText(device.name);
        auto *model = new MarqueeLabel(chip);
        model->setFont(uiFont(12, 50));
        model->setFixedHeight(20);
        model->setStyleSheet(QStringLiteral("color: #4b5261; background: transparent;"));
        model->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        const QString modelKey = QStringLiteral("Widget_DeviceModel");
        const QString modelDefault = QStringLiteral("设备型号：  %1");
        markTranslatable(model, modelKey, modelDefault);
        // Keeps the bare name beside the finished text, from which it could not be told apart once
        // inserted.
        model->setProperty("translationArg", device.name);
        model->setText(LanguageUtilities::instance()->text(modelKey, modelDefault).arg(device.name));
        texts->addWidget(name);
        texts->addWidget(model);
        texts->addStretch();
        layout->addLayout(texts, 1);
        row->addWidget(chip);
    }
    // Takes up the spare width so the chips stay together at the start of the row; the next call
    // removes it with the rest.
    row->addStretch();
}

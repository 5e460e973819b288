#include "ui/wizard/welcomepage.h"

#include "app/productprofile.h"

#include <QLabel>
#include <QVBoxLayout>

WelcomePage::WelcomePage(QWidget *parent)
    : QWidget(parent)
{
    setWindowTitle(ProductProfile::productDisplayName());
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(ProductProfile::productDisplayName(), this));
    resize(480, 320);
}

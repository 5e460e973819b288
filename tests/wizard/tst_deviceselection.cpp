#include "tests/support/testmain.h"
#include "wizard/deviceselection.h"

#include <QtTest>

namespace {

QList<DeviceCatalogEntry> catalog(const QStringList &ids)
{
    QList<DeviceCatalogEntry> entries;
    for (const QString &id : ids) {
        DeviceCatalogEntry entry;
        entry.id = id;
        entry.name = id.toUpper();
        entries.append(entry);
    }
    return entries;
}

} // namespace

// The device choice without the page: the hand-picked limit, connected
// devices chosen and locked, and what happens when they come and go.
class DeviceSelectionTest : public QObject
{
    Q_OBJECT

private slots:
    void handPickedLimitLeavesConnectedAside();
    void connectedComeFirstAndStayWhenGone();
};

void DeviceSelectionTest::handPickedLimitLeavesConnectedAside()
{
    DeviceSelection selection;
    selection.setCatalog(catalog({"a", "b", "c", "d", "e"}));
    QVERIFY(selection.setConnected({"e"}));
    QCOMPARE(selection.toggle("a"), DeviceSelection::Toggle::Selected);
    QCOMPARE(selection.toggle("b"), DeviceSelection::Toggle::Selected);
    QCOMPARE(selection.toggle("c"), DeviceSelection::Toggle::Selected);
    // Three by hand, and the connected one does not count against them.
    QCOMPARE(selection.toggle("d"), DeviceSelection::Toggle::Refused);
    QCOMPARE(selection.selectedIds(), (QStringList{"e", "a", "b", "c"}));
    // A connected device cannot be dropped; an unknown id changes nothing.
    QCOMPARE(selection.toggle("e"), DeviceSelection::Toggle::Ignored);
    QCOMPARE(selection.toggle("nope"), DeviceSelection::Toggle::Ignored);
    QCOMPARE(selection.toggle("b"), DeviceSelection::Toggle::Deselected);
    QCOMPARE(selection.toggle("d"), DeviceSelection::Toggle::Selected);
    QCOMPARE(selection.selectedIds(), (QStringList{"e", "a", "c", "d"}));
    QCOMPARE(selection.lockedCount(), 1);
}

void DeviceSelectionTest::connectedComeFirstAndStayWhenGone()
{
    DeviceSelection selection;
    selection.setCatalog(catalog({"a", "b", "c"}));
    QCOMPARE(selection.toggle("c"), DeviceSelection::Toggle::Selected);
    QVERIFY(selection.setConnected({"b"}));
    QVERIFY(!selection.setConnected({"b"}));
    QCOMPARE(selection.selectedIds(), (QStringList{"b", "c"}));
    QVERIFY(selection.isLocked("b"));
    // Unplugged: still chosen, in catalog order, and now it can be dropped.
    QVERIFY(selection.setConnected({}));
    QCOMPARE(selection.selectedIds(), (QStringList{"b", "c"}));
    QVERIFY(!selection.isLocked("b"));
    QCOMPARE(selection.lockedCount(), 0);
    QCOMPARE(selection.toggle("b"), DeviceSelection::Toggle::Deselected);
    QCOMPARE(selection.selectedIds(), QStringList{"c"});
}

LOOM_TEST_MAIN(DeviceSelectionTest)
#include "tst_deviceselection.moc"

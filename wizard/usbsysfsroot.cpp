/*
 * Resolves the sysfs root afresh on each call.
 */
#include "wizard/usbsysfsroot.h"

QString wizardUsbSysfsRoot()
{
#ifdef LOOM_TEST_HOOKS
    const QString fake = qEnvironmentVariable("LOOM_TEST_USB_SYSFS_ROOT");
    // Unset or empty falls through to /sys.
    if (!fake.isEmpty())
        return fake;
#endif
    return QStringLiteral("/sys");
}

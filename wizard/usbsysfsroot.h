#pragma once

#include <QString>

// Where the wizard's USB monitor reads sysfs. Test builds (LOOM_TEST_HOOKS)
// honour LOOM_TEST_USB_SYSFS_ROOT so end-to-end tests can plug devices in.
QString wizardUsbSysfsRoot();

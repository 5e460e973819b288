#pragma once

// A program started without HOME (from a service, "env -i", a sudo that
// dropped it) would have Qt put the desktop, download and data folders under
// "/". This takes the home folder from the user database instead. Call it
// before the application object exists. True when HOME was set here.
bool ensureHomeEnvironment();

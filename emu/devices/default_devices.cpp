// The default device set of the emulated platform.
#include "emu/devices/default_devices.h"

extern "C" void MachineAttachDefaultDevices(void) {}

/// \file
/// The emulated bus: a test double of FTDI bridges with Morlix modules behind
/// them. It implements morlix/platform/d2xx.h, so a program linked with this
/// library (target morlix::emulator) instead of a hardware backend talks to
/// emulated modules. Included as "morlix/emulator/emulator.h", the door to
/// the parts below:
///   - morlix/emulator/module_firmware.h: the rules a module follows, its
///     commands, ID, aux byte, settings, children and forwarding;
///   - morlix/emulator/bus.h: the bus and its bridges, which a test sets up
///     (Bus::Clear, Attach, Load), faults and inspects (FailCall, Log);
///   - morlix/emulator/bus_state.h: what the bus keeps between runs;
///   - morlix/emulator/line_model.h: the modeled time each call takes, and
///     the rules behind it.
///
/// The firmware shares no framing code with the module library on purpose: a
/// fault in one must not be hidden by the same fault in the other.
#ifndef MORLIX_EMULATOR_EMULATOR_H
#define MORLIX_EMULATOR_EMULATOR_H

#include "morlix/emulator/bus.h"
#include "morlix/emulator/bus_state.h"
#include "morlix/emulator/line_model.h"
#include "morlix/emulator/module_firmware.h"

#endif  // MORLIX_EMULATOR_EMULATOR_H

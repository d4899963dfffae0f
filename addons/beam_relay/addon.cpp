// beam_relay.node: exports the constructor `beamRelay`.
#include <nan.h>

#include "beam_relay/beam_relay_darwin.h"

// Runs once when the addon loads and defines the beamRelay constructor on the module's exports.
static NAN_MODULE_INIT(InitAddon) { CBeamRelayDarwin::Init(target); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
NODE_MODULE(addon, InitAddon)
#pragma GCC diagnostic pop

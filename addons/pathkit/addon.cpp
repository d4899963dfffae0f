// pathkit.node: exports the ready object `file`.
#include <nan.h>

#include "pathkit/vlm_file.h"

static NAN_MODULE_INIT(InitAddon) { VlmFile::Init(target); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
NODE_MODULE(addon, InitAddon)
#pragma GCC diagnostic pop

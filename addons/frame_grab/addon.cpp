// Framegrab.node: module "screen_shot", exports the ready object `frameGrab`.
#include <nan.h>

#include "frame_grab/cvlm_screen_shot.h"

static NAN_MODULE_INIT(InitAddon) { CVlmScreenShot::InitAddon(target); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
NODE_MODULE(screen_shot, InitAddon)
#pragma GCC diagnostic pop

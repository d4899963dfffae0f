#pragma once
// The facade's real neighbours, made for defaultDeskbeamEnvironment().
#include <functional>
#include <memory>

#include "api/KXDeskbeamEnvironment.h"

namespace kx {

class KXTaruMirrorTool;

std::shared_ptr<KXDeskbeamMirrorControl> makeDefaultMirrorControl();
// The facade's control of a controller of its own (the default one drives the
// process's shared controller), kept alive by it.
std::shared_ptr<KXDeskbeamMirrorControl> makeMirrorControl(std::shared_ptr<KXTaruMirrorTool> tool);
std::shared_ptr<KXDeskbeamPublisher> makeDefaultPublisher();
std::function<uint16_t(const std::weak_ptr<KXDeskbeam>&)> makeDefaultReceiveServicePort();
void defaultClientInfoOrder(const std::string& ip, int64_t port, const Dictionary& info, double timeout,
                            KXDeskbeamEnvironment::OrderBlock block);
// The cast service's answer for a cast code (rule 0).
void defaultCastCodeLookup(const std::string& code, KXDeskbeamEnvironment::LookupBlock block);
// Registers the process facade as what the cast-service client and the event
// server read (KXCastServiceFacade).
void registerServiceFacade(KXDeskbeam& facade, RunLoop& loop);

}  // namespace kx

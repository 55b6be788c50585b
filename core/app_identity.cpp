// Identity and domain: creating the identity, the domain and upstream, the
// forwards and the public-routing targets; the identity task's result and the
// domain loop's checks and registration.
#include "core/app.h"

namespace core {

void App::on(const CmdCreateIdentity& c) { notAvailable(c); }
void App::on(const CmdSetDomain& c) { notAvailable(c); }
void App::on(const CmdSetForwards& c) { notAvailable(c); }
void App::on(const CmdSetPublicConfig& c) { notAvailable(c); }

// No task sends these yet (the identity task and the domain loop come with
// their commands): a result that arrives anyway is ignored.
void App::on(const identityDone&) {}
void App::on(const domainCheckDone&) {}
void App::on(const registerDone&) {}

}  // namespace core

// The tunnel: its supervisor's re-registration and the TLS router's notices.
// The bring-up results (tunnel, router, relay, forwards) join here with the
// objects they carry.
#include "core/app.h"

namespace core {

// Neither the supervisor nor the router runs yet: a result that arrives
// anyway is ignored.
void App::on(const retunnelDone&) {}
void App::on(const connLine&) {}

}  // namespace core

// Joined channels: joining, leaving and the join history; the results a join
// session sends while it runs.
#include "core/app.h"

namespace core {

void App::on(const CmdJoinChannel& c) { notAvailable(c); }
void App::on(const CmdLeaveSession& c) { notAvailable(c); }
void App::on(const CmdClearActiveSession& c) { notAvailable(c); }
void App::on(const CmdForgetHistory& c) { notAvailable(c); }

// No join session runs yet: a result that arrives anyway is ignored.
void App::on(const joinLeft&) {}
void App::on(const manifestSave&) {}
void App::on(const shortcutsSave&) {}

}  // namespace core

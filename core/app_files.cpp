// Files and launches: publishing and syncing channel files, the content
// store's collection, and launching shortcuts, commands and folders.
#include "core/app.h"

namespace core {

void App::on(const CmdPublish& c) { notAvailable(c); }
void App::on(const CmdSync& c) { notAvailable(c); }
void App::on(const CmdRunCommand& c) { notAvailable(c); }
void App::on(const CmdRunShortcut& c) { notAvailable(c); }
void App::on(const CmdOpenFolder& c) { notAvailable(c); }

// The publish and sync tasks come with their commands: a result that arrives
// anyway is ignored.
void App::on(const publishDone&) {}
void App::on(const syncDone&) {}
// The store's collection at start reports here; its notice comes with the
// byte formatting of the file transfers, until then the result is ignored.
void App::on(const gcDone&) {}

}  // namespace core

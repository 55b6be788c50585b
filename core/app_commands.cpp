// Routing of commands: every command the loop takes comes through handleCmd,
// which hands it to the handler of its kind, App::on (see app.h for the file
// of each area).
#include "core/app.h"

namespace core {

void App::handleCmd(const Command& c) {
  std::visit([this](const auto& kind) { on(kind); }, c);
}

}  // namespace core

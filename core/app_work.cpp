// Application of worker results: every result the loop takes comes through
// handleWork, on the loop's task, which hands it to the handler of its kind,
// App::on (see app.h for the file of each area).
#include "core/app.h"

namespace core {

void App::handleWork(const Work& w) {
  std::visit([this](const auto& kind) { on(kind); }, w);
}

}  // namespace core

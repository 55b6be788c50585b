// Application of worker results: every result the loop takes comes through
// handleWork, on the loop's task.
#include "core/app.h"

namespace core {

void App::handleWork(const Work& w) {
  // Each kind is applied by the handler of the task that sends it (identity,
  // domain loop and registration, tunnel, admission, publish and sync, joins,
  // store garbage collection). No sender runs in this build yet, so a result
  // that arrives anyway is ignored, as a result of an unknown kind is.
  (void)w;
}

}  // namespace core

#include "relay/splice.h"

#include <thread>

#include "platform/net/copy.h"

namespace relay::detail {

void Splice(const net::ConnPtr& near, const net::ConnPtr& far) {
  std::thread up([near, far] {
    if (net::Copy(*far, *near).clean) {
      if (!far->CloseWrite()) (void)far->Close();
    } else {
      (void)far->Close();
      (void)near->Close();
    }
  });
  net::Copy(*near, *far);
  (void)far->Close();
  (void)near->Close();
  up.join();
}

}  // namespace relay::detail

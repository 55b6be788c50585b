#include "api/pages.h"

#include "platform/http/html.h"

namespace api {

const std::string& OwnerPageHTML() {
  static const std::string page = "<!doctype html><title>LanternWeir</title><h1>signal test</h1>";
  return page;
}

std::string RenderInvitePage(const invitePage& p) {
  return "<!doctype html><title>#" + http::EscapeHTML(p.Channel) + " · LanternWeir</title>";
}

}  // namespace api

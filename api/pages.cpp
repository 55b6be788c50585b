#include "api/pages.h"

#include "platform/http/html.h"

namespace api {

std::string OwnerPageHTML(const std::vector<std::string>&) {
  return "<!doctype html><title>LanternWeir</title><h1>signal test</h1>";
}

std::string RenderInvitePage(const invitePage& p) {
  return "<!doctype html><title>#" + http::EscapeHTML(p.Channel) + " · LanternWeir</title>";
}

}  // namespace api

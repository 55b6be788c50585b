// The two pages the hub serves as HTML: the owner's diagnostics page and the
// public invite page, both self-contained (nothing fetched from elsewhere).
#pragma once

#include <string>
#include <vector>

namespace api {

// The values the invite page shows. Open is the app link the system made
// itself (its own scheme survives); the rest is text that gets escaped.
struct invitePage {
  std::string Channel;  // the invite's channel name
  std::string Domain;   // the invite's domain
  std::string Open;     // the app link of the token
  std::string Base;     // the download site, ending with "/"
  std::string Site;     // the product's web site
};

// The whole diagnostics page; its peer connection uses these "stun:" URLs
// (the hub's own).
std::string OwnerPageHTML(const std::vector<std::string>& stunServers);
// The invite page for these values, every value escaped for its place.
std::string RenderInvitePage(const invitePage& p);

}  // namespace api

// The two pages the hub serves as HTML: the owner's diagnostics page and the
// public invite page, both self-contained (nothing fetched from elsewhere).
// Their markup, stylesheet and scripts are files built into the program
// (api/assets), parsed once when the program starts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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
// The invite page's stylesheet (the product's web style).
std::string_view InviteStylesheet();

// What a template value is, which decides where it may stand.
enum class FieldKind {
  Text,        // outside text: element text, attribute values, http(s) links, strings in scripts
  TrustedURL,  // a link the system made itself: any scheme passes
  TrustedCSS,  // a stylesheet of the program's own: only inside <style>
  JSON,        // a JSON value the program encoded: only inside <script>
};

// An HTML page with holes written "{{.Name}}". Parsing finds where each hole
// stands (element text, a quoted attribute value, a link attribute, a script
// or a style element) and refuses a hole anywhere else (a tag's name or an
// unquoted attribute, a comment, the middle of a link) or a value kind that
// cannot stand there; so rendering cannot fail and every value is escaped for
// its place.
class PageTemplate {
 public:
  static base::Result<PageTemplate> Parse(std::string_view name, std::string_view src,
                                          const std::map<std::string, FieldKind>& fields);
  // The template with every hole of `field` filled in (escaped as Render
  // would), for values that never change.
  PageTemplate Fill(const std::string& field, std::string_view value) const;
  // A field missing from `values` renders as empty.
  std::string Render(const std::map<std::string, std::string>& values) const;

  enum class Place { Text, Attr, URLAttr, Script, Style };
  struct Piece {
    std::string literal;  // copied as it stands, then the hole (if any)
    std::string field;    // "" for the last piece
    FieldKind kind = FieldKind::Text;
    Place place = Place::Text;
  };

 private:
  std::vector<Piece> pieces_;
};

}  // namespace api

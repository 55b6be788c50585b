/*
 * Builds the program's HTML pages from bundled files with {{.Field}} holes, escaping each value
 * for the spot where its hole stands. Parse feeds the markup between holes to a scanner, asks it
 * for the place at each hole, and refuses combinations of place and field kind that escaping
 * cannot cover. The result is a list of pieces, each a literal followed by a hole; Fill closes one
 * field early and Render joins the rest with their values. Both pages are parsed while the program
 * starts and are only read afterwards.
 */
#include "api/pages.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "platform/http/html.h"

namespace api {

namespace assets {
// The files of api/assets by base name (made at build time); empty when
// there is no such file.
std::string_view Get(std::string_view name);
}  // namespace assets

namespace {

// These helpers know ASCII only and ignore the locale, as HTML syntax does; bytes of UTF-8
// characters are never taken for spaces or letters.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Attributes whose value is a URL the browser follows or loads.
bool urlAttr(std::string_view name) {
  // Names arrive in lower case from the scanner, so HREF in a page matches too.
  return name == "href" || name == "src" || name == "action" || name == "formaction" || name == "cite" ||
         name == "poster" || name == "data" || name == "ping";
}

// Where the scanner stands in the markup: enough of HTML's tokenizer to tell
// the places a hole may take from the ones it must not.
class Scanner {
 public:
  enum class State {
    Data,
    TagOpen,  // just after "<" or "</": what follows may name an element
    Tag,
    AttrName,
    AfterAttrName,
    BeforeValue,
    ValueDQ,
    ValueSQ,
    ValueUnquoted,
    // Content of script, style, title and textarea, where "<" opens no tag until the matching end
    // tag.
    RawText,
    Comment,
    Declaration,
    EndTag
  };

  // A step may return 0 after changing only the state, so the next state sees the same character
  // again. Each such return must lead to a state that consumes something, or this loop would not
  // end. State carries over between calls, but a step never looks past the end of the given
  // literal.
  void Feed(std::string_view s) {
    for (size_t i = 0; i < s.size();) i += step(s.substr(i));
  }

  // The place of a hole at the current position, or an error saying why a
  // hole cannot stand here.
  base::Result<PageTemplate::Place> Place() const {
    using P = PageTemplate::Place;
    switch (st_) {
      case State::Data: return P::Text;
      case State::RawText:
        if (raw_ == "script") return P::Script;
        if (raw_ == "style") return P::Style;
        return P::Text;  // title, textarea: text with entities
      case State::ValueDQ:
      case State::ValueSQ:
        // Escaping for HTML is no help here: the browser undoes the entities before it runs a
        // handler or reads a style.
        if (attr_.starts_with("on") || attr_ == "style" || attr_ == "srcset")
          return base::Fail("in the attribute " + attr_ + ", whose value is code");
        if (urlAttr(attr_)) {
          // A hole after other text or after another hole is refused: href="{{.Open}}" passes,
          // href="/x/{{.Open}}" does not.
          if (valueLen_ > 0) return base::Fail("inside the link of the attribute " + attr_ + " (a hole must open it)");
          return P::URLAttr;
        }
        return P::Attr;
      // Without quotes, a space in the value would end it and the remainder would become new
      // attributes.
      case State::BeforeValue:
      case State::ValueUnquoted: return base::Fail("in the unquoted attribute " + attr_);
      case State::Comment: return base::Fail("in a comment");
      default: return base::Fail("inside a tag");
    }
  }
  // A hole stands here: what follows is no longer the start of a value.
  void Hole() { valueLen_++; }
  bool Done() const { return st_ == State::Data; }

 private:
  // Consumes one or more characters from the front of `s` and returns how many.
  size_t step(std::string_view s) {
    char c = s[0];
    switch (st_) {
      case State::Data:
        // Must come before the "<!" test; otherwise a comment would count as a declaration and end
        // at its first ">".
        if (s.starts_with("<!--")) {
          st_ = State::Comment;
          return 4;
        }
        if (s.starts_with("<!") || s.starts_with("<?")) {
          st_ = State::Declaration;
          return 2;
        }
        // Needs a letter after the slash, so text such as "</3" stays text.
        if (s.starts_with("</") && s.size() > 2 && isAlpha(s[2])) {
          st_ = State::EndTag;
          return 2;
        }
        if (s == "<" || s == "</") {
          // The markup stops here for a hole: a value must not name an element.
          st_ = State::TagOpen;
          return s.size();
        }
        // "<" followed by anything but a letter is plain text, as in "a < b". For "<br/>" the name
        // stops at the slash and is "br".
        if (c == '<' && s.size() > 1 && isAlpha(s[1])) {
          tag_.clear();
          size_t n = 1;
          while (n < s.size() && !isSpace(s[n]) && s[n] != '>' && s[n] != '/') tag_.push_back(lower(s[n++]));
          st_ = State::Tag;
          return n;
        }
        return 1;
      case State::Tag:
        if (c == '>') {
          enterContent();
          return 1;
        }
        if (isSpace(c) || c == '/') return 1;
        attr_.clear();
        st_ = State::AttrName;
        return attrChar(c);
      case State::AttrName:
        if (isSpace(c) || c == '>' || c == '/' || c == '=') {
          st_ = State::AfterAttrName;
          // The delimiter is left for the next state. In "<input checked>" the ">" passes through
          // AfterAttrName and back to Tag, which then closes the tag.
          return 0;
        }
        return attrChar(c);
      case State::AfterAttrName:
        if (isSpace(c)) return 1;
        if (c == '=') {
          st_ = State::BeforeValue;
          return 1;
        }
        st_ = State::Tag;
        return 0;
      case State::BeforeValue:
        if (isSpace(c)) return 1;
        // Starting from zero for each value also clears the counts that holes in plain text have
        // added.
        valueLen_ = 0;
        if (c == '"') {
          st_ = State::ValueDQ;
          return 1;
        }
        if (c == '\'') {
          st_ = State::ValueSQ;
          return 1;
        }
        // An attribute with nothing after "=", as in "<a href=>", ends the whole tag here.
        if (c == '>') {
          enterContent();
          return 1;
        }
        st_ = State::ValueUnquoted;
        return 0;
      case State::ValueDQ:
      case State::ValueSQ:
        if (c == (st_ == State::ValueDQ ? '"' : '\'')) {
          st_ = State::Tag;
          return 1;
        }
        valueLen_++;
        return 1;
      case State::ValueUnquoted:
        if (isSpace(c)) {
          st_ = State::Tag;
          return 1;
        }
        if (c == '>') {
          enterContent();
          return 1;
        }
        valueLen_++;
        return 1;
      case State::RawText: {
        // The element ends at "</name" in any case.
        if (s.size() >= raw_.size() + 2 && s.starts_with("</") && base::EqualFold(s.substr(2, raw_.size()), raw_)) {
          // Only "</name" is consumed; EndTag then skips to the ">", so "</script >" closes the
          // element as well.
          st_ = State::EndTag;
          return 2 + raw_.size();
        }
        return 1;
      }
      case State::Comment:
        if (s.starts_with("-->")) {
          st_ = State::Data;
          return 3;
        }
        return 1;
      case State::TagOpen: st_ = State::Data; return 0;
      case State::Declaration:
      case State::EndTag:
        if (c == '>') st_ = State::Data;
        return 1;
    }
    return 1;
  }

  size_t attrChar(char c) {
    attr_.push_back(lower(c));
    return 1;
  }

  void enterContent() {
    // tag_ is already in lower case, so SCRIPT is recognised too. Any other element goes back to
    // ordinary text.
    if (tag_ == "script" || tag_ == "style" || tag_ == "title" || tag_ == "textarea") {
      raw_ = tag_;
      st_ = State::RawText;
    } else {
      st_ = State::Data;
    }
  }

  State st_ = State::Data;
  std::string tag_, attr_, raw_;
  // Characters and holes seen so far in the current attribute value; zero means that a hole would
  // open it.
  size_t valueLen_ = 0;
};

// Text and TrustedURL may stand in the same places and differ only in how a link is escaped. A
// stylesheet takes nothing but TrustedCSS, and JSON goes nowhere but into a script.
bool allowed(FieldKind k, PageTemplate::Place p) {
  using P = PageTemplate::Place;
  switch (k) {
    case FieldKind::Text:
    case FieldKind::TrustedURL: return p != P::Style;
    case FieldKind::TrustedCSS: return p == P::Style;
    case FieldKind::JSON: return p == P::Script;
  }
  return false;
}

const char* placeName(PageTemplate::Place p) {
  using P = PageTemplate::Place;
  switch (p) {
    case P::Text: return "text";
    case P::Attr: return "an attribute";
    case P::URLAttr: return "a link";
    case P::Script: return "a script";
    case P::Style: return "a stylesheet";
  }
  return "?";
}

// Relies on Parse having checked the pair of kind and place. In a script a Text value becomes a
// complete JSON string with its own quotes, so the page must not put quotes around the hole. A
// JSON value is not parsed here and must already be valid JSON text.
std::string escapeFor(const PageTemplate::Piece& h, std::string_view v) {
  using P = PageTemplate::Place;
  switch (h.place) {
    case P::Text:
    case P::Attr: return http::EscapeHTML(v);
    case P::URLAttr: return h.kind == FieldKind::TrustedURL ? http::EscapeTrustedURLAttr(v) : http::EscapeURLAttr(v);
    case P::Script:
      if (h.kind == FieldKind::JSON) return http::EscapeJSONForScript(v);
      return http::EscapeJSONForScript(base::JsonCompact(base::Json(std::string(v))));
    case P::Style: {
      // Our own stylesheet; still, nothing in it may close the element.
      std::string out(v);
      // Turns "a</style>" into "a<\/style>". The index moves on by 3, the length of the
      // replacement.
      for (size_t i = 0; (i = out.find("</", i)) != std::string::npos; i += 3) out.replace(i, 2, "<\\/");
      return out;
    }
  }
  return {};
}

}  // namespace

// Returns the first problem found, with the page name in front. Each hole must name a field from
// the map, but a field of the map that the page never uses is not reported.
base::Result<PageTemplate> PageTemplate::Parse(std::string_view name, std::string_view src,
                                               const std::map<std::string, FieldKind>& fields) {
  PageTemplate t;
  Scanner sc;
  std::string_view rest = src;
  for (;;) {
    size_t open = rest.find("{{");
    Piece piece;
    // When no hole is left, open is npos and this takes the whole remainder. That last piece has
    // an empty field, which is how Fill and Render recognise a literal without a hole.
    piece.literal = std::string(rest.substr(0, open));
    sc.Feed(piece.literal);
    if (open == std::string_view::npos) {
      t.pieces_.push_back(std::move(piece));
      break;
    }
    size_t close = rest.find("}}", open);
    if (close == std::string_view::npos) return base::Fail("api: page " + std::string(name) + ": a hole is not closed");
    // Spaces inside the braces are allowed: "{{ .Stun }}" names the field Stun.
    std::string_view hole = base::TrimSpace(rest.substr(open + 2, close - open - 2));
    if (!hole.starts_with(".") || hole.size() < 2)
      return base::Fail("api: page " + std::string(name) + ": hole {{" + std::string(hole) + "}} names no field");
    piece.field = std::string(hole.substr(1));
    auto f = fields.find(piece.field);
    if (f == fields.end()) return base::Fail("api: page " + std::string(name) + ": unknown field " + piece.field);
    // Asked only after the literal before the hole has been fed, since the answer is the scanner's
    // current position.
    auto place = sc.Place();
    if (!place)
      return base::Fail("api: page " + std::string(name) + ": field " + piece.field + " " + place.error().Text());
    if (!allowed(f->second, *place))
      return base::Fail("api: page " + std::string(name) + ": field " + piece.field + " cannot stand in " +
                        placeName(*place));
    piece.kind = f->second;
    piece.place = *place;
    sc.Hole();
    t.pieces_.push_back(std::move(piece));
    rest = rest.substr(close + 2);
  }
  if (!sc.Done())
    return base::Fail("api: page " + std::string(name) + ": markup ends inside a tag, comment or element");
  return t;
}

// Returns a new template and leaves this one as it was. The value is escaped now and becomes
// literal text, joined with its neighbours: filling CSS with x in a{CSS}b{Site}c leaves
// axb{Site}c, two pieces instead of three.
PageTemplate PageTemplate::Fill(const std::string& field, std::string_view value) const {
  PageTemplate t;
  for (const auto& p : pieces_) {
    // A new piece is started only when the last one already has its hole; otherwise the literal
    // grows.
    if (t.pieces_.empty() || !t.pieces_.back().field.empty()) t.pieces_.push_back(Piece{});
    Piece& last = t.pieces_.back();
    last.literal += p.literal;
    if (p.field == field) {
      last.literal += escapeFor(p, value);
    } else {
      last.field = p.field;
      last.kind = p.kind;
      last.place = p.place;
    }
  }
  return t;
}

std::string PageTemplate::Render(const std::map<std::string, std::string>& values) const {
  std::string out;
  for (const auto& p : pieces_) {
    out += p.literal;
    if (p.field.empty()) continue;
    auto v = values.find(p.field);
    // A field without a value leaves nothing in the page and raises no error; values for unknown
    // fields are ignored.
    if (v != values.end()) out += escapeFor(p, v->second);
  }
  return out;
}

namespace {

// A page of the program's own that does not parse is a fault of the build:
// the program stops at start rather than serve a page that escapes wrongly.
PageTemplate mustParse(std::string_view file, const std::map<std::string, FieldKind>& fields) {
  std::string_view src = assets::Get(file);
  if (src.empty()) {
    // The precision form is needed because a string_view need not end in a zero byte.
    std::fprintf(stderr, "api: page %.*s is missing from the program\n", int(file.size()), file.data());
    std::abort();
  }
  auto t = PageTemplate::Parse(file, src, fields);
  if (!t) {
    std::fprintf(stderr, "api: %s\n", t.error().Text().c_str());
    std::abort();
  }
  return std::move(*t);
}

// The invite page ("join"), assembled once: the stylesheet never changes,
// so it is put in place now and only the invite's own fields stay open.
const PageTemplate kJoin = mustParse("join.html", {{"Channel", FieldKind::Text},
                                                   {"Domain", FieldKind::Text},
                                                   {"Open", FieldKind::TrustedURL},
                                                   {"Base", FieldKind::Text},
                                                   {"Site", FieldKind::Text},
                                                   {"CSS", FieldKind::TrustedCSS}})
                               .Fill("CSS", assets::Get("vellum.css"));

// Built during static initialisation like kJoin, so assets::Get has to work before main begins.
const PageTemplate kOwner = mustParse("owner.html", {{"Stun", FieldKind::JSON}});

}  // namespace

std::string_view InviteStylesheet() { return assets::Get("vellum.css"); }

std::string OwnerPageHTML(const std::vector<std::string>& stunServers) {
  // The list goes in as JSON text, which matches the field's JSON kind; as Text it would be quoted
  // a second time.
  return kOwner.Render({{"Stun", base::JsonCompact(base::Json(stunServers))}});
}

std::string RenderInvitePage(const invitePage& p) {
  // CSS is missing here because kJoin already contains it. The names must match those given to
  // mustParse, since Render passes over a mismatch silently.
  return kJoin.Render(
      {{"Channel", p.Channel}, {"Domain", p.Domain}, {"Open", p.Open}, {"Base", p.Base}, {"Site", p.Site}});
}

}  // namespace api

// Test rig for the page tests (logs, dashboard, node record, pay, sign-up):
// a Model over a FakeApp in the headless driver, keys by name, and the
// content area as plain lines.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/term/testing.h"
#include "tui/fake_app.h"

namespace tui::testing {

inline term::KeyMsg NamedKey(const std::string& k) {
  using term::KeyType;
  static const std::map<std::string, KeyType> types = {
      {"enter", KeyType::Enter}, {"esc", KeyType::Esc},   {"up", KeyType::Up},         {"down", KeyType::Down},
      {"home", KeyType::Home},   {"end", KeyType::End},   {"pgup", KeyType::PgUp},     {"pgdown", KeyType::PgDown},
      {"tab", KeyType::Tab},     {"left", KeyType::Left}, {"shift+tab", KeyType::ShiftTab}, {"right", KeyType::Right}};
  auto it = types.find(k);
  return it != types.end() ? term::testing::Key(it->second) : term::testing::Runes(k);
}

// Text without escape sequences.
inline std::string Plain(const std::string& styled) {
  std::string c;
  for (size_t i = 0; i < styled.size(); i++) {
    if (styled[i] == '\x1b' && i + 1 < styled.size() && styled[i + 1] == '[') {
      i = styled.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    c += styled[i];
  }
  return c;
}

// Lines of a text, trailing blanks and trailing empty lines removed.
inline std::vector<std::string> PlainLines(const std::string& styled) {
  std::string c = Plain(styled);
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= c.size()) {
    size_t nl = c.find('\n', at);
    std::string line = c.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct PageRig {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  term::testing::Driver<Model> d;
  // The fake's state is filled by `setup` before the model is built.
  explicit PageRig(const std::function<void(core::State&)>& setup, int w = 100, int h = 40)
      : d(
            [&] {
              setup(app->state);
              Model m = NewModelFor(app, std::make_shared<const term::Renderer>(term::Profile::Ascii));
              m.clipTools = {};  // no clipboard: copies open the copy view
              m.clipTty = "";
              return m;
            }(),
            w, h) {}
  Model& M() { return d.Model(); }
  void Keys(std::initializer_list<std::string> keys) {
    for (auto& k : keys) d.Step(NamedKey(k));
  }
  std::vector<std::string> Content() { return PlainLines(M().RenderContent()); }
  std::vector<std::string> Footer() {
    std::vector<std::string> v;
    for (auto& it : M().CurrentFooterItems()) v.push_back(it.key + "|" + it.label + "|" + it.action);
    return v;
  }
};

inline std::shared_ptr<identity::Identity> NewIdentity(std::string nick = "") {
  auto id = std::make_shared<identity::Identity>(*identity::Generate());
  id->Nickname = std::move(nick);
  return id;
}

}  // namespace tui::testing

// Test rig of the Join screens: a model over the fake App on a virtual
// clock, keys by name, and the content area as plain text lines.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/term/testing.h"
#include "tui/fake_app.h"

namespace tui::testing {

// Drives one Model through a headless driver for the Join tests: input goes in as steps, and rows,
// footer items or dispatched commands are read back. The constructor fills the fake app, builds
// the model from it and moves that model into the driver, so afterwards it is reached through M().
// The app is shared with the model, which is how Joins() sees what a key press sent.
struct JoinRig {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::unique_ptr<term::testing::Driver<Model>> d;

  explicit JoinRig(std::vector<core::JoinHistoryEntry> hist = {}, int height = 30,
                   term::Profile profile = term::Profile::Ascii) {
    // Set before NewModelFor, so the history is already in the app when the model is built from
    // it.
    app->state.JoinHistory = std::move(hist);
    Model m = NewModelFor(app, std::make_shared<const term::Renderer>(profile));
    m.clipTools = {};
    m.clipTty = "";
    d = std::make_unique<term::testing::Driver<Model>>(std::move(m), 100, height);
    // Both clocks follow the driver's virtual one.
    M().monoNow = [this] { return d->Now(); };
    // With 5 s on the driver's clock this reads Unix second 1,800,000,005.
    M().wallNow = [this] { return base::FromUnix(1'800'000'000) + (d->Now() - term::Clock::time_point{}); };
  }
  Model& M() { return d->Model(); }

  static term::KeyMsg Named(const std::string& k) {
    using term::KeyType;
    static const std::map<std::string, KeyType> types = {{"enter", KeyType::Enter}, {"esc", KeyType::Esc},
                                                         {"up", KeyType::Up},       {"down", KeyType::Down},
                                                         {"home", KeyType::Home},   {"end", KeyType::End},
                                                         {"pgup", KeyType::PgUp},   {"pgdown", KeyType::PgDown},
                                                         {"tab", KeyType::Tab},     {"shift+tab", KeyType::ShiftTab},
                                                         {"left", KeyType::Left},   {"right", KeyType::Right},
                                                         {"space", KeyType::Space}, {"backspace", KeyType::Backspace}};
    auto it = types.find(k);
    // A name missing from the table is sent as text: "j" types a j, and a misspelled "entr" types
    // its letters instead of failing.
    return it != types.end() ? term::testing::Key(it->second) : term::testing::Runes(k);
  }
  void Keys(std::initializer_list<std::string> keys) {
    for (auto& k : keys) d->Step(Named(k));
  }
  // Sends one key per byte, so it fits ASCII only; a multi-byte character would be split over
  // several keys.
  void Type(const std::string& s) {
    for (char c : s) d->Step(c == ' ' ? term::testing::Key(term::KeyType::Space) : term::testing::Runes({c}));
  }
  void Paste(const std::string& s) { d->Step(term::testing::Paste(s)); }
  void Event(core::Event e) { d->Step(Ev(std::move(e))); }

  // The content area without styles, trailing blanks and trailing empty lines.
  std::vector<std::string> Content() { return Plain(M().RenderContent()); }
  static std::vector<std::string> Plain(const std::string& styled) {
    std::string c;
    for (size_t i = 0; i < styled.size(); i++) {
      if (styled[i] == '\x1b') {
        // Leaves i on the closing 'm', which the loop's i++ then skips. Only sequences ending in
        // 'm' fit; another kind would swallow text up to the next 'm'.
        i = styled.find('m', i);
        if (i == std::string::npos) break;
        continue;
      }
      c += styled[i];
    }
    std::vector<std::string> out;
    // "a  \n\nb\n" ends up as "a", "", "b": inner empty rows stay, so tests can address rows by
    // index.
    for (size_t at = 0;;) {
      size_t nl = c.find('\n', at);
      std::string line = c.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      // The scrollbar's track, when drawn, is not part of the rows.
      out.push_back(line);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // The action bar as "key=action" items.
  std::vector<std::string> Footer() {
    std::vector<std::string> v;
    for (auto& it : M().CurrentFooterItems()) v.push_back(it.key + "=" + it.action);
    return v;
  }
  std::vector<core::CmdJoinChannel> Joins() {
    std::vector<core::CmdJoinChannel> v;
    // Other commands are skipped, so an empty result does not mean that nothing was dispatched.
    for (auto& c : app->Commands())
      if (auto* j = std::get_if<core::CmdJoinChannel>(&c)) v.push_back(*j);
    return v;
  }
};

}  // namespace tui::testing

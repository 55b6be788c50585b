// The terminal program framework in one include.
//
//   struct Counter {
//     int n = 0;
//     term::Cmd Init() { return {}; }
//     term::Cmd Update(const term::Msg& m) {
//       if (auto* k = m.Get<term::KeyMsg>()) {
//         if (k->Type == term::KeyType::CtrlQ || k->String() == "q") return term::Quit();
//         n++;
//       }
//       return {};
//     }
//     std::string View() const { return "keys: " + std::to_string(n); }
//   };
//   term::Options o;
//   o.AltScreen = true;
//   auto final = term::Run(Counter{}, o);  // base::Result<Counter>
//
// Keys are matched by type (ctrl+c, ctrl+q, ctrl+v, the arrows, enter, esc)
// or by name ("up", "pgdown", "shift+tab", "q"); a paste never matches a
// name. Text that other parties supplied goes through term::Safe before it
// is drawn. Tests drive models with term::testing::Driver (testing.h).
#pragma once

#include "platform/term/input.h"
#include "platform/term/key.h"
#include "platform/term/msg.h"
#include "platform/term/program.h"
#include "platform/term/render.h"
#include "platform/term/style.h"
#include "platform/term/textinput.h"

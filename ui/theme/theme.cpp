/*
 * Turns a palette name into colours and those colours into styles for one renderer. A constant
 * table, built on first use, holds the palettes; ByName copies an entry out of it, and NewFor
 * starts each style afresh on the renderer, so attributes set on one style do not carry over to
 * another.
 */
#include "ui/theme/theme.h"

#include <map>

namespace theme {
namespace {

// The transparent comparator std::less<> lets ByName search with a string_view without building a
// std::string.
const std::map<std::string, Palette, std::less<>>& palettes() {
  // Built once, read-only afterwards; safe to read from any thread.
  static const std::map<std::string, Palette, std::less<>> table = [] {
    std::map<std::string, Palette, std::less<>> t;
    t["terminal"] = Palette{"terminal", "4", "", "", "8", "8", "1", "3", "4", "", true};
    for (auto [name, accent] : {std::pair{"cyan", "86"}, {"magenta", "205"}, {"orange", "214"}, {"green", "76"}}) {
      // Values go by the field order in Palette, so reordering those fields would silently swap
      // colours: 252 is Text, 243 Label, 241 Dim.
      t[name] = Palette{name, accent, "252", "243", "241", "238", "196", "243", "17", "248", false};
    }
    return t;
  }();
  return table;
}

}  // namespace

Palette ByName(std::string_view name) {
  const auto& t = palettes();
  auto it = t.find(name);
  return it != t.end() ? it->second : t.at("terminal");
}

Theme NewFor(term::RendererPtr r, const Palette& p) {
  if (!r) r = term::Renderer::Default();
  // Made after the null check, so the styles and th.R share one renderer.
  auto s = [&] { return term::Style(r); };
  Theme th;
  th.P = p;
  th.R = r;
  th.AppBadge = s().Bold().Padding(0, 1);
  th.TabActive = s().Bold();
  if (p.Reverse) {
    th.AppBadge = th.AppBadge.Reverse();
    th.TabActive = th.TabActive.Reverse();
  } else {
    th.AppBadge = th.AppBadge.Foreground("0").Background(p.Accent);
    th.TabActive = th.TabActive.Foreground("0").Background(p.Accent);
  }
  th.TabInactive = s().Foreground(p.Text);
  th.IdentityDot = s().Foreground(p.Accent);
  th.Label = s().Foreground(p.Label);
  th.Value = s().Foreground(p.Text);
  th.Dim = s().Foreground(p.Dim);
  th.Hint = s().Foreground(p.Accent);
  th.Error = s().Foreground(p.Error);
  th.Selected = s().Reverse();
  th.StatusUp = s().Foreground(p.Accent);
  th.StatusPending = s().Foreground(p.Pending);
  th.StatusOff = s().Foreground(p.Dim);
  th.Separator = s().Foreground(p.Muted);
  th.Timestamp = s().Foreground(p.Muted);
  th.Water = s().Foreground(p.Water);
  th.Bright = s().Foreground(p.Bright);
  th.InputPrompt = s().Reverse();
  th.InputText = s().Foreground(p.Text);
  return th;
}

}  // namespace theme

/*
 * Derives each style from one base bound to the given renderer, and keeps that renderer in the
 * result because Styles::Color builds further styles from it later.
 */
#include "launcher/src/app/styles.h"

namespace launcher {

Styles MakeStyles(term::RendererPtr r) {
  term::Style s(r);
  Styles o;
  o.renderer = r;
  o.header = s.Bold().Foreground("4");
  o.dim = s.Foreground("8");
  o.value = s;
  o.cursor = s.Reverse();
  o.running = s.Foreground("2");
  o.link = s.Foreground("4").Underline();
  o.sep = s.Foreground("8");
  o.err = s.Foreground("1");
  o.title = s.Bold().Foreground("205");
  o.label = s.Foreground("241");
  o.barFill = s.Foreground("86");
  o.barEmpty = s.Foreground("237");
  o.wait = s.Foreground("214");
  return o;
}

}  // namespace launcher

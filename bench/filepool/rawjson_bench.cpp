// Raw JSON reader figures: a 500 KB value nested as deep as the reader
// allows (the shape hosts can send in shortcut defaults), parsed: the time,
// and how much the process's peak memory grew, against the document's size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "filepool/rawjson.h"

namespace {

long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  const std::string leaf = "\"" + std::string(500 * 1024, 'x') + "\"";
  std::string text;
  const int levels = (filepool::kMaxRawJsonDepth - 1) / 2;  // an object and a list each
  for (int i = 0; i < levels; i++) text += "{\"k\": [";
  text += leaf;
  for (int i = 0; i < levels; i++) text += "]}";

  const long before = PeakKiB();
  const int runs = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; i++) {
    auto v = filepool::ParseRawJson(text);
    if (!v) {
      std::fprintf(stderr, "parse failed: %s\n", v.error().Text().c_str());
      return 1;
    }
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
  double grewMiB = static_cast<double>(PeakKiB() - before) / 1024;
  double docMiB = static_cast<double>(text.size()) / (1024 * 1024);
  std::printf("bench: rawjson.nested_500k_parse_ms %.2f ms\n", ms);
  std::printf("bench: rawjson.nested_500k_peak_growth_mib %.2f MiB\n", grewMiB);
  std::printf("bench: rawjson.nested_500k_peak_growth_ratio_document %.2f x\n", grewMiB / docMiB);
  return 0;
}

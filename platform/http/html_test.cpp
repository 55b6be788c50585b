// Escaping helpers, checked against what a browser would parse.
#include "platform/http/html.h"

#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace http {
namespace {

// Checks the escaping helpers with tables of input and expected output, so a new case is one more
// row. The text and URL tables run two helpers over each row, which pins down where the two agree
// and where they differ. The last test covers JSON inside a script and a query round trip through
// QueryUnescape.
TEST(HttpHTMLTest, TextAndAttributes) {
  struct Case {
    std::string in, want;
  };
  // The NUL row passes its length, 5, because a std::string built from the bare literal would stop
  // after "nul".
  for (const auto& c : std::vector<Case>{
           {"plain #chan", "plain #chan"},
           {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
           {"a\" onmouseover=\"x", "a&#34; onmouseover=&#34;x"},
           {"Tom & Jerry", "Tom &amp; Jerry"},
           {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
           {"ünï", "ünï"},
       }) {
    EXPECT_EQ(EscapeHTML(c.in), c.want) << c.in;
    EXPECT_EQ(EscapeAttr(c.in), c.want) << c.in;
  }
}

TEST(HttpHTMLTest, URLs) {
  struct Case {
    std::string in, filtered, trusted;
  };
  // In "rel/a:b" the colon follows a slash, so it does not end a scheme and the filter lets the
  // URL pass. In the last row the space becomes %20 while the %20 already there is not turned into
  // %2520.
  for (const auto& c : std::vector<Case>{
           {"https://dl.example/get/linux", "https://dl.example/get/linux", "https://dl.example/get/linux"},
           {"javascript:alert(1)", "#ZgotmplZ", "javascript:alert(1)"},
           {" JaVaScRiPt:x", "#ZgotmplZ", "%20JaVaScRiPt:x"},
           {"data:text/html,x", "#ZgotmplZ", "data:text/html,x"},
           {"lanternweir://join/abc?x=1&y=2", "#ZgotmplZ", "lanternweir://join/abc?x=1&amp;y=2"},
           {"/lanternweir/j/tok\"en", "/lanternweir/j/tok%22en", "/lanternweir/j/tok%22en"},
           {"rel/a:b", "rel/a:b", "rel/a:b"},
           {"https://x/a b%20c<", "https://x/a%20b%20c%3C", "https://x/a%20b%20c%3C"},
       }) {
    EXPECT_EQ(EscapeURLAttr(c.in), c.filtered) << c.in;
    EXPECT_EQ(EscapeTrustedURLAttr(c.in), c.trusted) << c.in;
  }
  EXPECT_EQ(EscapeTrustedURLAttr("lanternweir://join/abc?x=1&y=2"), "lanternweir://join/abc?x=1&amp;y=2");
  // The apostrophe is allowed in a URL, so it is left to the attribute escaping and becomes an
  // entity; the other three are percent-encoded first.
  EXPECT_EQ(EscapeTrustedURLAttr("x'\"<>"), "x&#39;%22%3C%3E");
}

TEST(HttpHTMLTest, InlineJSONAndQuery) {
  // The U+2028 bytes stand in an ordinary literal between two raw ones, since a raw literal would
  // keep the backslashes as text.
  EXPECT_EQ(EscapeJSONForScript(R"({"n":"</script><b>&","l":"a)"
                                "\xE2\x80\xA8"
                                R"(b"})"),
            R"({"n":"\u003c/script\u003e\u003cb\u003e\u0026","l":"a\u2028b"})");
  // The two UTF-8 bytes of é are encoded one by one, as %C3%A9.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  auto back = QueryUnescape(QueryEscape("a b&c=d/é"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "a b&c=d/é");
}

}  // namespace
}  // namespace http

#include "vexal/form.h"

#include <gtest/gtest.h>

#include <string>

namespace vexal {
namespace {

TEST(FormTest, Encoding) {
  struct Case {
    Form form;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"a", {}}}, ""},
      {{{"a", {""}}}, "a="},
      // Names sorted by bytes: upper case before lower case, "_" between.
      {{{"value", {"1"}}, {"domain", {"d"}}, {"format", {"json"}}},
       "domain=d&format=json&value=1"},
      {{{"b", {"1"}}, {"_", {"2"}}, {"B", {"3"}}, {"a_b", {"4"}}, {"ab", {"5"}}},
       "B=3&_=2&a_b=4&ab=5&b=1"},
      // Values of one name in list order.
      {{{"k", {"2", "1", "2"}}}, "k=2&k=1&k=2"},
      // Escaping: unreserved kept, space as "+", everything else %XX.
      {{{"login_token", {"1,abc"}}}, "login_token=1%2Cabc"},
      {{{"v", {"a b,c~"}}}, "v=a+b%2Cc~"},
      {{{"v", {"AZaz09-_.~"}}}, "v=AZaz09-_.~"},
      {{{"v", {"+&=%/?#:;@!*'()[]\"<>\\^`{|}$"}}},
       "v=%2B%26%3D%25%2F%3F%23%3A%3B%40%21%2A%27%28%29%5B%5D%22%3C%3E%5C%5E%"
       "60%7B%7C%7D%24"},
      {{{"v", {std::string("\t\n\r\x7f\0z", 6)}}}, "v=%09%0A%0D%7F%00z"},
      {{{"v", {"\xC3\xA9\xE4\xB8\xAD"}}}, "v=%C3%A9%E4%B8%AD"},  // é中
      // Sorted by the raw bytes, not the escaped ones; non-ASCII last.
      {{{"\xC3\xA9", {"1"}}, {"z", {"2"}}, {"a+", {"3"}}, {"a b", {"4"}}},
       "a+b=4&a%2B=3&z=2&%C3%A9=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeForm(c.form), c.want) << "want " << c.want;
  }
}

}  // namespace
}  // namespace vexal

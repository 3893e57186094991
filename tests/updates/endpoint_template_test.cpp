#include <gtest/gtest.h>

#include "updates/endpoint_template.hpp"

namespace farwick {
namespace {

TEST(UpdateEndpointTemplate, FillsEveryWordInBothForms) {
  const EndpointWords words{"1.2.0-rc.1+b 7", "linux", "x86_64", "tar"};
  struct Case {
    const char* endpoint;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h/releases/latest.json", "https://h/releases/latest.json"},
      {"https://h/{{target}}/{{arch}}/{{current_version}}", "https://h/linux/x86_64/1.2.0-rc.1%2Bb%207"},
      {"https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D", "https://h/linux-x86_64"},
      {"https://h/%7b%7bbundle_type%7d%7d", "https://h/tar"},
      {"https://h/?v=%7B%7Bcurrent_version%7D%7D&k={{bundle_type}}", "https://h/?v=1.2.0-rc.1%2Bb%207&k=tar"},
      {"https://h/{{target}}{{target}}", "https://h/linuxlinux"},
      {"https://h/{{unknown}}/{{target", "https://h/{{unknown}}/{{target"},  // not words: left alone
      {"https://h/{target}/{{ arch }}", "https://h/{target}/{{ arch }}"},
      {"{{", "{{"},
      {"%7B%7B", "%7B%7B"},
  };
  for (auto& c : cases) EXPECT_EQ(fill_endpoint(c.endpoint, words), c.expected) << c.endpoint;
}

}  // namespace
}  // namespace farwick

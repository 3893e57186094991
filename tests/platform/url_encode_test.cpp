// Addresses are built byte for byte alike whatever the locale: the desktop sets the user's one,
// under which <cctype> takes Latin-1 letters for letters.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/db_address.hpp"
#include "platform/url_encode.hpp"
#include "updates/endpoint_template.hpp"

namespace farwick {
namespace {

namespace fs = std::filesystem;

// C.UTF-8 always; a Latin-1 locale too, compiled into a scratch folder when localedef and the
// locale sources are there (about a second), since few machines have one installed.
std::vector<std::string> locales_to_try() {
  // The static initialiser runs once per process, so the locale is compiled at most once however
  // often this is called; callers get a copy of the list.
  static const std::vector<std::string> found = [] {
    std::vector<std::string> out{"C.UTF-8"};
    const fs::path dir = fs::temp_directory_path() / "farwick-test-locales";
    const fs::path latin1 = dir / "en_US.ISO-8859-1";
    // The scratch folder is not removed, so a later run finds LC_CTYPE there and skips the
    // compile.
    if (!fs::exists(latin1 / "LC_CTYPE")) {
      fs::create_directories(dir);
      const std::string cmd = "localedef -i en_US -f ISO-8859-1 '" + latin1.string() + "' >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
    // The exit status of localedef is ignored; whether LC_CTYPE exists decides if the locale is
    // offered.
    if (fs::exists(latin1 / "LC_CTYPE")) {
      // LOCPATH tells the C library where to look for compiled locales, so it must be set before
      // InLocale asks for this one by name.
      setenv("LOCPATH", dir.c_str(), 1);
      out.push_back("en_US.ISO-8859-1");
    }
    return out;
  }();
  return found;
}

// Switches the locale of the whole process for the length of a scope. An unknown name makes
// setlocale return null and change nothing, which set() reports as false.
class InLocale {
 public:
  explicit InLocale(const std::string& name) { set_ = std::setlocale(LC_ALL, name.c_str()) != nullptr; }
  // Goes back to "C", the locale every C program starts in, not to whichever was in force before.
  ~InLocale() { std::setlocale(LC_ALL, "C"); }
  bool set() const { return set_; }

 private:
  bool set_ = false;
};

TEST(UrlEncode, SameBytesInEveryLocale) {
  struct Case {
    const char* name;
    std::string got_in_locale;  // filled per locale below
    std::string expected;
  };
  const EndpointWords words{"1.0-\xe9+b", "linux", "x86_64", "tar"};
  // A lambda rather than a fixed table, so that the encoding itself runs under the locale of each
  // pass.
  const auto compute = [&] {
    // The uid and token carry characters that would otherwise change the address: u/../x?y must
    // stay one segment, u%2F%2E%2E%2Fx%3Fy, and the & and # of the token become %26 and %23.
    const DbAddress at("https://db.example.com", "u/../x?y", "tok&print=silent#f");
    const DbAddress plain("http://127.0.0.1:9000", "AbC123xyz", "eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoiYSJ9.");
    // A dot passes percent_encode but not encode_path_segment, so ".." cannot act as a parent
    // folder. A percent sign is encoded even when it looks like an escape: m%2 becomes m%252. In
    // the update address, braces written as %7b or %7B count as braces.
    return std::vector<Case>{
        {"unreserved pass", percent_encode("AZaz09-._~"), "AZaz09-._~"},
        {"reserved bytes", percent_encode("a/b?c&d=e+f g#%"), "a%2Fb%3Fc%26d%3De%2Bf%20g%23%25"},
        {"UTF-8 bytes", percent_encode("\xc3\xa9"), "%C3%A9"},
        {"Latin-1 letters", percent_encode("\xe9\xc9\xaa\xb5\xdf\xff"), "%E9%C9%AA%B5%DF%FF"},
        {"control bytes", percent_encode(std::string("\x00\x1f\x7f", 3)), "%00%1F%7F"},
        {"segment encodes dots", encode_path_segment(".."), "%2E%2E"},
        {"segment Latin-1", encode_path_segment("k\xe9y"), "k%E9y"},
        {"branch", at.branch(), "https://db.example.com/sessions/u%2F%2E%2E%2Fx%3Fy.json?auth=tok%26print%3Dsilent%23f"},
        {"message status", at.node({"c#1", "messages", "m%2", "status"}),
         "https://db.example.com/sessions/u%2F%2E%2E%2Fx%3Fy/c%231/messages/m%252/status.json?auth=tok%26print%3Dsilent%23f"},
        {"push id and JWT pass", plain.node({"-NqX1_aZ09", "messages"}),
         "http://127.0.0.1:9000/sessions/AbC123xyz/-NqX1_aZ09/messages.json?auth=eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoiYSJ9."},
        {"heartbeat", plain.node({"_heartbeat"}),
         "http://127.0.0.1:9000/sessions/AbC123xyz/_heartbeat.json?auth=eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoiYSJ9."},
        {"any node with a query", plain.node({"c 1", "\xe9"}, "shallow=true"),
         "http://127.0.0.1:9000/sessions/AbC123xyz/c%201/%E9.json?auth=eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoiYSJ9.&shallow=true"},
        {"the branch as a node", plain.node({}), plain.branch()},
        {"update address", fill_endpoint("https://h/%7b%7Bcurrent_version%7D%7d/{{arch}}", words),
         "https://h/1.0-%E9%2Bb/x86_64"},
    };
  };
  const auto locales = locales_to_try();
  // With only C.UTF-8 the test still runs and can pass, so this line is the one sign that the
  // Latin-1 half was left out.
  if (locales.size() < 2) std::cout << "(no Latin-1 locale could be made; C.UTF-8 only)\n";
  for (const auto& name : locales) {
    // Must outlive the compute() call below; its destructor restores "C" before the next name is
    // tried.
    InLocale in(name);
    ASSERT_TRUE(in.set()) << name;
    for (const auto& c : compute()) EXPECT_EQ(c.got_in_locale, c.expected) << c.name << " in " << name;
  }
}

}  // namespace
}  // namespace farwick

// `farwick-remote send --attach FILE` as a program against the Authentication emulator and the
// database stand-in, with the real farwick relaying to the CLI double: the files reach the CLI (a
// picture as an image block, another file by its path), the limits are kept before anything is
// written, and a computer that does not take attachments is not sent any.
#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "firstrun/remote_fixture.hpp"
#include "platform/branch_schema.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using namespace std::chrono_literals;
using nlohmann::json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RemoteAttach : public RemoteProgramSuite {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = box.root() / "files" / name;
    std::filesystem::create_directories(path.parent_path());
    box.write(path, bytes);
    return path.string();
  }
};

TEST_F(RemoteAttach, FilesReachTheCliAndTheirDataLeavesTheBranch) {
  start_relay_with_double({{"XDG_RUNTIME_DIR", (box.root() / "run").string()}});
  std::filesystem::create_directories(box.root() / "run");
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  png.append(600000, 'p');  // three chunks
  const std::string notes = "meeting notes: the heron budget\n";
  auto sent = remote({"send", "--timeout", "120", "--attach", file("shot.png", png), "--attach", file("notes.txt", notes),
                      "What do these say?"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const std::string conversation = conversation_named_in(sent.err);
  const auto runs = double_runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0]["images"].size(), 1u) << runs[0].dump();
  EXPECT_EQ(runs[0]["images"][0]["sha256"], sha256_hex(png));
  const std::string folder = (box.root() / "run" / "farwick" / "attachments" / conversation).string();
  const std::string prompt = runs[0]["prompt"];
  EXPECT_EQ(prompt.rfind("What do these say?\n\nAttached: " + folder + "/", 0), 0u) << prompt;
  EXPECT_TRUE(prompt.ends_with("/notes.txt")) << prompt;
  EXPECT_EQ(runs[0]["add_dirs"], json::array({folder}));
  // The prompt's settings say it brings two, so an older relay refuses it; once answered only the
  // descriptions stay.
  const json node = branch()[conversation]["attachments"];
  ASSERT_EQ(node.size(), 1u) << node.dump();
  const json settings = json::parse(branch()[conversation]["messages"][node.begin().key()]["settings"].get<std::string>());
  EXPECT_EQ(settings["role"], "user-with-attachments");
  EXPECT_EQ(settings["attachments"], "2");
  const std::string prompt_key = node.begin().key();
  ASSERT_TRUE(wait_until([&] {
    const json files = branch()[conversation]["attachments"][prompt_key];
    return !files["a0"].contains("chunks") && !files["a1"].contains("chunks");
  }, 30s));
  const json meta = json::parse(branch()[conversation]["attachments"][node.begin().key()]["a1"]["meta"].get<std::string>());
  EXPECT_EQ(meta, (json{{"name", "notes.txt"}, {"type", "application/octet-stream"}, {"size", notes.size()},
                        {"sha256", sha256_hex(notes)}, {"chunks", 1}}));
}

TEST_F(RemoteAttach, LimitsAreKeptBeforeAnythingIsWritten) {
  const std::string five_mib(5 * 1024 * 1024, 'x');
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) {
    eleven.push_back("--attach");
    eleven.push_back(file("f" + std::to_string(i), "x"));
  }
  struct Case {
    const char* name;
    std::vector<std::string> attach;
    std::string said;
  };
  const Case cases[] = {
      {"eleven files", eleven, "at most 10 files can go with one prompt (11 were named)"},
      {"more than 8 MiB", {"--attach", file("a.bin", five_mib), "--attach", file("b.bin", five_mib)},
       "the attached files come to more than 8.0 MiB, which is all that can go with one prompt"},
      {"a missing file", {"--attach", (box.root() / "nowhere.txt").string()}, "cannot read " + (box.root() / "nowhere.txt").string()},
      {"a folder", {"--attach", box.root().string()}, "cannot read " + box.root().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"send"};
    args.insert(args.end(), c.attach.begin(), c.attach.end());
    args.push_back("look");
    auto run = remote(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("farwick-remote: " + c.said + "\n"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(branch().is_null() || branch().dump().find("messages") == std::string::npos) << branch().dump();
  EXPECT_EQ(remote({"heartbeat", "--attach", file("x", "x")}).exit_code, 2);
}

TEST_F(RemoteAttach, AComputerThatDoesNotTakeAttachmentsIsSentNone) {
  write("PUT", "_computers/comp1", {{"hostname", "box"}, {"status", "idle"}, {"lastSeen", now_ms()}});
  auto run = remote({"send", "--computer", "comp1", "--attach", file("a.txt", "hello"), "look"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find(schema::kAttachmentsTooOld), std::string::npos) << run.err;
  // Neither the files nor the prompt, nor the conversation made for it.
  const json b = branch();
  for (const auto& [key, value] : b.items()) EXPECT_EQ(key, "_computers") << b.dump();
}

}  // namespace
}  // namespace farwick

// A prompt's attachments end to end: the Authentication emulator and the database stand-in on
// loopback, the real relay service, the CLI double in place of claude (its run log tells which
// image blocks, --add-dir folders and prompt text it got). Attachments are written as a client
// writes them (attachment_record) before the prompt, with and without the account key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "crypto/account_key_file.hpp"
#include "crypto/attachment_records.hpp"
#include "crypto/prompt_settings.hpp"
#include "crypto/push_id.hpp"
#include "crypto/sha256.hpp"
#include "daemon/attachments/attachment_files.hpp"
#include "daemon/cycle/computer_identity.hpp"
#include "platform/branch_schema.hpp"
#include "support/relay_suite.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A picture as the bytes say (the PNG signature and a header chunk), and a file that is none.
std::string png_bytes() {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x02\x08\x06\0\0\0", 29);
  b.append(300000, '\x7f');  // more than one chunk
  return b;
}
const std::string kPdf = "%PDF-1.4\nquarterly walrus ledger\n%%EOF\n";

class AttachmentRelay : public SignedInRelaySuite {
 protected:
  void SetUp() override {
    sign_in("attach", "attach-pw");
    box.write(box.settings() / "relay.json", "{\"forcePolling\": true}\n");
    const std::string double_path = (source_dir() / "tests/support/claude_double.py").string();
    box.write(cli, "#!/bin/sh\nexec python3 '" + double_path + "' \"$@\"\n", 0755);
    ::setenv("CLAUDE_DOUBLE_LOG", run_log().c_str(), 1);
    fs::create_directories(box.root() / "run");
    ::setenv("XDG_RUNTIME_DIR", (box.root() / "run").c_str(), 1);
    keys = std::make_shared<const AccountKeys>(make_account_key().value());
  }
  void TearDown() override {
    SignedInRelaySuite::TearDown();
    ::unsetenv("CLAUDE_DOUBLE_LOG");
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  fs::path run_log() const { return box.root() / "double.log"; }
  fs::path files_root() const { return box.root() / "run" / "farwick" / "attachments"; }
  std::vector<json> runs() const {
    std::vector<json> out;
    std::ifstream in(run_log());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  void encrypted() {
    ASSERT_TRUE(save_account_key(box.settings(), uid, *keys));
    texts = BranchTexts(uid, keys);
  }
  void start_loops() { start_relay(LoopTiming{50ms, 10ms, 100ms}); }

  std::string url(const std::string& path) const {
    return db->url() + "/sessions/" + uid + "/" + path + ".json?auth=" + tokens.id_token;
  }
  void put(const std::string& path, const json& value) {
    auto r = http_request("PUT", url(path), value.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json branch() { return db->get_data()["sessions"][uid]; }

  PromptSettings settings(int count) const {
    PromptSettings s{"user", this_computer().value().id, "skip", "", "", "", ""};
    if (count > 0) {
      s.role = std::string(kSettingsRoleAttachedPrompt);
      s.attachments = std::to_string(count);
    }
    return s;
  }
  json record(const std::string& c, const std::string& m, int i, const AttachmentUpload& file) const {
    return attachment_record(texts, c, m, schema::attachment_key(i), file).value();
  }
  void put_attachment(const std::string& c, const std::string& m, int i, const json& node) {
    put(c + "/attachments/" + m + "/" + schema::attachment_key(i), node);
  }
  // The prompt itself, last, as a client writes it.
  void put_prompt(const std::string& c, const std::string& m, const std::string& text, const PromptSettings& s) {
    json r{{"role", "user"}, {"status", "pending"}, {"text", texts.seal(c, m, text_field::kText, text).value()},
           {"timestamp", 1}, {"settings", seal_prompt_settings(texts, c, m, s).value()}};
    put(c + "/messages/" + m, r);
  }
  // A prompt with these files, written in the client's order. Its key.
  std::string send(const std::string& c, const std::string& text, const std::vector<AttachmentUpload>& files) {
    const std::string m = make_push_id().value();
    for (std::size_t i = 0; i < files.size(); ++i) put_attachment(c, m, static_cast<int>(i), record(c, m, static_cast<int>(i), files[i]));
    put_prompt(c, m, text, settings(static_cast<int>(files.size())));
    return m;
  }
  void wait_done(const std::string& c, const std::string& m) {
    ASSERT_TRUE(wait_until([&] { return branch()[c]["messages"][m]["status"] == "done"; }, 60s)) << c << "/" << m;
  }
  // The text of the conversation's answer to `m`, opened.
  std::pair<std::string, std::string> answer_to(const std::string& c, const std::string& m) {
    const json messages = branch()[c]["messages"];
    for (const auto& [k, v] : messages.items()) {
      if (v["role"] == "assistant" && v["prompt"] == m) {
        return {texts.open(c, k, text_field::kText, v["text"].get<std::string>()).value(), v["status"].get<std::string>()};
      }
    }
    return {};
  }
  mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // The round trip, encrypted or not: a PNG as an image block, the other file by path.
  void round_trip() {
    const std::string c = "conv1";
    const std::string png = png_bytes();
    start_loops();
    const std::string m = send(c, "What is in these?", {{"shot.png", "image/png", png}, {"../../report.pdf", "application/pdf", kPdf}});
    wait_done(c, m);
    const auto ran = runs();
    ASSERT_EQ(ran.size(), 1u);
    const fs::path folder = files_root() / c / m;
    const fs::path pdf = folder / "_.._report.pdf";  // never a path of the phone's
    // The picture as an image block, byte for byte; the file named in the text, readable through --add-dir.
    ASSERT_EQ(ran[0]["images"].size(), 1u) << ran[0].dump();
    EXPECT_EQ(ran[0]["images"][0]["media_type"], "image/png");
    EXPECT_EQ(ran[0]["images"][0]["sha256"], sha256_hex(png));
    EXPECT_EQ(ran[0]["prompt"], "What is in these?\n\nAttached: " + pdf.string());
    EXPECT_EQ(ran[0]["add_dirs"], json::array({(files_root() / c).string()}));
    EXPECT_EQ(answer_to(c, m).second, "done");
    // Owner-only, and the names made safe: nothing outside the prompt's folder.
    std::ifstream in(pdf, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kPdf);
    EXPECT_EQ(mode_of(pdf), 0600u);
    EXPECT_EQ(mode_of(folder / "shot.png"), 0600u);
    for (const fs::path& f : {files_root(), files_root() / c, folder}) EXPECT_EQ(mode_of(f), 0700u) << f;
    // Once answered the data leaves the branch; the descriptions stay.
    ASSERT_TRUE(wait_until([&] { return !branch()[c]["attachments"][m]["a0"].contains("chunks"); }, 30s));
    for (const char* a : {"a0", "a1"}) {
      EXPECT_FALSE(branch()[c]["attachments"][m][a].contains("chunks")) << a;
      EXPECT_TRUE(branch()[c]["attachments"][m][a]["meta"].is_string()) << a;
    }
    // A follow-up may refer to them: the conversation's folder stays readable.
    const std::string next = send(c, "And the second page?", {});
    wait_done(c, next);
    const auto again = runs();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]["add_dirs"], json::array({(files_root() / c).string()}));
    EXPECT_EQ(again[1]["prompt"], "And the second page?");
    // The conversation deleted: its files go too.
    ASSERT_EQ(http_request("DELETE", url(c)).status, 200);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(files_root() / c); }, 30s));
    stop_relay();
  }

  std::shared_ptr<const AccountKeys> keys;
  BranchTexts texts;
};

TEST_F(AttachmentRelay, RoundTripWithEncryption) {
  encrypted();
  db->clear_requests();
  round_trip();
  // Nothing of the files readable in the database or in what was written to it.
  std::string all = db->get_data().dump();
  for (const auto& r : db->requests()) {
    if (r["body"].is_string()) all += r["body"].get<std::string>();
  }
  for (const char* word : {"walrus", "report.pdf", "shot.png", "application/pdf"}) {
    EXPECT_EQ(all.find(word), std::string::npos) << word;
  }
}

TEST_F(AttachmentRelay, RoundTripWithoutEncryption) { round_trip(); }

// A picture larger than the Messages API takes goes by its path, as any file does.
TEST_F(AttachmentRelay, APictureTooLargeForAnImageBlockGoesByItsPath) {
  std::string big = png_bytes();
  big.resize(3'750'001, '\x7f');
  start_loops();
  const std::string m = send("conv1", "Look", {{"huge.png", "image/png", big}, {"small.png", "image/png", png_bytes()}});
  wait_done("conv1", m);
  stop_relay();
  const auto ran = runs();
  ASSERT_EQ(ran.size(), 1u);
  ASSERT_EQ(ran[0]["images"].size(), 1u);
  EXPECT_EQ(ran[0]["images"][0]["sha256"], sha256_hex(png_bytes()));
  EXPECT_EQ(ran[0]["prompt"], "Look\n\nAttached: " + (files_root() / "conv1" / m / "huge.png").string());
}

// Once the relay runs: a week-old prompt's files go, a newer one's stay, and those of a
// conversation the branch no longer holds go too.
TEST_F(AttachmentRelay, KeptFilesAreSweptAfterAWeekAndWithTheirConversation) {
  put("kept", json{{"createdAt", 1}, {"messages", {{"m1", {{"role", "user"}, {"status", "done"}, {"text", "x"}}}}}});
  const fs::path old_prompt = files_root() / "kept" / "-Pold";
  const fs::path new_prompt = files_root() / "kept" / "-Pnew";
  const fs::path gone = files_root() / "deleted-conversation" / "-Pnew";
  for (const auto& folder : {old_prompt, new_prompt, gone}) {
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << "x";
  }
  fs::last_write_time(old_prompt, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  start_loops();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(old_prompt) && !fs::exists(gone.parent_path()); }, 30s));
  stop_relay();
  EXPECT_TRUE(fs::exists(new_prompt / "a.txt"));
}

TEST_F(AttachmentRelay, APromptWhoseFilesDidNotArriveWholeIsRefusedAndNeverRuns) {
  encrypted();
  const AttachmentUpload pdf{"report.pdf", "application/pdf", kPdf};
  const AttachmentUpload big{"shot.png", "image/png", png_bytes()};
  struct Case {
    const char* name;
    PromptSettings settings;
    // Writes the prompt's attachments node for prompt m of conversation c.
    std::function<void(const std::string& c, const std::string& m)> write;
  };
  auto one = [&](const std::string& c, const std::string& m) { put_attachment(c, m, 0, record(c, m, 0, pdf)); };
  const Case cases[] = {
      {"the hash does not match", settings(1),
       [&](const std::string& c, const std::string& m) {
         json r = record(c, m, 0, pdf);
         AttachmentUpload other = pdf;
         other.bytes[10] ^= 1;  // same size, other bytes
         r["chunks"] = record(c, m, 0, other)["chunks"];
         put_attachment(c, m, 0, r);
       }},
      {"a chunk is missing", settings(1),
       [&](const std::string& c, const std::string& m) {
         json r = record(c, m, 0, big);
         r["chunks"].erase("c001");
         put_attachment(c, m, 0, r);
       }},
      // The very bytes, sealed for the same file of another prompt: only the place tells.
      {"a chunk moved from another prompt", settings(1),
       [&](const std::string& c, const std::string& m) {
         json r = record(c, m, 0, big);
         r["chunks"]["c001"] = record(c, make_push_id().value(), 0, big)["chunks"]["c001"];
         put_attachment(c, m, 0, r);
       }},
      {"a chunk moved from another attachment", settings(2),
       [&](const std::string& c, const std::string& m) {
         put_attachment(c, m, 0, record(c, m, 0, pdf));
         json r = record(c, m, 1, pdf);
         r["chunks"]["c000"] = record(c, m, 0, pdf)["chunks"]["c000"];
         put_attachment(c, m, 1, r);
       }},
      {"a plain chunk with encryption on", settings(1),
       [&](const std::string& c, const std::string& m) {
         json r = record(c, m, 0, pdf);
         r["chunks"]["c000"] = BranchTexts().seal_bytes(c, m, "", kPdf).value();
         put_attachment(c, m, 0, r);
       }},
      {"fewer attachments than the settings name", settings(2), one},
      {"more attachments than the settings name", settings(1),
       [&](const std::string& c, const std::string& m) {
         one(c, m);
         put_attachment(c, m, 1, record(c, m, 1, pdf));
       }},
      {"attachments with the old role", [&] {
         PromptSettings s = settings(1);
         s.role = "user";
         return s;
       }(), one},
      {"the new role without attachments", [&] {
         PromptSettings s = settings(1);
         s.attachments = "";
         return s;
       }(), [](const std::string&, const std::string&) {}},
  };
  start_loops();
  std::vector<std::pair<std::string, std::string>> sent;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string c = "case" + std::to_string(i);
    const std::string m = make_push_id().value();
    cases[i].write(c, m);
    put_prompt(c, m, "Read the attached", cases[i].settings);
    sent.emplace_back(c, m);
  }
  for (const auto& [c, m] : sent) wait_done(c, m);
  stop_relay();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto [text, status] = answer_to(sent[i].first, sent[i].second);
    EXPECT_EQ(text, kAttachmentNotWhole);
    EXPECT_EQ(status, "error");
  }
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace farwick

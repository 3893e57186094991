// What a run changed, end to end: the relay service (event stream) against the database stand-in and
// the Authentication emulator, the CLI double changing files in a scratch git repository (or a
// plain folder), the answer's `changes` read back, and diffs asked for as a remote client asks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "crypto/account_key_file.hpp"
#include "crypto/prompt_settings.hpp"
#include "crypto/push_id.hpp"
#include "daemon/cycle/computer_identity.hpp"
#include "daemon/prompts/answer_texts.hpp"
#include "platform/branch_schema.hpp"
#include "state/projects.hpp"
#include "support/relay_suite.hpp"

namespace farwick {
namespace {

using namespace farwick::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace s = schema;

class RunChangesRelay : public SignedInRelaySuite {
 protected:
  void SetUp() override {
    sign_in("changes", "changes-pw");
    const std::string double_path = (source_dir() / "tests/support/claude_double.py").string();
    box.write(cli, "#!/bin/sh\nexec python3 '" + double_path + "' \"$@\"\n", 0755);
    ::setenv("CLAUDE_DOUBLE_APPLY_EDITS", "1", 1);
  }
  void TearDown() override {
    SignedInRelaySuite::TearDown();
    ::unsetenv("CLAUDE_DOUBLE_APPLY_EDITS");
  }

  // A repository whose project is the folder app/ below its top, with a few files committed.
  void make_repository() {
    fs::create_directories(project);
    git("init -q");
    box.write(project / "edit.txt", numbered(1, 10));
    box.write(project / "gone.txt", numbered(1, 4));
    box.write(project / "old-name.txt", numbered(100, 30));
    box.write(project / "desk.txt", "at the desk\n");
    box.write(project / "logo.bin", std::string("\x89PNG\0\x01\x02", 7));
    box.write(repo / "README", "top\n");
    git("add -A");
    git("commit -qm start");
    use_project(project);
  }
  void git(const std::string& args) {
    const std::string command = "cd '" + repo.string() + "' && git -c user.name=t -c user.email=t@example.com " + args +
                                " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static std::string numbered(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  }
  void use_project(const fs::path& folder) {
    auto added = add_project(box.settings(), folder.string(), std::string("proj"));
    ASSERT_TRUE(added) << added.error();
    project_id = added->id;
  }

  std::string url(const std::string& path) const {
    return db->url() + "/sessions/" + uid + "/" + path + ".json?auth=" + tokens.id_token;
  }
  void put(const std::string& path, const json& value) {
    auto r = http_request("PUT", url(path), value.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json branch() { return db->get_data()["sessions"][uid]; }

  // A prompt in a conversation of the project: plain, or sealed as a paired client writes it.
  std::string send(const std::string& conversation, const std::string& prompt) {
    if (!branch().contains(conversation)) put(conversation, json{{"createdAt", 1}, {"project", project_id}});
    const std::string m = make_push_id().value();
    json record{{"role", "user"}, {"status", "pending"}, {"timestamp", 1}};
    if (texts.sealing()) {
      const PromptSettings settings{"user", this_computer().value().id, "skip", project_id, "", "", ""};
      record["text"] = texts.seal(conversation, m, text_field::kText, prompt).value();
      record["settings"] = seal_prompt_settings(texts, conversation, m, settings).value();
    } else {
      record["text"] = prompt;
    }
    put(conversation + "/messages/" + m, record);
    return m;
  }
  static std::string change_files(const json& ops) { return "Change them\nchange-files " + ops.dump(); }

  struct Answer {
    std::string key;
    json record;
    std::optional<s::RunChangesRecord> changes;  // opened at its place and read
  };
  Answer answer_to(const std::string& conversation, const std::string& prompt) {
    Answer a;
    EXPECT_TRUE(wait_until([&] {
      const json messages = branch()[conversation]["messages"];
      if (!messages.is_object() || messages[prompt]["status"] != "done") return false;
      for (const auto& [k, v] : messages.items()) {
        if (v["role"] == "assistant" && v["prompt"] == prompt) {
          a = Answer{k, v, std::nullopt};
          return true;
        }
      }
      return false;
    }, 90s)) << "no answer to " << prompt;
    if (const std::string stored = s::answer_changes(a.record); !stored.empty()) {
      auto opened = texts.open(conversation, a.key, text_field::kChanges, stored);
      EXPECT_TRUE(opened) << opened.error();
      if (opened) a.changes = s::read_changes(*opened);
    }
    return a;
  }
  static const s::ChangedFile* file_named(const s::RunChangesRecord& c, const std::string& path) {
    for (const auto& f : c.files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }

  // A diff request as a remote client writes it (its file sealed at its place), and the answer's
  // texts opened: {diff, cut} or {error}.
  json ask_diff(const std::string& conversation, const std::string& answer, const std::string& file) {
    const std::string id = make_push_id().value();
    const std::string stored = file.empty() ? "" : texts.seal(s::kSessionRequests, id, text_field::kRequestFile, file).value();
    json request = json::parse(s::run_diff_request(this_computer().value().id, conversation, answer, stored).dump());
    request[s::kRequested] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    put(std::string(s::kSessionRequests) + "/" + id, request);
    json got;
    EXPECT_TRUE(wait_until([&] {
      got = branch()[s::kSessionRequests][id][s::kRequestAnswer];
      return got.is_object();
    }, 60s)) << "no answer to the diff request";
    const auto opened = [&](const char* field, const std::string& place) {
      auto text = texts.open(s::kSessionRequests, id, place, got[field].get<std::string>());
      EXPECT_TRUE(text) << field << ": " << text.error();
      return text ? *text : std::string();
    };
    json out;
    if (got.contains(s::kAnswerError)) {
      out["error"] = opened(s::kAnswerError, "answer/error");
    } else if (got.contains(s::kAnswerDiff)) {
      out["diff"] = opened(s::kAnswerDiff, std::string(text_field::kRequestDiff));
      out["cut"] = got.value(s::kAnswerCut, false);
    }
    (void)http_request("DELETE", url(std::string(s::kSessionRequests) + "/" + id));
    return out;
  }
  // The account key, held by the relay and by this test's client.
  void hold_key() {
    auto keys = std::make_shared<const AccountKeys>(make_account_key().value());
    ASSERT_TRUE(save_account_key(box.settings(), uid, *keys));
    texts = BranchTexts(uid, keys);
  }
  static LoopTiming timing() {
    LoopTiming t{50ms, 24h, 100ms};
    t.stream_backoff_base = 50ms;
    t.stream_idle = 1500ms;
    return t;
  }

  fs::path repo = box.root() / "repo";
  fs::path project = repo / "app";
  std::string project_id;
  BranchTexts texts;
};

// An edit, a new file, a deletion, a rename and a binary file, in a project below the work tree's
// top; what was changed at the desk before the run, and outside the project, is not the run's.
TEST_F(RunChangesRelay, AGitRunListsWhatItChangedAndItsDiffs) {
  make_repository();
  box.write(project / "desk.txt", "at the desk, changed before the run\n");  // not committed
  box.write(project / "desk-new.txt", "new at the desk\n");
  start_relay(timing());
  const std::string m = send("c1", change_files(json::array({
                                        {"append", "edit.txt", "line 11\n"},
                                        {"write", "sub/new.txt", "a\nb\n"},
                                        {"delete", "gone.txt"},
                                        {"rename", "old-name.txt", "renamed.txt"},
                                        {"bytes", "logo.bin", "89504e470001ff"},
                                        {"write", "../outside.txt", "not the project's\n"},
                                    })));
  const Answer a = answer_to("c1", m);
  ASSERT_TRUE(a.changes) << a.record.dump();
  const s::RunChangesRecord& c = *a.changes;
  EXPECT_TRUE(c.git);
  EXPECT_EQ(c.files.size(), 5u) << s::changes_text(c);
  EXPECT_EQ(c.more, 0);
  struct Row {
    const char* path;
    const char* kind;
    std::int64_t added, removed;
    bool binary;
    const char* from;
  };
  for (const Row& row : {Row{"edit.txt", s::kChangeModified, 1, 0, false, ""},
                         Row{"sub/new.txt", s::kChangeCreated, 2, 0, false, ""},
                         Row{"gone.txt", s::kChangeDeleted, 0, 4, false, ""},
                         Row{"renamed.txt", s::kChangeRenamed, 0, 0, false, "old-name.txt"},
                         Row{"logo.bin", s::kChangeModified, 0, 0, true, ""}}) {
    SCOPED_TRACE(row.path);
    const auto* f = file_named(c, row.path);
    ASSERT_TRUE(f) << s::changes_text(c);
    EXPECT_EQ(f->kind, row.kind);
    EXPECT_EQ(f->added, row.added);
    EXPECT_EQ(f->removed, row.removed);
    EXPECT_EQ(f->binary, row.binary);
    EXPECT_EQ(f->from, row.from);
  }
  EXPECT_EQ(s::changes_summary(c), "5 files changed +3 \u22124");

  // The diff of one file, of the whole run, and the requests that cannot be answered.
  const json one = ask_diff("c1", a.key, "edit.txt");
  ASSERT_TRUE(one.contains("diff")) << one.dump();
  EXPECT_NE(one["diff"].get<std::string>().find("+line 11\n"), std::string::npos) << one["diff"];
  EXPECT_EQ(one["diff"].get<std::string>().find("renamed.txt"), std::string::npos);
  EXPECT_FALSE(one["cut"].get<bool>());
  const json all = ask_diff("c1", a.key, "");
  const std::string whole = all.value("diff", "");
  for (const char* part : {"+line 11", "sub/new.txt", "-line 4", "rename to renamed.txt", "Binary files"}) {
    EXPECT_NE(whole.find(part), std::string::npos) << part << "\n" << whole;
  }
  for (const char* part : {"desk", "outside.txt", "README"}) EXPECT_EQ(whole.find(part), std::string::npos) << part;
  EXPECT_EQ(ask_diff("c1", a.key, "desk.txt").value("error", ""), kDiffFileUnchanged);
  EXPECT_EQ(ask_diff("c1", "-Nno-such-answer", "").value("error", ""), kDiffNotRemembered);
  // A path that leaves the project is no file of the run, and no error names the project's folder.
  for (const char* outside : {"../README", "/etc/hostname", "sub/../../README"}) {
    const json refused = ask_diff("c1", a.key, outside);
    EXPECT_EQ(refused.value("error", ""), kDiffFileUnchanged) << outside;
  }
  // The run's record lives in an owner-only file of the relay's settings, and outlives the relay.
  struct stat st{};
  ASSERT_EQ(::stat((box.settings() / "run-changes.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stop_relay();
  start_relay(timing());
  EXPECT_NE(ask_diff("c1", a.key, "sub/new.txt").value("diff", "").find("+a\n+b\n"), std::string::npos);
  // A run that changed nothing has no changes on its answer.
  const Answer quiet = answer_to("c1", send("c1", "Only look around"));
  EXPECT_FALSE(quiet.record.contains(s::kChanges)) << quiet.record.dump();
  // The repository gone since: the diff cannot be made, and the answer says so without git's words.
  fs::remove_all(repo / ".git");
  EXPECT_EQ(ask_diff("c1", a.key, "").value("error", ""), kDiffFailed);
}

// 500 changed files: 200 listed, the other 300 counted; a diff past 512 KiB is cut at a line's end.
TEST_F(RunChangesRelay, ManyFilesAreCountedAndALongDiffIsCut) {
  make_repository();
  start_relay(timing());
  const std::string m =
      send("c1", change_files(json::array({{"write-many", "gen/f", 499}, {"lines", "big.txt", 40000}})));
  const Answer a = answer_to("c1", m);
  ASSERT_TRUE(a.changes) << a.record.dump();
  EXPECT_EQ(a.changes->files.size(), 200u);
  EXPECT_EQ(a.changes->more, 300);
  EXPECT_EQ(a.changes->added, 499 + 40000);
  EXPECT_EQ(s::changes_summary(*a.changes), "500 files changed +40499 \u22120");
  const json all = ask_diff("c1", a.key, "");
  ASSERT_TRUE(all.contains("diff")) << all.dump().substr(0, 500);
  const std::string diff = all["diff"];
  EXPECT_TRUE(all["cut"].get<bool>());
  EXPECT_LE(diff.size(), 512u * 1024);
  EXPECT_GT(diff.size(), 500u * 1024);
  EXPECT_EQ(diff.back(), '\n');
}

// Paths so long that 200 of them, sealed, would pass what the database takes: fewer are listed, the
// rest counted, and the answer is written all the same.
TEST_F(RunChangesRelay, LongPathsCostTheListNotTheAnswer) {
  hold_key();
  make_repository();
  std::string deep;
  for (int level = 0; level < 15; ++level) deep += std::string(250, static_cast<char>('a' + level)) + "/";
  json ops = json::array();
  for (int i = 0; i < 200; ++i) ops.push_back({"write", deep + "f" + std::to_string(i) + ".txt", "x\n"});
  start_relay(timing());
  const Answer a = answer_to("c1", send("c1", change_files(ops)));
  ASSERT_TRUE(a.changes) << a.record.dump().substr(0, 300);
  EXPECT_LT(a.changes->files.size(), 200u);
  EXPECT_GT(a.changes->files.size(), 100u);
  EXPECT_EQ(static_cast<std::int64_t>(a.changes->files.size()) + a.changes->more, 200);
  EXPECT_EQ(a.changes->added, 200);
  EXPECT_LE(s::answer_changes(a.record).size(), 1000000u);
}

// Outside git: the files the run's file tools wrote, inside the project relative to it and
// elsewhere absolute, with their sizes; no diff.
TEST_F(RunChangesRelay, OutsideGitTheWrittenFilesAreListedWithTheirSizes) {
  const fs::path plain = box.root() / "plain";
  box.write(plain / "notes.md", "old\n");
  use_project(plain);
  const fs::path elsewhere = box.root() / "elsewhere" / "out.txt";
  start_relay(timing());
  const std::string m = send("c1", "Write them\n"
                                   "use-tool Write {\"file_path\": \"draft.txt\", \"content\": \"12345\"}\n"
                                   "use-tool Edit {\"file_path\": \"" + (plain / "notes.md").string() +
                                   "\", \"old_string\": \"old\", \"new_string\": \"newer\"}\n"
                                   "use-tool Write {\"file_path\": \"" + elsewhere.string() + "\", \"content\": \"abc\"}\n"
                                   "use-tool Bash {\"command\": \"ls\"}");
  const Answer a = answer_to("c1", m);
  ASSERT_TRUE(a.changes) << a.record.dump();
  const auto& c = *a.changes;
  EXPECT_FALSE(c.git);
  ASSERT_EQ(c.files.size(), 3u) << s::changes_text(c);
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {elsewhere.string(), 3}, {"draft.txt", 5}, {"notes.md", 6}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(c.files[i].path, want[i].first);
    EXPECT_EQ(c.files[i].size, want[i].second) << want[i].first;
  }
  EXPECT_EQ(s::changes_summary(c), "3 files written");
  EXPECT_EQ(ask_diff("c1", a.key, "").value("error", ""), kDiffOutsideGit);
}

// A work tree git cannot read: the answer comes as ever, without changes, and the log says so once.
TEST_F(RunChangesRelay, ASnapshotThatFailsLeavesTheChangesOutAndNothingElse) {
  make_repository();
  box.write(repo / ".git" / "index", "not an index");
  StdoutCapture out;
  start_relay(timing());
  const std::string m = send("c1", change_files(json::array({{"write", "new.txt", "x\n"}})));
  const Answer a = answer_to("c1", m);
  EXPECT_EQ(a.record["status"], "done");
  EXPECT_NE(a.record["text"].get<std::string>().find("Answer to: Change them"), std::string::npos) << a.record.dump();
  EXPECT_FALSE(a.record.contains(s::kChanges)) << a.record.dump();
  EXPECT_TRUE(fs::exists(project / "new.txt")) << "the run itself ran";
  stop_relay();
  const auto lines = lines_of(out.text());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[changes] Could not tell what the run changed") != std::string::npos; }),
            1)
      << out.text();
}

// With the account key: the changes and the diff are sealed at their places, and no path of the
// project can be read anywhere in the database or in what was written to it.
TEST_F(RunChangesRelay, WithEncryptionNothingOfTheChangesIsReadable) {
  hold_key();
  make_repository();
  db->clear_requests();
  start_relay(timing());
  const std::string m = send("c1", change_files(json::array({{"write", "zebra-plans.txt", "stripes\n"}})));
  const Answer a = answer_to("c1", m);
  ASSERT_TRUE(a.changes) << a.record.dump();
  EXPECT_EQ(s::answer_changes(a.record).rfind("e2e1.", 0), 0u);
  ASSERT_EQ(a.changes->files.size(), 1u);
  EXPECT_EQ(a.changes->files[0].path, "zebra-plans.txt");
  const json one = ask_diff("c1", a.key, "zebra-plans.txt");
  EXPECT_NE(one.value("diff", "").find("+stripes"), std::string::npos) << one.dump();
  std::string everything = db->get_data().dump();
  for (const auto& r : db->requests()) {
    if (r["body"].is_string()) everything += "\n" + r["body"].get<std::string>();
  }
  for (const char* word : {"zebra", "stripes", "edit.txt"}) EXPECT_EQ(everything.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace farwick

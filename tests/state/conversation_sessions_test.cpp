// conversations.json: the mapping's rules, its file (owner-only, strict reading, invalid files kept
// aside, unreadable and unwritable places), and several writers at once.
#include "state/conversation_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "state/file_io.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

using testing::Sandbox;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 010000;
}

bool is_v4(const std::string& id) {
  return is_session_uuid(id) && id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos &&
         id == [&] {
           std::string lower = id;
           for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
           return lower;
         }();
}

class ConversationFile : public ::testing::Test {
 protected:
  Sandbox box;
  std::filesystem::path folder = box.settings();
  ConversationSessions sessions{folder};

  std::optional<std::string> find(const std::string& key, const std::string& dir) {
    auto r = sessions.find(key, dir);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : std::nullopt;
  }
  std::string create(const std::string& key, const std::string& dir) {
    auto r = sessions.create(key, dir);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : "";
  }
};

TEST_F(ConversationFile, CreateFindForget) {
  EXPECT_EQ(find("k1", "/w"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder));  // a lookup makes nothing

  const mode_t old = ::umask(0);
  const std::string a = create("k1", "/w");
  ::umask(old);
  EXPECT_TRUE(is_v4(a)) << a;
  EXPECT_EQ(mode_of(folder / "conversations.json"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  EXPECT_EQ(find("k1", "/w"), a);
  EXPECT_EQ(find("k1", "/w/"), std::nullopt);     // another working folder: the CLI would not find it
  EXPECT_EQ(find("k2", "/w"), std::nullopt);
  EXPECT_EQ(ConversationSessions(folder).find("k1", "/w").value(), a);  // another object reads the file

  // A changed folder starts a new session, which replaces the old.
  const std::string b = create("k1", "/other");
  EXPECT_NE(a, b);
  EXPECT_EQ(find("k1", "/other"), b);
  EXPECT_EQ(find("k1", "/w"), std::nullopt);

  // Forgetting an id that is no longer the stored one keeps the newer session.
  ASSERT_TRUE(sessions.forget("k1", a).ok());
  EXPECT_EQ(find("k1", "/other"), b);
  ASSERT_TRUE(sessions.forget("k1", b).ok());
  EXPECT_EQ(find("k1", "/other"), std::nullopt);
  ASSERT_TRUE(sessions.forget("never", b).ok());

  // Keys and folders are stored as they are: quotes, slashes, non-ASCII.
  const std::string key = "-Nq\"x/\\ü";
  const std::string dir = "/home/zoë/my \"proj\"";
  const std::string c = create(key, dir);
  EXPECT_EQ(ConversationSessions(folder).find(key, dir).value(), c);
  // What is written is valid for the strict reader and the ids are all different.
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.insert(create("k" + std::to_string(i), "/w"));
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_TRUE(nlohmann::json::accept(box.read(folder / "conversations.json").value()));
}

TEST_F(ConversationFile, NamesThatCannotBeStored) {
  for (const auto& [key, dir] : std::vector<std::pair<std::string, std::string>>{
           {"", "/w"}, {"\xff", "/w"}, {std::string(1025, 'k'), "/w"}, {"k", "/w\xc3"}, {"k", std::string(8193, 'd')}}) {
    auto created = sessions.create(key, dir);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.kind(), ErrorKind::Invalid);
    EXPECT_EQ(sessions.find(key, dir).kind(), ErrorKind::Invalid);
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "conversations.json"));
}

TEST_F(ConversationFile, InvalidFilesAreKeptAside) {
  const std::string id = "0b6a1e2c-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
  auto entry = [&](const std::string& body) { return R"({"conversations":{"k":)" + body + "}}"; };
  const std::string good = R"({"session_id":")" + id + R"(","working_dir":"/w","created":1})";
  // The good form first, to show that the cases differ from it only in what they break.
  {
    box.write(folder / "conversations.json", entry(good));
    EXPECT_EQ(find("k", "/w"), id);
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "conversations = {}"},
      {"empty", ""},
      {"no conversations object", R"({"k":{}})"},
      {"conversations not an object", R"({"conversations":[]})"},
      {"an id that is not a UUID", entry(R"({"session_id":"--dangerously","working_dir":"/w","created":1})")},
      {"no working folder", entry(R"({"session_id":")" + id + R"(","created":1})")},
      {"no creation time", entry(R"({"session_id":")" + id + R"(","working_dir":"/w"})")},
      {"a key twice", R"({"conversations":{"k":)" + good + R"(,"k":)" + good + "}}"},
      {"a key twice inside an entry", entry(R"({"session_id":")" + id + R"(","session_id":")" + id +
                                            R"(","working_dir":"/w","created":1})")},
      {"NUL byte", entry(good) + std::string(1, '\0')},
      {"not UTF-8", entry(R"({"session_id":")" + id + "\",\"working_dir\":\"/w\xff\",\"created\":1}")},
      {"larger than the readers take", entry(good).insert(1, "\"pad\":\"" + std::string(1 << 20, ' ') + "\",")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(folder / "conversations.json.invalid");
    box.write(folder / "conversations.json", c.text);
    EXPECT_EQ(find("k", "/w"), std::nullopt) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder / "conversations.json")) << c.name;
    EXPECT_EQ(box.read(folder / "conversations.json.invalid"), c.text) << c.name;
  }
  // A change over an invalid file keeps it aside too, then starts afresh.
  box.write(folder / "conversations.json", "junk");
  const std::string fresh = create("k2", "/w");
  EXPECT_EQ(box.read(folder / "conversations.json.invalid"), "junk");
  EXPECT_EQ(find("k2", "/w"), fresh);
}

TEST_F(ConversationFile, UnreadableAndUnwritablePlaces) {
  // A folder in place of the file: every call fails as Io, and the folder is left alone.
  std::filesystem::create_directories(folder / "conversations.json" / "inside");
  EXPECT_EQ(sessions.find("k", "/w").kind(), ErrorKind::Io);
  EXPECT_EQ(sessions.create("k", "/w").kind(), ErrorKind::Io);
  EXPECT_EQ(sessions.forget("k", "0b6a1e2c-3d4f-4a5b-8c6d-7e8f9a0b1c2d").kind(), ErrorKind::Io);
  EXPECT_TRUE(std::filesystem::exists(folder / "conversations.json" / "inside"));
  EXPECT_FALSE(std::filesystem::exists(folder / "conversations.json.invalid"));

  // A settings folder below a plain file.
  box.write(box.root() / "plain", "x");
  ConversationSessions through(box.root() / "plain" / "farwick");
  EXPECT_EQ(through.find("k", "/w").kind(), ErrorKind::Io);
  auto created = through.create("k", "/w");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.kind(), ErrorKind::Io);
  EXPECT_EQ(box.read(box.root() / "plain"), "x");
}

TEST_F(ConversationFile, OldestEntriesGoWhenFull) {
  // A full file written by hand: entry i was created at time i.
  std::string text = "{\"conversations\":{";
  for (std::size_t i = 0; i < kMaxConversationSessions; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
    text += (i ? "," : "") + std::string("\"c") + std::to_string(i) + "\":{\"session_id\":\"" + id +
            "\",\"working_dir\":\"/w\",\"created\":" + std::to_string(i + 1) + "}";
  }
  text += "}}";
  box.write(folder / "conversations.json", text);
  EXPECT_TRUE(find("c0", "/w"));
  const std::string newest = create("new", "/w");
  EXPECT_EQ(find("new", "/w"), newest);
  EXPECT_EQ(find("c0", "/w"), std::nullopt);  // the oldest went
  EXPECT_TRUE(find("c1", "/w"));
  EXPECT_TRUE(find("c999", "/w"));
  auto stored = nlohmann::json::parse(box.read(folder / "conversations.json").value());
  EXPECT_EQ(stored["conversations"].size(), kMaxConversationSessions);

  // Long keys and folders: the oldest go until the rest fits what the strict reader takes.
  const std::string dir = "/" + std::string(8000, 'd');
  std::string big = "{\"conversations\":{";
  for (int i = 0; i < 86; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    big += (i ? "," : "") + std::string("\"") + std::string(1000, 'a') + std::to_string(i) + "\":{\"session_id\":\"" +
           id + "\",\"working_dir\":\"" + dir + "\",\"created\":" + std::to_string(i + 1) + "}";
  }
  big += "}}";
  ASSERT_LT(big.size(), kMaxSmallFileSize);
  box.write(folder / "conversations.json", big);
  const std::string b1 = create(std::string(1000, 'b') + "1", dir);
  const std::string b2 = create(std::string(1000, 'b') + "2", dir);
  EXPECT_LE(std::filesystem::file_size(folder / "conversations.json"), kMaxSmallFileSize);
  EXPECT_EQ(find(std::string(1000, 'b') + "1", dir), b1);
  EXPECT_EQ(find(std::string(1000, 'b') + "2", dir), b2);
  EXPECT_EQ(find(std::string(1000, 'a') + "0", dir), std::nullopt);
  EXPECT_TRUE(find(std::string(1000, 'a') + "85", dir));
}

TEST_F(ConversationFile, ConcurrentWritersLoseNothing) {
  constexpr int kPerWriter = 30;
  // Two processes and two threads of this one, each with its own object on the same folder, while
  // a reader checks that every version it sees is whole. The processes are forked before any thread
  // starts (a child forked while another thread holds the allocator's lock never gets it) and wait
  // on a pipe, so all four writers start together.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      ConversationSessions mine(folder);
      for (int i = 0; i < kPerWriter; ++i) {
        if (!mine.create("w" + std::to_string(w) + "-" + std::to_string(i), "/w").ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  std::atomic<bool> done{false};
  std::atomic<int> read_errors{0};
  std::thread reader([&] {
    ConversationSessions mine(folder);
    while (!done) {
      if (!mine.find("w0-0", "/w").ok()) ++read_errors;
    }
  });
  ::close(gate[1]);  // end of file: the children start
  std::vector<std::thread> threads;
  for (int w = 2; w < 4; ++w) {
    threads.emplace_back([&, w] {
      ConversationSessions mine(folder);
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(mine.create("w" + std::to_string(w) + "-" + std::to_string(i), "/w").ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(read_errors, 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "conversations.json.invalid"));
  std::set<std::string> ids;
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      auto id = find("w" + std::to_string(w) + "-" + std::to_string(i), "/w");
      ASSERT_TRUE(id) << w << "-" << i;
      ids.insert(*id);
    }
  }
  EXPECT_EQ(ids.size(), 4u * kPerWriter);
  // No temporaries left behind.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(e.path().filename(), "conversations.json");
  }
}

}  // namespace
}  // namespace farwick

// The branch mirror against the walk of the whole branch: the same picks after any events.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "daemon/stream/branch_mirror.hpp"
#include "daemon/stream/snapshot_walk.hpp"
#include "platform/json_tree.hpp"

namespace farwick {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Feeds put and patch events to a BranchMirror and compares its picks with fixed lists or with a
// plain JSON tree. The fixed cases start from an empty mirror, apply their events in order and
// look at the picks after the last one. The random test applies each event to both the mirror and
// the tree, then compares the mirror with a walk of the whole tree after every step. Texts the
// mirror no longer holds are handed back through restore_text, so its state carries on from step
// to step. An event's data is the complete JSON text, path included.
struct Event {
  const char* name;
  std::string data;
};

// Both arguments are pasted in unescaped, and data must already be JSON: null deletes, while a
// string brings its own quotes, as in R"("done")".
Event put(const std::string& path, const std::string& data) {
  return {"put", R"({"path":")" + path + R"(","data":)" + data + "}"};
}
Event patch(const std::string& path, const std::string& data) {
  return {"patch", R"({"path":")" + path + R"(","data":)" + data + "}"};
}

// "c/m=text", or "c/m=?" for a pick whose text must be fetched.
std::vector<std::string> picks(const BranchMirror& mirror) {
  // The order of pending() is kept, so comparing these lists also checks the order of the picks.
  std::vector<std::string> out;
  for (const auto& p : mirror.pending()) out.push_back(p.conversation + "/" + p.message + "=" + p.text.value_or("?"));
  return out;
}

// Everything a pick needs: role user, status pending and a text that is not empty. Several cases
// below break just one of these and expect the message to drop out.
const std::string kPending = R"({"role":"user","status":"pending","text":"hi"})";

TEST(BranchMirror, EventsAndPicks) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> picked;
  };
  const std::string p = kPending;
  const std::string two = R"({"c":{"messages":{"m":)" + p + R"(,"n":)" + p + "}}}";
  // Each row lists what is left after its last event. With two holding m and n, a put of "done" at
  // m's status leaves only c/n=hi. Writing 1 below m's text turns that text into an object and
  // drops m, while a null there has nothing to delete and keeps it. In the mended rows a lone
  // surrogate or a stray byte becomes U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"initial put", {put("/", two)}, {"c/m=hi", "c/n=hi"}},
      {"put at / replaces everything", {put("/", two), put("/", R"({"d":{"messages":{"x":)" + p + "}}}")}, {"d/x=hi"}},
      {"branch deleted", {put("/", two), put("/", "null")}, {}},
      {"branch becomes a string", {put("/", two), put("/", R"("x")")}, {}},
      {"status put deep inside a message", {put("/", two), put("/c/messages/m/status", R"("done")")}, {"c/n=hi"}},
      {"new message", {put("/", "null"), put("/c/messages/m", p)}, {"c/m=hi"}},
      // Text is kept only while the message can be picked: written before the status, it must be fetched.
      {"field by field, text first", {put("/c/messages/m/text", R"("yo")"), put("/c/messages/m/role", R"("user")"),
                                      put("/c/messages/m/status", R"("pending")")}, {"c/m=?"}},
      {"field by field, text last", {put("/c/messages/m/role", R"("user")"), put("/c/messages/m/status", R"("pending")"),
                                     put("/c/messages/m/text", R"("yo")")}, {"c/m=yo"}},
      {"message deleted", {put("/", two), put("/c/messages/n", "null")}, {"c/m=hi"}},
      {"messages replaced", {put("/", two), put("/c/messages", R"({"z":)" + p + "}")}, {"c/z=hi"}},
      {"conversation deleted", {put("/", two), put("/c", "null")}, {}},
      {"messages become an array", {put("/", two), put("/c/messages", "[" + p + "]")}, {}},
      {"message becomes a string, then gets fields", {put("/", two), put("/c/messages/m", R"("s")"),
                                                       put("/c/messages/m/text", R"("t")")}, {"c/n=hi"}},
      {"text becomes an object", {put("/", two), put("/c/messages/m/text/x", "1")}, {"c/n=hi"}},
      {"null below a text changes nothing", {put("/", two), put("/c/messages/m/text/x", "null")}, {"c/m=hi", "c/n=hi"}},
      {"empty text", {put("/", two), put("/c/messages/m/text", R"("")")}, {"c/n=hi"}},
      {"not a user", {put("/", two), put("/c/messages/m/role", R"("assistant")")}, {"c/n=hi"}},
      {"writing below a string conversation", {put("/", R"({"c":"s"})"), put("/c/messages/m", p)}, {"c/m=hi"}},
      {"heartbeat is no conversation", {put("/", R"({"_heartbeat":{"status":"idle","messages":1}})")}, {}},
      {"patch with paths as keys", {put("/", two), patch("/", R"({"c/messages/m/status":"done","d/messages/x":)" + p + "}")},
       {"c/n=hi", "d/x=hi"}},
      {"patch at a message", {put("/", two), patch("/c/messages/m", R"({"status":"running","text":"new"})")}, {"c/n=hi"}},
      {"patch with a null child", {put("/", two), patch("/c/messages", R"({"m":null})")}, {"c/n=hi"}},
      {"patch of nothing but nulls creates nothing", {put("/", "null"), patch("/c/messages/m", R"({"status":null})")}, {}},
      {"byte order, whatever the server's", {put("/", R"({"z":{"messages":{"b":)" + p + R"(,"B":)" + p + R"(,"a":)" + p +
                                                      R"(}},"a":{"messages":{"x":)" + p + "}}}")},
       {"a/x=hi", "z/B=hi", "z/a=hi", "z/b=hi"}},
      {"repeated keys: the last wins", {put("/", R"({"c":{"messages":{"m":)" + p + R"(,"m":{"role":"user"}}}})")}, {}},
      {"repeated keys: a later pick wins", {put("/", R"({"c":{"messages":{"m":"x","m":)" + p + "}}}")}, {"c/m=hi"}},
      {"data before path", {{"put", R"({"data":)" + two + R"(,"path":"/"})"}}, {"c/m=hi", "c/n=hi"}},
      {"keep-alive changes nothing", {put("/", two), {"keep-alive", "null"}}, {"c/m=hi", "c/n=hi"}},
      {"mended strings", {put("/", R"({"c":{"messages":{"m":{"role":"user","status":"pending","text":"a\ud800b"}}}})")},
       {"c/m=a\xEF\xBF\xBD" "b"}},
      {"mended bytes", {put("/", "{\"c\":{\"messages\":{\"m\":{\"role\":\"user\",\"status\":\"pending\",\"text\":\"a\xFF\"}}}}")},
       {"c/m=a\xEF\xBF\xBD"}},
      // The text was dropped while done; the caller must fetch it again.
      {"pending again after done", {put("/", two), put("/c/messages/m/status", R"("done")"),
                                    put("/c/messages/m/status", R"("pending")")}, {"c/m=?", "c/n=hi"}},
      {"pending again, new text arrives", {put("/", two), put("/c/messages/m/status", R"("done")"),
                                           patch("/c/messages/m", R"({"status":"pending","text":"again"})")},
       {"c/m=again", "c/n=hi"}},
  };
  for (const auto& c : cases) {
    // A fresh mirror for each case, so no row depends on the rows before it.
    BranchMirror mirror;
    for (const auto& e : c.events) ASSERT_TRUE(mirror.apply(e.name, e.data)) << c.name << ": " << e.data;
    EXPECT_EQ(picks(mirror), c.picked) << c.name;
  }
}

TEST(BranchMirror, RestoredTextAndSideFields) {
  BranchMirror mirror;
  EXPECT_FALSE(mirror.has_snapshot());
  // Message k has neither role nor status and is never a pick, yet its cancel flag must be known.
  // The computer of d is a number, which counts as none.
  ASSERT_TRUE(mirror.apply("put", put("/", R"({"c":{"computer":"box-1","messages":{"m":)" + kPending + R"(,"k":{"cancel":true}}},
                                            "d":{"computer":7}})").data));
  EXPECT_TRUE(mirror.has_snapshot());
  EXPECT_EQ(mirror.computer("c"), "box-1");
  EXPECT_EQ(mirror.computer("d"), std::nullopt);
  EXPECT_TRUE(mirror.cancel_requested("c", "k"));
  EXPECT_FALSE(mirror.cancel_requested("c", "m"));
  // The key messages/k/cancel is a path, so the patch changes that one field and leaves the rest
  // of the conversation alone. Only a true boolean requests a cancel, so "yes" withdraws it.
  ASSERT_TRUE(mirror.apply("patch", patch("/c", R"({"computer":"box-2","messages/k/cancel":"yes"})").data));
  EXPECT_EQ(mirror.computer("c"), "box-2");
  EXPECT_FALSE(mirror.cancel_requested("c", "k"));

  EXPECT_FALSE(mirror.restore_text("c", "m", "other")) << "the text is there already";
  // Leaving pending makes the mirror drop the text, and coming back does not bring it again. That
  // is the state in which restore_text has something to fill in.
  ASSERT_TRUE(mirror.apply("put", put("/c/messages/m/status", R"("done")").data));
  ASSERT_TRUE(mirror.apply("put", put("/c/messages/m/status", R"("pending")").data));
  EXPECT_EQ(picks(mirror), std::vector<std::string>{"c/m=?"});
  // An empty text or an unknown message is refused and must leave the pick open, so that the real
  // text can still be restored below.
  EXPECT_FALSE(mirror.restore_text("c", "m", ""));
  EXPECT_FALSE(mirror.restore_text("c", "zz", "t"));
  EXPECT_TRUE(mirror.restore_text("c", "m", "fetched"));
  EXPECT_EQ(picks(mirror), std::vector<std::string>{"c/m=fetched"});
}

TEST(BranchMirror, UnusableEventsEmptyIt) {
  // The last row gives its length, 25, because a string built from the bare literal would end at
  // the NUL and test a cut-off event instead.
  const std::pair<const char*, std::string> bad[] = {
      {"put", R"({"path":"/","data":)"},                    // cut short
      {"put", R"({"data":{}})"},                            // no path
      {"put", R"({"path":"/"})"},                           // no data
      {"put", R"({"path":5,"data":{}})"},
      {"put", R"([1])"},
      {"patch", R"({"path":"/","data":"x"})"},              // a patch's data is an object
      {"put", std::string("{\"path\":\"/\",\"data\":\"a\0b\"}", 25)},  // a NUL byte
  };
  for (const auto& b : bad) {
    BranchMirror mirror;
    // The mirror starts with one pick, so an empty list afterwards shows that the bad event
    // cleared it and not that it was empty all along.
    ASSERT_TRUE(mirror.apply("put", put("/", R"({"c":{"messages":{"m":)" + kPending + "}}}").data));
    auto r = mirror.apply(b.first, b.second);
    ASSERT_FALSE(r) << b.second;
    // The refusal has to come with an emptied mirror: picks kept from before an unreadable event
    // might no longer match the branch.
    EXPECT_EQ(r.kind(), ErrorKind::Invalid);
    EXPECT_TRUE(mirror.pending().empty()) << b.second;
    EXPECT_FALSE(mirror.has_snapshot());
  }
}

// ---- differential: the mirror against a plain tree walked by find_pending_prompts ----------


// A random value shaped like a branch most of the time, with the wrong types now and then.
ordered random_value(std::mt19937& rng, int depth) {
  // A name listed twice is drawn twice as often: "messages" comes up in two of three draws at its
  // level.
  auto pick = [&](std::initializer_list<const char*> xs) { return *(xs.begin() + rng() % xs.size()); };
  // Of ten rolls, 0 gives null, 1 a string, 2 a number and 3 an array; 4 to 9 give an object, or a
  // boolean once depth reaches 5. That bound on depth keeps objects from nesting without end.
  const int roll = static_cast<int>(rng() % 10);
  if (roll == 0) return nullptr;
  if (roll == 1) return pick({"user", "pending", "x", ""});
  if (roll == 2) return static_cast<int>(rng() % 3);
  // The element is made at depth 5, so it can be a scalar or another array but never an object.
  // Each further array needs another roll of 3, so the nesting soon ends.
  if (roll == 3 && depth != 4) return ordered::array({random_value(rng, 5)});
  if (roll == 3 || depth >= 5) return rng() % 2 == 0;
  ordered obj = ordered::object();
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    // Depth counts levels below the branch: 0 makes the branch, 1 a conversation, 2 its messages,
    // 3 one message, and deeper levels the values in its fields.
    switch (depth) {
      case 0: obj[pick({"c", "d", "_heartbeat"})] = random_value(rng, 1); break;
      case 1:
        if (rng() % 3 == 0) {
          obj["computer"] = pick({"box", "other"});
        } else {
          obj[pick({"messages", "messages", "title"})] = random_value(rng, 2);
        }
        break;
      case 2: obj[pick({"m", "n", "o"})] = random_value(rng, 3); break;
      case 3:
        // All three fields are set first, so a good share of messages can be picked: 3/4 user
        // times 2/3 pending times 2/3 with a text is about one in three. The random overwrite
        // below then spoils some of them.
        obj["role"] = rng() % 4 ? "user" : "assistant";
        obj["status"] = rng() % 3 ? "pending" : "done";
        obj["text"] = pick({"hi", "yo", ""});
        if (rng() % 4 == 0) obj["cancel"] = true;
        if (rng() % 4 == 0) obj[pick({"role", "text", "x"})] = random_value(rng, 4);
        break;
      default: obj[pick({"text", "x"})] = random_value(rng, depth + 1); break;
    }
  }
  return obj;
}

// Segments for the levels [from, to) below the branch, each led by '/'.
std::string random_path(std::mt19937& rng, int from, int to) {
  static const std::vector<std::vector<const char*>> levels = {
      {"c", "d", "_heartbeat"}, {"messages", "messages", "computer", "title"}, {"m", "n", "o"},
      {"status", "text", "role", "cancel", "x"}, {"x", "y"}, {"z"}};
  std::string out;
  for (int i = from; i < to; ++i) {
    // Levels past the end of the table reuse its last row, so from 5 to 7 gives "/z/z". An empty
    // range gives an empty string.
    const auto& level = levels[std::min<std::size_t>(static_cast<std::size_t>(i), levels.size() - 1)];
    out += std::string("/") + level[rng() % level.size()];
  }
  return out;
}

void expect_same(BranchMirror& mirror, const json& tree, const std::string& step) {
  // The walk over the dumped tree is the reference. A json object keeps its keys sorted by bytes,
  // and the picks are compared index by index, so the mirror must give that same order.
  auto want = find_pending_prompts(tree.dump());
  ASSERT_TRUE(want) << want.error();
  auto got = mirror.pending();
  ASSERT_EQ(got.size(), want->size()) << step << "\n" << tree.dump();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& w = want.value()[i];
    ASSERT_EQ(got[i].conversation + "/" + got[i].message, w.conversation + "/" + w.message) << step;
    if (got[i].text) {
      ASSERT_EQ(*got[i].text, w.text) << step;
    } else {
      ASSERT_TRUE(mirror.restore_text(w.conversation, w.message, w.text)) << step;  // as the relay would fetch it
    }
  }
  // These are all the conversation names the generators can produce, as m, n and o are for
  // messages, so a stray entry for any of them would show up.
  for (const char* c : {"c", "d", "_heartbeat"}) {
    // Each level is checked before it is entered, because random events put strings, numbers and
    // arrays anywhere and a const json may not be indexed with a key it lacks.
    const json* conv = tree.is_object() && tree.contains(c) ? &tree[c] : nullptr;
    const json* computer = conv && conv->is_object() && conv->contains("computer") ? &(*conv)["computer"] : nullptr;
    const auto want_computer = computer && computer->is_string() ? std::optional<std::string>(*computer) : std::nullopt;
    auto got_computer = mirror.computer(c);
    ASSERT_EQ(got_computer ? std::optional<std::string>(*got_computer) : std::nullopt, want_computer) << step;
    for (const char* m : {"m", "n", "o"}) {
      const json* msg = conv && conv->is_object() && conv->contains("messages") && (*conv)["messages"].is_object() &&
                                (*conv)["messages"].contains(m)
                            ? &(*conv)["messages"][m]
                            : nullptr;
      // Only the boolean true counts; a number, a string or an object in this field is no request.
      const bool want_cancel = msg && msg->is_object() && msg->contains("cancel") && (*msg)["cancel"] == true;
      ASSERT_EQ(mirror.cancel_requested(c, m), want_cancel) << step << " " << c << "/" << m;
    }
  }
}

TEST(BranchMirror, SameAsTheWalkAfterRandomEvents) {
  // The seeds are fixed, and the seed, step and event stand in the failure text, so a failing step
  // can be found again.
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    BranchMirror mirror;
    json tree = nullptr;
    for (int step = 0; step < 40; ++step) {
      // The first step is a put at "/", which gives the mirror its snapshot; later steps are puts
      // two times in three.
      const bool is_put = step == 0 || rng() % 3 != 0;
      const int depth = step == 0 ? 0 : static_cast<int>(rng() % 6);
      const std::string path = depth == 0 ? "/" : random_path(rng, 0, depth);
      // An ordered value keeps its keys as they were drawn, so the event text is not sorted and
      // the mirror cannot rely on the sender's order.
      ordered data;
      if (is_put) {
        data = random_value(rng, depth);
      } else {
        data = ordered::object();
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) {
          // With 0 the key is empty, with 1 a single name, with 2 a path of two names. The value
          // is drawn for the level where the key ends, so its shape usually fits.
          const int below = static_cast<int>(rng() % 3);
          std::string key = random_path(rng, depth, depth + below);
          if (!key.empty()) key.erase(0, 1);  // "m/status": a key of several segments
          data[key] = random_value(rng, depth + below);
        }
      }
      const std::string name = is_put ? "put" : "patch";
      const std::string event = ordered{{"path", path}, {"data", data}}.dump();
      ASSERT_TRUE(mirror.apply(name, event)) << event;
      // The same change goes into the plain tree before the comparison; skipping it for any event
      // would leave the two sides apart from then on.
      tree_apply(tree, name == "put", path, data);
      expect_same(mirror, tree, "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + event);
    }
  }
}

}  // namespace
}  // namespace farwick

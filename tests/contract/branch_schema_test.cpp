// The C++ side of the branch's records against tests/contract/branch_records.json, which
// tests/contract/branch_schema.test.mjs reads for the JavaScript side: a name changed on one side
// only fails here or there at once.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/branch_schema.hpp"
#include "platform/db_address.hpp"

namespace farwick {
namespace {

using nlohmann::json;
namespace s = schema;

// Holds the builders and readers of the branch's records to one shared fixture: builders get the
// fixture's "given" values and must produce its records, readers get stored records and must
// produce its "read" values. The small *_json helpers turn what a reader returns into JSON of the
// fixture's shape, with null for whatever is absent. The file is parsed once, on the first call,
// and shared as a const object by all the tests, so a key looked up with operator[] has to exist
// in it.
const json& fixture() {
  static const json f = [] {
    std::ifstream in(FARWICK_SOURCE_DIR "/tests/contract/branch_records.json");
    return json::parse(in);
  }();
  return f;
}

// Parsed again as plain JSON: the fixture compares values, not the order of keys.
json plain(const nlohmann::ordered_json& j) { return json::parse(j.dump()); }

// Keeps "no value" apart from a real zero: an empty optional gives null, while one that holds 0
// gives 0.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// A message without a claim or without progress gets null for the whole nested object, not an
// object of empty fields, and the fixture's "read" values have to be written the same way.
json message_json(const s::Message& m) {
  json claim = m.claimed_by ? json{{"computer", m.claimed_by->computer}, {"host", m.claimed_by->host}} : json(nullptr);
  json progress = m.progress ? json{{"text", m.progress->text},
                                    {"step", m.progress->step},
                                    {"updated", or_null(m.progress->updated)},
                                    {"live", or_null(m.progress->live)}}
                             : json(nullptr);
  return {{"role", m.role},       {"status", m.status},   {"text", m.text},          {"timestamp", or_null(m.timestamp)},
          {"cancel", m.cancel},   {"claimedBy", claim},   {"progress", progress},    {"costUsd", or_null(m.cost_usd)},
          {"durationMs", or_null(m.duration_ms)}, {"prompt", m.prompt}, {"mode", m.mode}, {"model", m.model}};
}

// Serves both the presence and the heartbeat rows of the reader test, since both readers return a
// Presence.
json presence_json(const s::Presence& p) {
  return {{"status", p.status}, {"hostname", p.hostname}, {"version", p.version}, {"lastSeen", or_null(p.last_seen)}};
}

TEST(BranchSchemaContract, PathsAreTheFixtures) {
  const json& paths = fixture()["paths"];
  // Fetches argument i of the path called name; "given" lists the arguments in the order the
  // builder takes them.
  auto given = [&](const char* name, std::size_t i) { return paths[name]["given"][i].get<std::string>(); };
  // Chunk numbers are read as 64-bit unsigned values, the other arguments as strings.
  auto number = [&](const char* name, std::size_t i) { return paths[name]["given"][i].get<std::uint64_t>(); };
  // The first member of each row is the key in the fixture's "paths" as well as the label in a
  // failure, so it must match the fixture letter for letter. A path added to the fixture is
  // checked only once it has a row here.
  const std::vector<std::pair<const char*, DbPath>> rows = {
      {"branch", s::branch()},
      {"heartbeat", s::heartbeat()},
      {"conversation", s::conversation(given("conversation", 0))},
      {"conversation computer", s::conversation_computer(given("conversation computer", 0))},
      {"messages", s::messages(given("messages", 0))},
      {"message", s::message(given("message", 0), given("message", 1))},
      {"message status", s::message_field(given("message status", 0), given("message status", 1), s::kStatus)},
      {"message text", s::message_field(given("message text", 0), given("message text", 1), s::kText)},
      {"message progress", s::message_field(given("message progress", 0), given("message progress", 1), s::kProgress)},
      {"message cancel", s::message_field(given("message cancel", 0), given("message cancel", 1), s::kCancel)},
      {"progress chunks", s::progress_chunks(given("progress chunks", 0), given("progress chunks", 1))},
      {"progress chunk", s::progress_chunk(given("progress chunk", 0), given("progress chunk", 1), number("progress chunk", 2))},
      {"progress chunk past a million",
       s::progress_chunk(given("progress chunk past a million", 0), given("progress chunk past a million", 1),
                         number("progress chunk past a million", 2))},
      {"conversation permissions", s::conversation_permissions(given("conversation permissions", 0))},
      {"conversation settings", s::conversation_settings(given("conversation settings", 0))},
      {"approval", s::approval(given("approval", 0), given("approval", 1), given("approval", 2))},
      {"devices", s::devices()},
      {"device", s::device(given("device", 0))},
      {"vapid", s::vapid()},
      {"conversation session", s::conversation_session(given("conversation session", 0))},
      {"session request", s::session_request(given("session request", 0))},
      {"session request answer", s::session_request_answer(given("session request answer", 0))},
  };
  // The path is converted to JSON, so the fixture's form of it can be compared directly.
  for (const auto& [name, path] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(json(path), paths[name]["path"]);
  }
  // This one is a key, not a path, so it stands outside the table and is compared with "key".
  EXPECT_EQ(s::presence_key(given("presence key", 0)), paths["presence key"]["key"]);
  // The branch itself sits below the sessions node.
  const std::string address = DbAddress("http://db", "u1", "t").branch();
  // The fixture holds only the middle of the address. The base comes before it, and the suffix
  // carries the third constructor argument, here "t", as the auth parameter.
  EXPECT_EQ(address, "http://db" + paths["branch"]["address"].get<std::string>() + ".json?auth=t");
}

TEST(BranchSchemaContract, BuildersWriteTheFixtureRecords) {
  const json& r = fixture()["records"];
  // The explicit reference return type hands out the fixture's own object; a plain auto return
  // would copy it on each call.
  auto given = [&](const char* name) -> const json& { return r[name]["given"]; };
  // Returns the raw JSON value, so that each caller chooses the number type: double for the cost,
  // a 64-bit integer for the duration. A key left out gives nullopt, which differs from a key
  // holding 0.
  auto opt_number = [](const json& g, const char* key) { return g.contains(key) ? std::optional<json>(g[key]) : std::nullopt; };
  // Builds an Answer from a fixture row. "text" and "error" are required; a missing cost or
  // duration leaves that member as Answer sets it up, and the missing strings become empty. That
  // way one helper serves the plain, the failed and the changed answer.
  const auto answer_of = [&](const json& g) {
    s::Answer a{g["text"], g["error"]};
    if (auto cost = opt_number(g, "costUsd")) a.cost_usd = cost->get<double>();
    if (auto ms = opt_number(g, "durationMs")) a.duration_ms = ms->get<std::int64_t>();
    a.prompt = g.value("prompt", "");
    a.mode = g.value("mode", "");
    a.model = g.value("model", "");
    a.changes = g.value("changes", "");
    return a;
  };
  // "computer" has to be present in the row even when there is none, because the choice is made on
  // an explicit null and not on a missing key.
  const auto computer_of = [](const json& g) {
    return g["computer"].is_null() ? std::nullopt : std::optional<std::string>(g["computer"].get<std::string>());
  };
  // Shared by two rows, which differ only in what the fixture gives for the request, such as the
  // file.
  const auto diff_of = [](const json& g) {
    return s::run_diff_request(g["computer"].get<std::string>(), g["conversation"].get<std::string>(),
                               g["message"].get<std::string>(), g["file"].get<std::string>());
  };
  // Rows hold ordered_json, the type the builders return; the order of keys is dropped only at the
  // comparison below. Each name must be a key of "records", as it is used to look up both the
  // given values and the expected record.
  const std::vector<std::pair<const char*, nlohmann::ordered_json>> rows = {
      {"conversation", s::conversation_record(computer_of(given("conversation")))},
      {"conversation on a computer", s::conversation_record(computer_of(given("conversation on a computer")))},
      {"prompt", s::prompt_record(given("prompt")["text"].get<std::string>())},
      {"claim", s::claim_record(given("claim")["computer"].get<std::string>(), given("claim")["host"].get<std::string>())},
      {"answer", s::answer_record(answer_of(given("answer")))},
      {"failed answer", s::answer_record(answer_of(given("failed answer")))},
      {"answer with changes", s::answer_record(answer_of(given("answer with changes")))},
      {"progress", s::progress_record(given("progress")["text"].get<std::string>(), given("progress")["step"].get<std::string>())},
      {"cancel", s::cancel_record()},
      {"approval request", s::approval_record(given("approval request")["tool"].get<std::string>(),
                                              given("approval request")["details"].get<std::string>())},
      {"plan request", s::approval_record(given("plan request")["tool"].get<std::string>(),
                                          given("plan request")["details"].get<std::string>(), s::kKindPlan,
                                          given("plan request")["plan"].get<std::string>())},
      {"question request", s::approval_record(given("question request")["tool"].get<std::string>(),
                                              given("question request")["details"].get<std::string>(),
                                              s::kKindQuestion, given("question request")["questions"].get<std::string>())},
      {"allow decision", s::decision_record(given("allow decision")["allow"].get<bool>(),
                                            given("allow decision")["message"].get<std::string>())},
      {"deny decision", s::decision_record(given("deny decision")["allow"].get<bool>(),
                                           given("deny decision")["message"].get<std::string>())},
      {"heartbeat", s::heartbeat_record(s::Beat{given("heartbeat")["hostname"], given("heartbeat")["status"],
                                                given("heartbeat")["uptime"].get<unsigned long long>()})},
      {"device", s::device_record(given("device")["name"].get<std::string>(),
                                  s::DeviceChoices{given("device")["needsMe"], given("device")["answers"],
                                                   given("device")["failures"]},
                                  given("device")["subscription"].get<std::string>())},
      {"subscription text", nlohmann::ordered_json(s::subscription_text(
                                given("subscription text")["endpoint"].get<std::string>(),
                                given("subscription text")["p256dh"].get<std::string>(),
                                given("subscription text")["auth"].get<std::string>()))},
      {"presence", s::presence_record(given("presence")["status"].get<std::string>(),
                                      given("presence")["hostname"].get<std::string>(),
                                      given("presence")["version"].get<std::string>())},
      {"session list request", s::session_list_request(given("session list request")["computer"].get<std::string>(),
                                                       given("session list request")["project"].get<std::string>())},
      {"run diff request", diff_of(given("run diff request"))},
      {"run diff request of every file", diff_of(given("run diff request of every file"))},
      {"session history request",
       s::session_history_request(given("session history request")["computer"].get<std::string>(), std::nullopt,
                                  given("session history request")["session"].get<std::string>(),
                                  given("session history request")["before"].get<std::int64_t>())},
  };
  // Catches a record that was added to the fixture without a row above. It is an EXPECT, so a
  // wrong count still lets the rows that are there be compared.
  EXPECT_EQ(rows.size(), r.size()) << "every record of the fixture has a row here";
  for (const auto& [name, built] : rows) {
    SCOPED_TRACE(name);
    // plain() turns the ordered record into ordinary JSON, so two records with the same values in
    // another key order count as equal.
    EXPECT_EQ(plain(built), r[name]["record"]);
  }
}

// Every stored record goes through the reader of its kind, is turned back into JSON by hand and is
// compared once at the end of the loop. Fields a reader fills in for a sparse record therefore
// show up in the fixture's "read".
TEST(BranchSchemaContract, ReadersReadTheFixtureRecords) {
  for (const auto& [name, row] : fixture()["stored"].items()) {
    SCOPED_TRACE(name);
    // Rows without a "kind" are messages, so only the other kinds need to name theirs.
    const std::string kind = row.value("kind", "message");
    json read;
    if (kind == "message") {
      auto m = s::read_message(row["record"]);
      // Leaves the whole test at the first refused record, because the lines after it dereference
      // the result.
      ASSERT_TRUE(m);
      read = message_json(*m);
      // The ordered reader (the claim's) reads the same.
      auto ordered = s::read_message(nlohmann::ordered_json::parse(row["record"].dump()));
      ASSERT_TRUE(ordered);
      // Both JSON types must give the same message; comparing with the first result avoids a
      // second expected value in the fixture.
      EXPECT_EQ(message_json(*ordered), read);
    } else if (kind == "conversation") {
      auto c = s::read_conversation(row["record"]);
      ASSERT_TRUE(c);
      read = {{"computer", c->computer}, {"createdAt", or_null(c->created_at)}};
    } else if (kind == "presence") {
      auto p = s::read_presence(row["record"]);
      ASSERT_TRUE(p);
      read = presence_json(*p);
    } else if (kind == "approval") {
      auto a = s::read_approval(row["record"]);
      ASSERT_TRUE(a);
      read = {{"kind", a->kind},         {"tool", a->tool},         {"details", a->details},
              {"plan", a->plan},         {"questions", a->questions}, {"requested", or_null(a->requested)},
              {"decision", a->decision}, {"message", a->message},   {"then", a->then},
              {"answers", a->answers}};
    } else if (kind == "device") {
      auto d = s::read_device(row["record"]);
      ASSERT_TRUE(d);
      // The reader keeps the three choices in a nested struct, while the fixture lists them flat
      // beside the name.
      read = {{"name", d->name}, {"needsMe", d->choices.needs_me}, {"answers", d->choices.answers},
              {"failures", d->choices.failures}, {"subscription", d->subscription}};
    } else {
      // Any kind not named above ends up here, so a new kind needs its own branch before this one
      // or it is read as a heartbeat.
      auto p = s::read_heartbeat(row["record"]);
      ASSERT_TRUE(p);
      read = presence_json(*p);
    }
    // One comparison for all kinds; each branch above must have set read, which otherwise stays
    // null.
    EXPECT_EQ(read, row["read"]);
  }
  // Not a record at all.
  EXPECT_FALSE(s::read_message(json("text")));
  // An array is JSON but not an object, and the reader has to answer with no value.
  EXPECT_FALSE(s::read_presence(json::array()));
}

json changes_json(const s::RunChangesRecord& c) {
  // Starts as an explicit empty array: a default json is null, so a run without files would give
  // null where the fixture has [].
  json files = json::array();
  for (const auto& f : c.files) {
    files.push_back({{"path", f.path}, {"from", f.from}, {"kind", f.kind}, {"binary", f.binary},
                     {"added", f.added}, {"removed", f.removed}, {"size", or_null(f.size)}});
  }
  return {{"git", c.git}, {"files", files}, {"more", c.more}, {"added", c.added}, {"removed", c.removed}};
}

// The inverse of changes_json, used to feed the writer. It is strict, as a missing or mistyped
// field in the fixture is a mistake in the fixture; the lenient reading under test is
// read_changes.
s::RunChangesRecord changes_of(const json& r) {
  s::RunChangesRecord c;
  c.git = r["git"];
  for (const auto& f : r["files"]) {
    // Filled by position, so it follows the member order of ChangedFile. The size starts empty and
    // is set on the next line only when the fixture has a number, because converting null to an
    // integer would throw.
    s::ChangedFile file{f["path"], f["from"], f["kind"], f["binary"], f["added"], f["removed"], std::nullopt};
    if (!f["size"].is_null()) file.size = f["size"].get<std::int64_t>();
    c.files.push_back(std::move(file));
  }
  c.more = r["more"];
  c.added = r["added"];
  c.removed = r["removed"];
  return c;
}

// What a run changed: written exactly as the fixture's text, read back whole, summed up in a line;
// and a text from the branch read leniently, whatever its fields hold.
TEST(BranchSchemaContract, ChangesTextsAndSummaries) {
  for (const auto& [name, row] : fixture()["changes"]["texts"].items()) {
    SCOPED_TRACE(name);
    const auto record = changes_of(row["record"]);
    // Compared as a string, unlike the records above, so the order of keys and the spacing count
    // here.
    EXPECT_EQ(s::changes_text(record), row["text"].get<std::string>());
    auto read = s::read_changes(row["text"].get<std::string>());
    ASSERT_TRUE(read);
    // Compares what was read with the record the text came from, which closes the circle from
    // record to text and back.
    EXPECT_EQ(changes_json(*read), row["record"]);
    EXPECT_EQ(s::changes_summary(*read), row["summary"].get<std::string>());
  }
  for (const auto& [name, row] : fixture()["changes"]["read"].items()) {
    SCOPED_TRACE(name);
    auto read = s::read_changes(row["text"].get<std::string>());
    // A null "read" marks a text that must be refused altogether. Such a row is done at this
    // point, since there is no record to sum up.
    if (row["read"].is_null()) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(changes_json(*read), row["read"]);
    // The summary is made from the leniently read record, so values the reader replaced or dropped
    // are already settled when it is worded.
    EXPECT_EQ(s::changes_summary(*read), row["summary"].get<std::string>());
  }
  EXPECT_EQ(s::answer_changes(json{{"changes", "x"}}), "x");
  // A value of the wrong type counts as no changes: the number 3 gives an empty string rather than
  // an exception.
  EXPECT_EQ(s::answer_changes(json{{"changes", 3}}), "");
  // Takes the record the builder test expects and reads it from the other end, so the writer and
  // the reader of this request are tied to the same names.
  const auto asked = s::read_run_diff_request(fixture()["records"]["run diff request"]["record"]);
  EXPECT_EQ(asked.conversation, "c1");
  EXPECT_EQ(asked.message, "-Nanswer1");
  EXPECT_EQ(asked.file, "src/app.ts");
}

// The records as read back are what the builders wrote: a prompt reads as a pending prompt.
TEST(BranchSchemaContract, APromptBuiltReadsAsPending) {
  // Goes through plain JSON, so the record passes the same reader type as the stored ones.
  auto m = s::read_message(plain(s::prompt_record("hi")));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->pending_prompt());
  // A prompt nobody has claimed must not look as if computer "x" were working on it; the two
  // states are checked on the same record.
  EXPECT_FALSE(m->processing_on("x"));
}

}  // namespace
}  // namespace farwick

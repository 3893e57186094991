// The C++ side of the attachment records and presence features of tests/contract/branch_records.json
// ("attachments"); tests/contract/attachment_records.test.mjs reads the same for the JavaScript side.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/branch_texts.hpp"
#include "platform/branch_schema.hpp"

namespace farwick {
namespace {

using nlohmann::json;
namespace s = schema;

// Checks the attachment paths, keys, field names, metadata and presence features against one
// shared JSON fixture. The fixture is read on the first call and kept in a function-local static,
// so every test compares with the same parsed object. A file that cannot be opened leaves the
// stream empty, and json::parse then throws. The returned object is const, so indexing it with a
// key the fixture lacks is undefined in nlohmann::json; the keys used below have to exist.
const json& section() {
  static const json f = [] {
    std::ifstream in(FARWICK_SOURCE_DIR "/tests/contract/branch_records.json");
    return json::parse(in)["attachments"];
  }();
  return f;
}

// A refused text becomes JSON null, so a fixture row can state "read": null and be compared in the
// same way as a row that holds a record.
json meta_json(const std::optional<s::AttachmentMeta>& m) {
  if (!m) return nullptr;
  return {{"name", m->name}, {"type", m->type}, {"size", m->size}, {"sha256", m->sha256}, {"chunks", m->chunks}};
}

TEST(AttachmentRecordsContract, PathsKeysAndPlaces) {
  const json& p = section()["paths"];
  // Picks argument i of a named path; the order of "given" in the fixture is the order of the
  // builder's parameters.
  auto g = [&](const char* name, std::size_t i) { return p[name]["given"][i].get<std::string>(); };
  EXPECT_EQ(json(s::conversation_attachments(g("conversation attachments", 0))), p["conversation attachments"]["path"]);
  EXPECT_EQ(json(s::prompt_attachments(g("prompt attachments", 0), g("prompt attachments", 1))),
            p["prompt attachments"]["path"]);
  EXPECT_EQ(json(s::attachment_chunks(g("attachment chunks", 0), g("attachment chunks", 1), g("attachment chunks", 2))),
            p["attachment chunks"]["path"]);
  // Each row is a pair of the number and the key expected for it.
  for (const auto& row : section()["keys"]["attachment"]) EXPECT_EQ(s::attachment_key(row[0].get<int>()), row[1]);
  for (const auto& row : section()["keys"]["chunk"]) EXPECT_EQ(s::attachment_chunk_key(row[0].get<std::uint64_t>()), row[1]);
  // In each field row the last element is the expected name and those before it are the arguments,
  // so "chunk" has three elements and the other two have two.
  const json& f = section()["fields"];
  EXPECT_EQ(text_field::attachment_meta(f["meta"][0].get<std::string>()), f["meta"][1]);
  EXPECT_EQ(text_field::attachment_thumb(f["thumb"][0].get<std::string>()), f["thumb"][1]);
  EXPECT_EQ(text_field::attachment_chunk(f["chunk"][0].get<std::string>(), f["chunk"][1].get<std::string>()), f["chunk"][2]);
  EXPECT_EQ(section()["too old"], s::kAttachmentsTooOld);
}

TEST(AttachmentRecordsContract, MetaIsWrittenAndReadAsTheFixtures) {
  const json& g = section()["meta"]["given"];
  // Filled by position, so this line depends on the order of AttachmentMeta's members.
  const s::AttachmentMeta meta{g["name"], g["type"], g["size"], g["sha256"], g["chunks"]};
  EXPECT_EQ(s::attachment_meta_text(meta), section()["meta"]["record"]);
  // Reads back the text just written, which shows that no field is lost between the writer and the
  // reader.
  EXPECT_EQ(s::read_attachment_meta(s::attachment_meta_text(meta)), meta);
  for (const auto& row : section()["meta texts"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    EXPECT_EQ(meta_json(s::read_attachment_meta(row["text"].get<std::string>())), row["read"]);
  }
}

TEST(AttachmentRecordsContract, FeaturesAreReadAsTheFixtures) {
  for (const auto& row : section()["features"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    const s::Features f = s::read_features(row["record"]);
    EXPECT_EQ((json{{"attachments", f.attachments}, {"changes", f.changes}}), row["read"]);
  }
  // The presence record built on this side has to announce both features itself. It goes through
  // text first to become plain JSON.
  EXPECT_EQ(s::read_features(json::parse(s::presence_record("idle", "desk", "1").dump())), (s::Features{true, true}));
}

}  // namespace
}  // namespace farwick

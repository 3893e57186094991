// An attachment's description and chunks as the relay opens them from the branch: what a client
// writes (attachment_record) opens at its place; a description that does not agree with its size,
// a chunk too big, moved or plain under a key, and a prompt's node with other keys are refused.
#include <gtest/gtest.h>

#include <memory>

#include "crypto/account_key.hpp"
#include "crypto/attachment_records.hpp"
#include "crypto/sha256.hpp"
#include "daemon/attachments/branch_attachments.hpp"

namespace farwick {
namespace {

using nlohmann::json;

// Seals descriptions and chunks with BranchTexts and opens them again at the same place or at
// another one. A single keyed instance, made on first use and shared by the tests, does the
// sealing, so a value sealed in one call can be opened in a later one. A default-constructed
// BranchTexts gives the form without a key. The cases go from a lone description, through single
// chunks and the keys of a prompt's node, to a whole record that is written, opened and joined
// again.
const BranchTexts& sealing() {
  static const BranchTexts t("uid1", std::make_shared<const AccountKeys>(make_account_key().value()));
  return t;
}

// The hash is that of "x" whatever size is asked for, so this text can show only whether size and
// chunk count agree, not whether content matches.
std::string meta_text(std::int64_t size, std::int64_t chunks) {
  return schema::attachment_meta_text({"a.bin", "application/octet-stream", size, sha256_hex("x"), chunks});
}

TEST(BranchAttachments, ADescriptionMustAgreeWithItsSize) {
  const std::int64_t piece = schema::kAttachmentChunkBytes;
  struct Case {
    const char* name;
    std::int64_t size, chunks;
    bool taken;
  };
  // The accepted count is the size divided by the chunk size, rounded up, except that size 0 still
  // has one chunk: piece + 1 needs 2. The row above the prompt limit has a fitting count, so only
  // the limit can refuse it.
  const Case cases[] = {
      {"empty, one chunk", 0, 1, true},
      {"one byte", 1, 1, true},
      {"exactly one chunk", piece, 1, true},
      {"one byte more", piece + 1, 2, true},
      {"the most a prompt brings", schema::kAttachmentBytesPerPrompt, schema::kAttachmentBytesPerPrompt / piece, true},
      {"more than a prompt brings", schema::kAttachmentBytesPerPrompt + 1, schema::kAttachmentBytesPerPrompt / piece + 1, false},
      {"too few chunks for the size", piece + 1, 1, false},
      {"more chunks than the size needs", 10, 2, false},
  };
  // The null pointer selects the instance without a key, so each case runs sealed and plain and
  // must get the same verdict.
  for (const BranchTexts* texts : {&sealing(), static_cast<const BranchTexts*>(nullptr)}) {
    const BranchTexts plain;
    const BranchTexts& t = texts ? *texts : plain;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (t.sealing() ? " (sealed)" : " (plain)"));
      const json value = t.seal("c1", "m1", text_field::attachment_meta("a0"), meta_text(c.size, c.chunks)).value();
      auto meta = open_attachment_meta(t, "c1", "m1", "a0", value);
      EXPECT_EQ(bool(meta), c.taken);
      if (!meta) {
        EXPECT_EQ(meta.error(), kAttachmentNotWhole);
      }
    }
  }
  // Under a key: plain, at another attachment's place, or not a text at all.
  const std::string plain_meta = meta_text(1, 1);
  EXPECT_FALSE(open_attachment_meta(sealing(), "c1", "m1", "a0", json(plain_meta)));
  const json elsewhere = sealing().seal("c1", "m1", text_field::attachment_meta("a1"), plain_meta).value();
  EXPECT_FALSE(open_attachment_meta(sealing(), "c1", "m1", "a0", elsewhere));
  EXPECT_FALSE(open_attachment_meta(sealing(), "c1", "m1", "a0", json::object()));
}

TEST(BranchAttachments, ChunksOpenOnlyAtTheirPlaceAndWithinTheirSize) {
  // The byte 0xFE never occurs in valid UTF-8, so this chunk comes back whole only if it is
  // carried as bytes and not mended as text.
  const std::string piece(schema::kAttachmentChunkBytes, '\xfe');
  const std::string field = text_field::attachment_chunk("a0", "c000");
  const json sealed = sealing().seal_bytes("c1", "m1", field, piece).value();
  EXPECT_EQ(open_attachment_chunk(sealing(), "c1", "m1", "a0", "c000", sealed).value(), piece);
  // The sealed value stays the same and only the chunk key, then the message id, differs: the seal
  // is bound to both.
  EXPECT_FALSE(open_attachment_chunk(sealing(), "c1", "m1", "a0", "c001", sealed));
  EXPECT_FALSE(open_attachment_chunk(sealing(), "c1", "m2", "a0", "c000", sealed));
  // One byte over the limit, sealed under the right key and place, so only its length can cause
  // the refusal.
  const json too_big = sealing().seal_bytes("c1", "m1", field, piece + "x").value();
  EXPECT_FALSE(open_attachment_chunk(sealing(), "c1", "m1", "a0", "c000", too_big));
  const BranchTexts plain;
  const json written = plain.seal_bytes("c1", "m1", field, piece).value();
  EXPECT_EQ(open_attachment_chunk(plain, "c1", "m1", "a0", "c000", written).value(), piece);
  EXPECT_FALSE(open_attachment_chunk(sealing(), "c1", "m1", "a0", "c000", written));  // plain under a key
  EXPECT_FALSE(open_attachment_chunk(plain, "c1", "m1", "a0", "c000", sealed));       // sealed without one
  EXPECT_FALSE(open_attachment_chunk(plain, "c1", "m1", "a0", "c000", json(nullptr)));  // missing
}

TEST(BranchAttachments, APromptsNodeHoldsExactlyItsAttachments) {
  EXPECT_TRUE(attachment_keys_match(json{{"a0", true}, {"a1", true}}, 2));
  EXPECT_FALSE(attachment_keys_match(json{{"a0", true}}, 2));
  EXPECT_FALSE(attachment_keys_match(json{{"a0", true}, {"a1", true}, {"a2", true}}, 2));
  // Two keys for two attachments, but numbering starts at a0: the right count alone is not enough.
  EXPECT_FALSE(attachment_keys_match(json{{"a1", true}, {"a2", true}}, 2));
  EXPECT_FALSE(attachment_keys_match(json(nullptr), 1));
  EXPECT_FALSE(attachment_keys_match(json::array({true, true}), 2));  // what bare numbers would become
}

// What farwick-remote writes is what the relay opens: every chunk but the last is full.
TEST(BranchAttachments, ARecordAsWrittenOpensWhole) {
  // Two full chunks and 5 bytes more, hence the three chunks expected below.
  std::string bytes(schema::kAttachmentChunkBytes * 2 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const json record = attachment_record(sealing(), "c1", "m1", "a3", {"x.bin", "application/octet-stream", bytes}).value();
  auto meta = open_attachment_meta(sealing(), "c1", "m1", "a3", record["meta"]).value();
  EXPECT_EQ(meta.size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(meta.chunks, 3);
  ASSERT_EQ(record["chunks"].size(), 3u);
  std::string back;
  for (int n = 0; n < 3; ++n) {
    const std::string key = schema::attachment_chunk_key(static_cast<std::uint64_t>(n));
    back += open_attachment_chunk(sealing(), "c1", "m1", "a3", key, record["chunks"][key]).value();
  }
  // The size and hash come from the opened description, so this ties the joined chunks to what the
  // description promised.
  EXPECT_EQ(checked_attachment(back, meta.size, meta.sha256).value(), bytes);
}

}  // namespace
}  // namespace farwick

// A prompt's files on the computer: arrived whole or refused, names that can't climb out of their
// folder, pictures told by their bytes, owner-only folders that go away again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "crypto/base64url.hpp"
#include "crypto/sha256.hpp"
#include "daemon/attachments/attachment_files.hpp"
#include "support/sandbox.hpp"

namespace farwick {
namespace {

namespace fs = std::filesystem;

// Size and hash are taken over the raw bytes, while each piece is encoded on its own. Empty input
// gives size 0 and no chunks at all.
AttachmentParts parts_of(const std::string& bytes, std::size_t chunk) {
  AttachmentParts p{.name = "a.txt", .media_type = "text/plain", .size = static_cast<std::int64_t>(bytes.size()),
                    .sha256 = sha256_hex(bytes), .chunks = {}};
  // The last substr is clipped to what is left, so it may be shorter than chunk. A chunk of 0
  // would never advance the loop.
  for (std::size_t at = 0; at < bytes.size(); at += chunk) p.chunks.push_back(base64url_encode(bytes.substr(at, chunk)));
  return p;
}

TEST(AttachmentFiles, ArrivesWholeOrIsRefused) {
  const std::string bytes(1000, 'x');
  // 1003 bytes make chunks of 256, 256, 256 and 235. The first three are identical, so only the
  // differing tail makes the swap of first and last below a real change.
  const auto whole = parts_of(bytes + "end", 256);
  ASSERT_TRUE(assemble_attachment(whole).ok());
  EXPECT_EQ(assemble_attachment(whole).value(), bytes + "end");
  auto upper = whole;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(assemble_attachment(upper).ok()) << "hex digits in either case";

  struct Case {
    const char* what;
    std::function<void(AttachmentParts&)> spoil;
  };
  // Each case breaks one thing in an otherwise good upload. A missing chunk leaves 747 bytes
  // against a stated 1003, but the swap and the changed byte keep the total at 1003, so only the
  // hash can tell them apart.
  const Case cases[] = {
      {"a chunk missing", [](AttachmentParts& p) { p.chunks.erase(p.chunks.begin() + 1); }},
      {"chunks swapped", [](AttachmentParts& p) { std::swap(p.chunks[0], p.chunks.back()); }},
      {"a chunk that is not base64url", [](AttachmentParts& p) { p.chunks[0] = "not base64!"; }},
      {"a byte changed", [](AttachmentParts& p) { p.chunks[1] = base64url_encode(std::string(256, 'y')); }},
      {"a size that is too small", [](AttachmentParts& p) { p.size -= 1; }},
      {"a size that is too large", [](AttachmentParts& p) { p.size += 1; }},
      {"no size", [](AttachmentParts& p) { p.size = -1; }},
      {"a hash of another length", [](AttachmentParts& p) { p.sha256.pop_back(); }},
      {"another file's hash", [](AttachmentParts& p) { p.sha256 = sha256_hex("other"); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one fault from carrying over and hiding the next.
    auto spoilt = whole;
    c.spoil(spoilt);
    const auto r = assemble_attachment(spoilt);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.kind(), ErrorKind::Invalid) << c.what;
    EXPECT_EQ(r.error(), kAttachmentNotWhole) << c.what;
  }
  EXPECT_TRUE(assemble_attachment(parts_of("", 256)).ok()) << "an empty file is whole";
}

TEST(AttachmentFiles, NamesAreMadeSafe) {
  // 300 is well past the limit, so the stem has to be cut while the five bytes of ".jpeg" stay.
  const std::string long_stem(300, 'n');
  // Leading dots go and separators become underscores, so "../../etc/passwd" ends as
  // "_.._etc_passwd". Control bytes and invalid UTF-8 bytes turn into one underscore each, valid
  // UTF-8 stays, and in the last case the two-byte letter is dropped whole.
  const struct {
    std::string wanted, safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..", "fallback"},
      {".hidden", "hidden"},
      {"a/b\\c", "a_b_c"},
      {std::string("tab\there\nnew\x7f\x01"), "tab_here_new__"},
      {"\xff\xfe.png", "__.png"},
      {"résumé 2.txt", "résumé 2.txt"},
      {"", "fallback"},
      {long_stem + ".jpeg", std::string(kAttachmentNameLimit - 5, 'n') + ".jpeg"},
      {std::string(200, 'e') + "\xc3\xa9", std::string(kAttachmentNameLimit, 'e')},
  };
  for (const auto& c : cases) {
    const auto safe = safe_attachment_name(c.wanted, "fallback");
    EXPECT_EQ(safe, c.safe) << c.wanted;
    EXPECT_LE(safe.size(), kAttachmentNameLimit);
  }
  // The fallback is cleaned too: "..." comes down to nothing, which leaves the built-in name.
  EXPECT_EQ(safe_attachment_name("", "..."), "attachment");
}

TEST(AttachmentFiles, PicturesAreToldByTheirBytes) {
  // The RIFF samples hold zero bytes, so they need an explicit length of 16 or the string would
  // end early. Both start with the same eight bytes, and only the tag after them separates WebP
  // from WAVE.
  const struct {
    std::string bytes;
    std::optional<std::string_view> type;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"\xff\xd8\xff\xe0 JFIF", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"%PDF-1.7", std::nullopt},
      {"<svg xmlns=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(picture_media_type(c.bytes), c.type) << c.bytes;
}

TEST(AttachmentFiles, PromptFoldersAreOwnerOnlyAndGoAway) {
  testing::Sandbox box;
  const fs::path root = box.root() / "attachments";
  // The second file is named .png but holds text, so it must get a numbered name and no picture
  // type.
  const std::vector<AttachmentFile> files = {
      {"shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels"},
      {"shot.png", "second file of the same name"},
      {"../escape.txt", "text"},
  };
  auto written = write_prompt_attachments(root, "-Conv_1", "-Msg_2", files);
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_EQ(written->size(), 3u);
  const fs::path folder = root / "-Conv_1" / "-Msg_2";
  EXPECT_EQ((*written)[0].path, folder / "shot.png");
  EXPECT_EQ((*written)[0].picture, std::optional<std::string_view>("image/png"));
  EXPECT_EQ((*written)[1].path, folder / "shot (2).png");
  EXPECT_FALSE((*written)[1].picture);
  EXPECT_EQ((*written)[2].path, folder / "_escape.txt");
  // Every level is checked, as an open parent would expose the conversation and message names.
  for (const auto& f : {root, root / "-Conv_1", folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
  }
  struct stat st {};
  ASSERT_EQ(::stat((*written)[0].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each bad id is tried in both positions, since either one becomes a path component: ".." would
  // climb, and an empty one would drop a level.
  for (const char* bad : {"..", "a/b", "", "with space"}) {
    EXPECT_EQ(write_prompt_attachments(root, bad, "m", files).kind(), ErrorKind::Invalid) << bad;
    EXPECT_EQ(write_prompt_attachments(root, "c", bad, files).kind(), ErrorKind::Invalid) << bad;
  }

  ASSERT_TRUE(write_prompt_attachments(root, "-Conv_1", "-Msg_3", files).ok());
  ASSERT_TRUE(write_prompt_attachments(root, "-Other", "-Msg_4", files).ok());
  const auto now = fs::file_time_type::clock::now();
  // Back-dated only after the writes, because adding files to a folder renews its time. Eight days
  // is 192 hours against the week's 168, measured from the same now that the sweep receives.
  fs::last_write_time(folder, now - std::chrono::hours(24 * 8));
  EXPECT_EQ(sweep_old_attachments(root, now), 1u) << "only the prompt folder older than a week";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(root / "-Conv_1" / "-Msg_3"));
  // -Msg_3 is recent and still goes, because removing a conversation ignores age.
  remove_conversation_attachments(root, "-Conv_1");
  EXPECT_FALSE(fs::exists(root / "-Conv_1"));
  EXPECT_TRUE(fs::exists(root / "-Other" / "-Msg_4"));
  // Followed literally, ".." would name the parent of root and take root with it. The call's
  // result isn't checked here, so the proof is that root still exists.
  remove_conversation_attachments(root, "..");
  EXPECT_TRUE(fs::exists(root));
}

}  // namespace
}  // namespace farwick

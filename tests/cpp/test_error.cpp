// ArtifactStoreError texts, the quoted form of names, and the engine's CoreError display.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "nimbrook_core/error.hpp"
#include "veskan_core/error.hpp"

namespace {

using nimbrook_core::ArtifactStoreError;
using nimbrook_core::quote;
using Kind = ArtifactStoreError::Kind;

// Tests how errors render as text. quote turns a name into a double-quoted escaped form; each
// ArtifactStoreError constructor yields a kind and a display text, often built with quote; os_code
// is set for errno-based I/O errors; and the engine's CoreError displays as its code name, a colon
// and the message. Each table row runs under SCOPED_TRACE with its name.
struct QuoteCase {
  const char* name;
  std::string input;
  std::string quoted;
};

TEST(Quote, EscapesLikeADebugString) {
  const QuoteCase cases[] = {
      {"plain", "a.bin", "\"a.bin\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"single quote stays", "it's", "\"it's\""},
      {"named controls", "\t\r\n", "\"\\t\\r\\n\""},
      {"nul", std::string("a\0b", 3), "\"a\\0b\""},
      {"other control", "\x01\x1f", "\"\\u{1}\\u{1f}\""},
      {"delete", "\x7f", "\"\\u{7f}\""},
      {"c1 control", "\xC2\x85", "\"\\u{85}\""},
      {"no-break space", "\xC2\xA0", "\"\\u{a0}\""},
      {"soft hyphen", "\xC2\xAD", "\"\\u{ad}\""},
      {"zero width space", "\xE2\x80\x8B", "\"\\u{200b}\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
      {"byte order mark", "\xEF\xBB\xBF", "\"\\u{feff}\""},
      {"private use", "\xEE\x80\x80", "\"\\u{e000}\""},
      {"noncharacter", "\xEF\xBF\xBF", "\"\\u{ffff}\""},
      {"last scalar", "\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},
      {"combining mark", "a\xCC\x81", "\"a\\u{301}\""},
      {"printable non-ASCII", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xFF" "b", "\"a\\xFFb\""},
      {"truncated sequence", "a\xC3", "\"a\\xC3\""},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},
      {"overlong slash", "\xC0\xAF", "\"\\xC0\\xAF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.input), c.quoted);
  }
}

struct DisplayCase {
  const char* name;
  ArtifactStoreError error;
  Kind kind;
  std::string text;
};

// Names go through quote even when the name is itself a sentence. Pointer conflicts print
// generations as None or Some(n), and core errors show the CoreError display. I/O errors from
// codes show the system message with "(os error N)", while io_message, integrity and other show
// their text as given.
TEST(ArtifactStoreErrorDisplay, EveryVariant) {
  const DisplayCase cases[] = {
      {"not found", ArtifactStoreError::not_found("main.gen/g1.json"), Kind::NotFound,
       "artifact \"main.gen/g1.json\" not found"},
      {"not found, escaped name", ArtifactStoreError::not_found("a\"b\\c"), Kind::NotFound,
       "artifact \"a\\\"b\\\\c\" not found"},
      {"not found, sentence",
       ArtifactStoreError::not_found("artifact \"a.bin\" is not referenced by the pull body"),
       Kind::NotFound,
       "artifact \"artifact \\\"a.bin\\\" is not referenced by the pull body\" not found"},
      {"pointer conflict, none found some",
       ArtifactStoreError::pointer_conflict("docs", std::nullopt, 7), Kind::PointerConflict,
       "pointer \"docs\" compare-and-swap failed: expected generation None, found Some(7)"},
      {"pointer conflict, some found none",
       ArtifactStoreError::pointer_conflict("a\tb", 18446744073709551615u, std::nullopt),
       Kind::PointerConflict,
       "pointer \"a\\tb\" compare-and-swap failed: expected generation "
       "Some(18446744073709551615), found None"},
      {"integrity", ArtifactStoreError::integrity("artifact \"x\" failed checksum"),
       Kind::Integrity, "artifact \"x\" failed checksum"},
      {"core",
       ArtifactStoreError::from_core({veskan_core::CoreErrorCode::CorruptStore,
                                      "commit manifest failed body checksum"}),
       Kind::Core, "CorruptStore: commit manifest failed body checksum"},
      {"io from errno", ArtifactStoreError::from_errno(2), Kind::Io,
       "No such file or directory (os error 2)"},
      {"io from system error code",
       ArtifactStoreError::from_io(std::error_code(13, std::system_category())), Kind::Io,
       "Permission denied (os error 13)"},
      {"io from generic errc",
       ArtifactStoreError::from_io(std::make_error_code(std::errc::is_a_directory)), Kind::Io,
       "Is a directory (os error 21)"},
      {"io raised inside the program",
       ArtifactStoreError::io_message("failed to write whole buffer"), Kind::Io,
       "failed to write whole buffer"},
      {"sync refused", ArtifactStoreError::sync_refused("diverged", "re-run with --force-push"),
       Kind::SyncRefused, "sync refused: local and remote are diverged; re-run with --force-push"},
      {"other", ArtifactStoreError::other("unsupported target scheme"), Kind::Other,
       "unsupported target scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// os_code is the errno for from_errno and 0 for io_message and integrity errors.
TEST(ArtifactStoreErrorDisplay, OsCodeOnlyForSystemIoErrors) {
  EXPECT_EQ(ArtifactStoreError::from_errno(13).os_code(), 13);
  EXPECT_EQ(ArtifactStoreError::io_message("x").os_code(), 0);
  EXPECT_EQ(ArtifactStoreError::integrity("x").os_code(), 0);
}

// code_name spells each code as its enumerator; corrupt and invalid return errors carrying
// CorruptStore and InvalidArgument.
TEST(CoreErrorDisplay, CodeNameColonMessage) {
  using veskan_core::CoreErrorCode;
  const std::pair<CoreErrorCode, const char*> cases[] = {
      {CoreErrorCode::InvalidArgument, "InvalidArgument"}, {CoreErrorCode::NotFound, "NotFound"},
      {CoreErrorCode::CorruptStore, "CorruptStore"},       {CoreErrorCode::PlanStale, "PlanStale"},
      {CoreErrorCode::Unsupported, "Unsupported"},         {CoreErrorCode::Internal, "Internal"},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(veskan_core::code_name(code), name);
    EXPECT_EQ((veskan_core::CoreError{code, "m"}).display(), std::string(name) + ": m");
  }
  EXPECT_EQ(veskan_core::corrupt("x").error().code, CoreErrorCode::CorruptStore);
  EXPECT_EQ(veskan_core::invalid("y").error().display(), "InvalidArgument: y");
}

}  // namespace

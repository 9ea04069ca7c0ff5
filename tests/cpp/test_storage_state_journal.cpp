/*
 * Tests the state journal readers: single segment files, the base snapshot, replaying segments
 * onto a payload, and counting documents and chunks with or without building the tree. Every test
 * works in a temporary store directory from StoreDir. It writes files with the storage_fixtures
 * helpers (framed, journal_segment, sha, le64, write_file) and then checks either the parsed
 * result or the exact error message. Replay is checked two ways: against hand-traced expectations,
 * and against ReplayModel, a plain ordered-map copy of the rules, on seeded random journals. The
 * counting readers are compared with counts taken from the replayed tree, on intact, reformatted
 * and randomly damaged files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage_fixtures.hpp"
#include "veskan_core/storage/state_journal.hpp"

namespace {

using namespace storage_fixtures;
namespace sj = veskan_core::storage::state_journal;
namespace json = veskan_core::json;

// The smallest body a segment accepts: all three required members are present, there is nothing to
// apply, and the null header leaves the payload's other members alone.
const Value kEmptyBody = J(R"({"upserted_documents": [], "deleted_document_ids": [],
                               "state_header": null})");

// ---------------------------------------------------------------------------------------------
// One segment file.

struct SegmentCase {
  // The label SCOPED_TRACE shows when a case fails.
  const char* name;
  // The whole file content, written before each read.
  std::string bytes;
  std::string message;  // exact, or a prefix when `prefix` is set
  // When set, only the start of the error is compared, because the rest carries a parser message
  // that the test does not pin.
  bool prefix = false;
};

// Frames body_text with a header whose schema version, length and digest all match, then overlays
// header_extra so that a case breaks exactly one member. For example, {{"schema_version", 2}}
// replaces the 1 and leaves body_bytes and body_sha256 valid.
std::string body_with(std::string_view body_text, const Value& header_extra = Value::object()) {
  Value header = {
      {"schema_version", 1}, {"body_bytes", body_text.size()}, {"body_sha256", sha(body_text)}};
  // Assignment replaces a default member outright; it is not merged into it.
  for (const auto& [k, v] : header_extra.items()) header[k] = v;
  return framed("EEJSD001", json::compact(header), body_text);
}

class JournalSegmentTest : public StoreDir {};

// The cases follow the reader's checks from the outside in: prefix and magic, header length,
// header JSON, schema version, body length, body bytes, digest, body JSON, and then required
// fields. Each case reaches exactly one of these checks. Version 1.0 and body_bytes 2.0 show that
// numbers must be integers, not just equal in value. A length of 2^64-1 is reported as truncated
// rather than wrapping. A missing digest is reported as a checksum failure, not as a missing
// field.
TEST_F(JournalSegmentTest, RejectsEachDamage) {
  const fs::path path = root() / "seg";
  const std::string path_text = path.string();
  // Compact text of kEmptyBody, so each body_with case differs from a valid segment only in the
  // member it overlays.
  const std::string good_body = json::compact(kEmptyBody);
  const std::vector<SegmentCase> cases = {
      {"shorter than the prefix", "EEJSD001\x02", "not a state journal segment: " + path_text},
      {"other magic", framed("EEMVD001", "{}", ""), "not a state journal segment: " + path_text},
      {"header length past the end", "EEJSD001" + le64(3) + "{}",
       "state journal segment header is truncated"},
      {"header length that overflows",
       "EEJSD001" + le64(std::numeric_limits<std::uint64_t>::max()) + "{}",
       "state journal segment header is truncated"},
      {"header not JSON", framed("EEJSD001", "{x", ""),
       "state journal segment header is corrupt: ", true},
      {"header with trailing data", framed("EEJSD001", "{} {}", ""),
       "state journal segment header is corrupt: ", true},
      {"header an array", framed("EEJSD001", "[]", ""),
       "state journal segment header must be a JSON object"},
      {"schema version 2", body_with(good_body, {{"schema_version", 2}}),
       "unsupported state journal segment schema version"},
      {"schema version 1.0", body_with(good_body, {{"schema_version", 1.0}}),
       "unsupported state journal segment schema version"},
      {"schema version missing", framed("EEJSD001", R"({"body_bytes":0})", ""),
       "unsupported state journal segment schema version"},
      {"body length missing", framed("EEJSD001", R"({"schema_version":1})", ""),
       "state journal segment body length is missing"},
      {"body length negative", body_with(good_body, {{"body_bytes", -1}}),
       "state journal segment body length is missing"},
      {"body length fractional", body_with(good_body, {{"body_bytes", 2.0}}),
       "state journal segment body length is missing"},
      {"body length a string", body_with(good_body, {{"body_bytes", "10"}}),
       "state journal segment body length is missing"},
      {"body shorter than its length", body_with(good_body, {{"body_bytes", good_body.size() + 1}}),
       "state journal segment body is truncated"},
      {"body length that overflows",
       body_with(good_body, {{"body_bytes", std::numeric_limits<std::uint64_t>::max()}}),
       "state journal segment body is truncated"},
      {"body digest missing",
       framed("EEJSD001",
              json::compact(Value{{"schema_version", 1}, {"body_bytes", good_body.size()}}),
              good_body),
       "state journal segment body failed checksum"},
      {"body digest of other bytes", body_with(good_body, {{"body_sha256", sha("x")}}),
       "state journal segment body failed checksum"},
      {"body digest in upper case",
       body_with(good_body, {{"body_sha256",
                              [&] {
                                // The same digest in upper-case hex must still fail, so the
                                // comparison is byte for byte rather than by hex value.
                                std::string s = sha(good_body);
                                for (char& c : s) c = static_cast<char>(std::toupper(c));
                                return s;
                              }()}}),
       "state journal segment body failed checksum"},
      {"body not JSON", body_with("{\"a\""), "state journal segment body is corrupt: ", true},
      {"body an array", body_with("[]"), "state journal segment body must be a JSON object"},
      {"body without upserts", body_with(R"({"deleted_document_ids":[],"state_header":null})"),
       "state journal segment is missing field: upserted_documents"},
      {"body without deletions", body_with(R"({"upserted_documents":[],"state_header":null})"),
       "state journal segment is missing field: deleted_document_ids"},
      {"body without state header",
       body_with(R"({"upserted_documents":[],"deleted_document_ids":[]})"),
       "state journal segment is missing field: state_header"},
      {"empty body object", body_with("{}"),
       "state journal segment is missing field: upserted_documents"},
  };
  // Every case overwrites the same path, so the reader sees only that case's bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    auto result = sj::read_journal_segment(path);
    if (c.prefix) {
      expect_error_prefix(result, c.message);
    } else {
      expect_error(result, c.message);
    }
  }
}

// The segment reader checks only that the three body members are present, not their types
// (upserted_documents is 5 here); types are handled at replay. Bytes past body_bytes are ignored.
// The header comes back whole, including extra members such as document_count_after.
TEST_F(JournalSegmentTest, ReturnsHeaderAndBodyIgnoringTrailingBytes) {
  const fs::path path = root() / "seg";
  const Value body = J(R"({"upserted_documents": 5, "deleted_document_ids": "x",
                           "state_header": null, "extra": [1]})");
  write_file(path, journal_segment(body, {{"document_count_after", 3}}, "trailing junk"));
  auto segment = sj::read_journal_segment(path);
  ASSERT_TRUE(segment.has_value()) << segment.error().message;
  ASSERT_TRUE(segment->is_object());
  // Exactly two members, "header" and "body"; nothing else is added to the result.
  EXPECT_EQ(segment->size(), 2u);
  EXPECT_TRUE(json::equal(segment->at("body"), body));
  EXPECT_EQ(segment->at("header").at("document_count_after"), 3);
  EXPECT_EQ(segment->at("header").at("schema_version"), 1);
}

// Only the prefix is fixed, because the rest of the message comes from the failed read.
TEST_F(JournalSegmentTest, MissingFileIsUnreadable) {
  expect_error_prefix(sj::read_journal_segment(root() / "absent"),
                      "state journal segment could not be read: ");
}

// ---------------------------------------------------------------------------------------------
// Base snapshot.

class BasePayloadTest : public StoreDir {
 protected:
  // The same file name as ReplayTest uses, so delta_dir finds segments beside it under the same
  // convention.
  fs::path base() const { return root() / "g1.json"; }
};

// The base is compared with the manifest only when manifest.base is an object whose sha256 is a
// non-empty string. Any other shape skips the comparison without error, but a manifest that is not
// an object is refused. A null manifest pointer means there is no manifest at all, which differs
// from passing an empty object.
TEST_F(BasePayloadTest, ChecksDigestThenParses) {
  const std::string text = R"({"chunks": [], "x": 1})";
  write_file(base(), text);
  struct Case {
    const char* name;
    Value manifest;  // null: no manifest
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no manifest", Value(), true, ""},
      {"matching digest", {{"base", {{"sha256", sha(text)}}}}, true, ""},
      {"empty digest skips the test", {{"base", {{"sha256", ""}}}}, true, ""},
      {"digest not a string skips the test", {{"base", {{"sha256", 7}}}}, true, ""},
      {"base not an object skips the test", {{"base", "nope"}}, true, ""},
      {"other digest",
       {{"base", {{"sha256", sha("other")}}}},
       false,
       "state journal base snapshot failed manifest checksum"},
      {"manifest not an object", J("[]"), false, "state journal manifest must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null Value stands for "no manifest" and is passed as nullptr.
    auto payload = sj::read_base_payload(base(), c.manifest.is_null() ? nullptr : &c.manifest);
    if (c.ok) {
      ASSERT_TRUE(payload.has_value()) << payload.error().message;
      // On success the payload is the parsed file, so the "x" member must come through.
      EXPECT_EQ(payload->at("x"), 1);
    } else {
      expect_error(payload, c.message);
    }
  }
}

// The wording of a missing-file error depends on the digest: with a digest, the message starts
// with the file path; without one, it starts with the generic base-snapshot phrase. Invalid UTF-8
// is reported as unreadable, not as corrupt JSON.
TEST_F(BasePayloadTest, UnreadableOrCorruptFiles) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool with_digest;
    std::string message;
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"missing file with a digest", nullptr, true, base().string() + " could not be read: ", true},
      {"missing file without a digest", nullptr, false,
       "state journal base snapshot could not be read: ", true},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", false,
       "state journal base snapshot could not be read: stream did not contain valid UTF-8", false},
      {"not JSON", "{\"a\": ", false, "state journal base snapshot is corrupt: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes any file left by the previous case so that missing-file cases really find nothing;
    // the error code absorbs the failure when the file is already gone.
    fs::remove(base(), ec);
    // For a missing file this digest is never compared, because the read error comes first. For
    // existing content it is replaced by the file's own digest, so the checksum passes and the
    // parse or UTF-8 error is what surfaces.
    std::string digest = sha("whatever");
    if (c.content != nullptr) {
      write_file(base(), c.content);
      digest = sha(c.content);
    }
    // with_digest false gives an empty string, which, as the previous test shows, skips the digest
    // comparison.
    const Value manifest = {{"base", {{"sha256", c.with_digest ? digest : ""}}}};
    auto payload = sj::read_base_payload(base(), &manifest);
    if (c.prefix) {
      expect_error_prefix(payload, c.message);
    } else {
      expect_error(payload, c.message);
    }
  }
}

// read_base_payload accepts any JSON kind; an array base is refused only later, by
// replay_onto_payload ("payload an array" below).
TEST_F(BasePayloadTest, TopLevelKindIsNotExamined) {
  write_file(base(), "[1, 2]");
  auto payload = sj::read_base_payload(base(), nullptr);
  ASSERT_TRUE(payload.has_value());
  EXPECT_TRUE(payload->is_array());
}

// ---------------------------------------------------------------------------------------------
// Replay.

// A state store in a temporary directory: base snapshot g1.json and its segments.
class ReplayTest : public StoreDir {
 protected:
  fs::path base() const { return root() / "g1.json"; }
  // Segments live in a directory named after the full base file name plus ".json-delta", as
  // DeltaDirectoryIsSiblingOfBase pins.
  fs::path delta(std::string_view name) const {
    return root() / "g1.json.json-delta" / std::string(name);
  }

  // Writes a segment and returns its manifest entry.
  Value add_segment(std::int64_t seq, const Value& body, const Value& header = Value::object()) {
    // The running counter keeps file names unique when a test reuses a sequence number, so a later
    // segment never overwrites an earlier one. For example, two calls with seq 0 write "seg0-0"
    // and then "seg0-1".
    const std::string name = "seg" + std::to_string(seq) + "-" + std::to_string(count_++);
    const std::string bytes = journal_segment(body, header);
    write_file(delta(name), bytes);
    // The digest covers the whole file, so the manifest's whole-file check passes and only the
    // segment's own content decides the outcome.
    return {{"seq", seq}, {"file_name", name}, {"sha256", sha(bytes)}};
  }

  // Replays onto `payload` and returns the result (or the error).
  veskan_core::CoreResult<Value> replay(Value payload, const Value& deltas) {
    // A manifest with only a deltas member; replay_onto_payload works on the payload it is given,
    // so no base digest is needed here.
    Value manifest = {{"deltas", deltas}};
    auto done = sj::replay_onto_payload(payload, base(), manifest);
    // On failure the modified payload is discarded; ManifestErrorsLeaveThePayloadUnchanged checks
    // separately that nothing was changed.
    if (!done) return std::unexpected(done.error());
    return payload;
  }

 private:
  int count_ = 0;
};

// Two documents, a with two chunks and b with one, so three chunks in total. query_latency_ms,
// next_id and name are ordinary members that only a state header can change.
const Value kBasePayload = J(R"({
  "chunks": [{"chunk_id": "a1", "text": "one"}, {"chunk_id": "a2", "text": "two"},
             {"chunk_id": "b1", "text": "bee"}],
  "document_hashes": {"a": "ha", "b": "hb"},
  "document_chunk_ids": {"a": ["a1", "a2"], "b": ["b1"]},
  "document_metadata": {"a": {"lang": "en"}, "b": {"lang": "fr"}},
  "query_latency_ms": 12, "next_id": 3, "name": "idx"})");

// Worked trace. The first segment deletes b, removing b1 and b's map entries; it skips the absent
// id and the number 4. It then adds c with c1 only, because chunks without a string id are dropped
// and chunk_ids keeps only strings. That leaves 2 documents and 3 chunks (a1, a2, c1). The second
// segment re-upserts a, dropping a1 and a2 and adding a9, which leaves 2 documents and 2 chunks; a
// has no metadata, so it becomes {}. Only the last header applies: next_id 100 and added are set,
// while chunks, document_hashes and query_latency_ms in it are ignored.
TEST_F(ReplayTest, AppliesDeletionsUpsertsAndLatestStateHeader) {
  const Value first = add_segment(0, J(R"({"deleted_document_ids": ["b", "never-there", 4],
            "upserted_documents": [{"document_id": "c", "document_hash": "hc",
                                    "chunk_ids": ["c1", 9], "metadata": {"k": 1},
                                    "chunks": [{"chunk_id": "c1", "text": "sea"},
                                               {"text": "no id"}, {"chunk_id": 5}]}],
            "state_header": {"next_id": 99}})"),
                                  {{"document_count_after", 2}, {"chunk_count_after", 3}});
  const Value second = add_segment(4,  // gaps between sequence numbers are allowed
                                   J(R"({"deleted_document_ids": [],
            "upserted_documents": [{"document_id": "a", "document_hash": "ha2",
                                    "chunk_ids": ["a9"],
                                    "chunks": [{"chunk_id": "a9", "text": "new"}]}],
            "state_header": {"next_id": 100, "query_latency_ms": 1, "chunks": "ignored",
                             "document_hashes": "ignored", "added": true}})"),
                                   {{"document_count_after", 2}, {"chunk_count_after", 2}});
  // Both entries are listed in rising seq order, as the manifest requires.
  auto payload = replay(kBasePayload, Value::array({first, second}));
  ASSERT_TRUE(payload.has_value()) << payload.error().message;
  const Value expected = J(R"({
    "chunks": [{"chunk_id": "a9", "text": "new"}, {"chunk_id": "c1", "text": "sea"}],
    "document_hashes": {"a": "ha2", "c": "hc"},
    "document_chunk_ids": {"a": ["a9"], "c": ["c1"]},
    "document_metadata": {"a": {}, "c": {"k": 1}},
    "query_latency_ms": 12, "next_id": 100, "name": "idx", "added": true})");
  // Canonical text makes object member order irrelevant but keeps array order, so the chunks must
  // come out in chunk-id order, a9 before c1.
  EXPECT_EQ(json::canonical(*payload), json::canonical(expected));
}

// With no segments to apply, the payload is still rebuilt. Chunks without a string chunk_id ("no
// id", 7, chunk_id 3) are dropped. Duplicates keep the later entry (z with v 3), and the result is
// sorted (a before z). The three document maps are added as empty objects, and other members such
// as "other" are kept.
TEST_F(ReplayTest, RebuildsWithoutSegments) {
  struct Case {
    const char* name;
    Value manifest;
  };
  const std::vector<Case> cases = {
      {"no deltas member", Value::object()},
      {"deltas not an array", {{"deltas", {{"seq", 0}}}}},
      {"empty deltas", {{"deltas", Value::array()}}},
  };
  const Value payload_in = J(R"({"chunks": [{"chunk_id": "z", "v": 1}, {"v": "no id"}, 7,
                                            {"chunk_id": 3}, {"chunk_id": "a", "v": 2},
                                            {"chunk_id": "z", "v": 3}],
                                 "other": null})");
  const Value expected = J(R"({"chunks": [{"chunk_id": "a", "v": 2}, {"chunk_id": "z", "v": 3}],
                               "document_hashes": {}, "document_chunk_ids": {},
                               "document_metadata": {}, "other": null})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value payload = payload_in;
    ASSERT_TRUE(sj::replay_onto_payload(payload, base(), c.manifest).has_value());
    EXPECT_EQ(json::canonical(payload), json::canonical(expected));
  }
}

// Mistyped values are replaced, not refused. A hash that is not a string becomes "". A chunk-id
// list that is not an array becomes [], and non-string ids are removed from a list (b keeps b1 and
// b2). Metadata that is not an object becomes {}, and chunks that are not an array become [].
TEST_F(ReplayTest, NormalisesMistypedJournaledValues) {
  const Value payload_in = J(R"({"chunks": "not an array",
                                 "document_hashes": {"a": 1, "b": "hb"},
                                 "document_chunk_ids": {"a": "x", "b": ["b1", 2, "b2"]},
                                 "document_metadata": {"a": [1], "b": {"m": 1}}})");
  const Value expected = J(R"({"chunks": [], "document_hashes": {"a": "", "b": "hb"},
                               "document_chunk_ids": {"a": [], "b": ["b1", "b2"]},
                               "document_metadata": {"a": {}, "b": {"m": 1}}})");
  Value payload = payload_in;
  ASSERT_TRUE(sj::replay_onto_payload(payload, base(), Value::object()).has_value());
  EXPECT_EQ(json::canonical(payload), json::canonical(expected));
}

TEST_F(ReplayTest, UpsertedDocumentDefaults) {
  // Every member missing or mistyped: id "", hash "", no chunk ids, empty metadata.
  const Value entry = add_segment(0, J(R"({"deleted_document_ids": "none",
      "upserted_documents": [{"document_hash": 5, "chunk_ids": "x", "metadata": [1],
                              "chunks": {"chunk_id": "q"}}],
      "state_header": []})"));
  auto payload = replay(Value::object(), Value::array({entry}));
  ASSERT_TRUE(payload.has_value()) << payload.error().message;
  const Value expected = J(R"({"chunks": [], "document_hashes": {"": ""},
                               "document_chunk_ids": {"": []}, "document_metadata": {"": {}}})");
  EXPECT_EQ(json::canonical(*payload), json::canonical(expected));
}

// Deletions are applied before upserts within one segment. In the other order, deleting a would
// erase the newly upserted a along with the old one. The old metadata {"lang": "en"} is not
// carried over, because the upsert has none.
TEST_F(ReplayTest, DeletionRunsBeforeUpsertInOneSegment) {
  const Value entry = add_segment(0, J(R"({"deleted_document_ids": ["a"],
      "upserted_documents": [{"document_id": "a", "document_hash": "new",
                              "chunk_ids": ["a1"], "chunks": [{"chunk_id": "a1", "v": 2}]}],
      "state_header": null})"));
  auto payload = replay(kBasePayload, Value::array({entry}));
  ASSERT_TRUE(payload.has_value()) << payload.error().message;
  EXPECT_EQ(payload->at("document_hashes").at("a"), "new");
  EXPECT_EQ(
      json::canonical(payload->at("chunks")),
      json::canonical(J(R"([{"chunk_id": "a1", "v": 2}, {"chunk_id": "b1", "text": "bee"}])")));
  EXPECT_EQ(payload->at("document_metadata").at("a"), Value::object());
}

// Only the last segment's header is used. next_id 50 from the first segment is discarded even when
// the last segment's header is null or not an object, so the base value 3 survives.
// query_latency_ms is never changed.
TEST_F(ReplayTest, StateHeaderOfTheLastSegmentOnly) {
  struct Case {
    const char* name;
    Value last_header;
    Value expected_next_id;
  };
  const std::vector<Case> cases = {
      {"last segment without header", Value(), 3},
      {"last segment with a non-object header", J("[1]"), 3},
      {"last segment with a header", J(R"({"next_id": 7})"), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value first_body = kEmptyBody;
    first_body["state_header"] = {{"next_id", 50}};
    Value last_body = kEmptyBody;
    last_body["state_header"] = c.last_header;
    const Value deltas = Value::array({add_segment(0, first_body), add_segment(1, last_body)});
    auto payload = replay(kBasePayload, deltas);
    ASSERT_TRUE(payload.has_value()) << payload.error().message;
    EXPECT_EQ(payload->at("next_id"), c.expected_next_id);
    EXPECT_EQ(payload->at("query_latency_ms"), 12);
  }
}

// An empty body on kBasePayload leaves 2 documents and 3 chunks. A count is checked only when it
// is a non-negative integer. The document count is checked first: "document count off" has both
// counts wrong but reports only the document count.
TEST_F(ReplayTest, CountChecks) {
  struct Case {
    const char* name;
    Value header;
    std::string message;  // empty: accepted
  };
  // After the segment: 2 documents (a, b), 3 chunks.
  const std::vector<Case> cases = {
      {"matching counts", {{"document_count_after", 2}, {"chunk_count_after", 3}}, ""},
      {"document count off",
       {{"document_count_after", 3}, {"chunk_count_after", 4}},
       "state journal replay rejected: document count mismatch"},
      {"chunk count off",
       {{"document_count_after", 2}, {"chunk_count_after", 4}},
       "state journal replay rejected: chunk count mismatch"},
      {"fractional document count is not checked", {{"document_count_after", 3.0}}, ""},
      {"negative counts are not checked",
       {{"document_count_after", -1}, {"chunk_count_after", -5}},
       ""},
      {"string counts are not checked",
       {{"document_count_after", "9"}, {"chunk_count_after", "9"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = replay(kBasePayload, Value::array({add_segment(0, kEmptyBody, c.header)}));
    if (c.message.empty()) {
      EXPECT_TRUE(payload.has_value()) << payload.error().message;
    } else {
      expect_error(payload, c.message);
    }
  }
}

// The replay rules written out plainly with ordered maps, one copy of everything: the
// reference the replay is compared with on random journals.
struct ReplayModel {
  // Chunks keyed by chunk id. A later chunk with the same id replaces the earlier one, and map
  // order gives the sorted output replay produces.
  std::map<std::string, Value> chunks;
  // Hash per document id; a hash that is not a string is stored as "".
  std::map<std::string, std::string> hashes;
  // Chunk ids per document, keeping only string entries; these decide which chunks a deletion or
  // re-upsert removes.
  std::map<std::string, std::vector<std::string>> chunk_ids;
  std::map<std::string, Value> metadata;
  // Header of the last applied segment; nullopt when that segment's header is not an object,
  // because each apply overwrites it.
  std::optional<Value> header;

  // Keeps only the string elements; a value that is not an array gives an empty list.
  static std::vector<std::string> strings(const Value& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const Value& e : list) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  }

  // Normalises the base the way replay does, so that the model and replay start from the same
  // state; a missing map acts as an empty one.
  explicit ReplayModel(const Value& payload) {
    for (const Value& c : payload.value("chunks", Value::array())) {
      if (c.is_object() && c.contains("chunk_id") && c["chunk_id"].is_string()) {
        chunks[c["chunk_id"].get<std::string>()] = c;
      }
    }
    const Value hash_map = payload.value("document_hashes", Value::object());
    const Value id_map = payload.value("document_chunk_ids", Value::object());
    const Value metadata_map = payload.value("document_metadata", Value::object());
    for (const auto& [id, h] : hash_map.items()) {
      hashes[id] = h.is_string() ? h.get<std::string>() : "";
    }
    for (const auto& [id, l] : id_map.items()) {
      chunk_ids[id] = strings(l);
    }
    for (const auto& [id, m] : metadata_map.items()) {
      metadata[id] = m.is_object() ? m : Value::object();
    }
  }

  // Removes every chunk whose id the document lists. Chunks hold one copy per id, so a chunk that
  // another document also lists is removed as well.
  void drop_chunks_of(const std::string& id) {
    if (auto it = chunk_ids.find(id); it != chunk_ids.end()) {
      for (const std::string& c : it->second) chunks.erase(c);
    }
  }

  // Mirrors one segment: deletions first, then upserts in order, then the header.
  void apply(const Value& body) {
    for (const Value& id : body["deleted_document_ids"]) {
      if (!id.is_string()) continue;
      const std::string key = id.get<std::string>();
      drop_chunks_of(key);
      chunk_ids.erase(key);
      hashes.erase(key);
      metadata.erase(key);
    }
    for (const Value& d : body["upserted_documents"]) {
      const std::string id = d.value("document_id", "");
      // Drops the document's old chunks before adding new ones, so a re-upsert replaces its chunks
      // rather than adding to them.
      drop_chunks_of(id);
      for (const Value& c : d.value("chunks", Value::array())) {
        if (c.is_object() && c.contains("chunk_id") && c["chunk_id"].is_string()) {
          chunks[c["chunk_id"].get<std::string>()] = c;
        }
      }
      hashes[id] = d.value("document_hash", "");
      chunk_ids[id] = strings(d.value("chunk_ids", Value()));
      const Value m = d.value("metadata", Value());
      metadata[id] = m.is_object() ? m : Value::object();
    }
    // Overwritten by every segment, which is why only the last segment's header reaches rebuilt.
    header = body["state_header"].is_object() ? std::optional(body["state_header"]) : std::nullopt;
  }

  // Header members are copied first, except the five reserved keys. The four maps are then written
  // from the model, so no header can override them, and query_latency_ms always keeps the
  // payload's own value.
  Value rebuilt(Value payload) const {
    if (header) {
      for (const auto& [k, v] : header->items()) {
        if (k != "chunks" && k != "document_hashes" && k != "document_chunk_ids" &&
            k != "document_metadata" && k != "query_latency_ms") {
          payload[k] = v;
        }
      }
    }
    payload["chunks"] = Value::array();
    for (const auto& [id, c] : chunks) payload["chunks"].push_back(c);
    payload["document_hashes"] = Value::object();
    for (const auto& [id, h] : hashes) payload["document_hashes"][id] = h;
    payload["document_chunk_ids"] = Value::object();
    for (const auto& [id, l] : chunk_ids) payload["document_chunk_ids"][id] = l;
    payload["document_metadata"] = Value::object();
    for (const auto& [id, m] : metadata) payload["document_metadata"][id] = m;
    return payload;
  }
};

// Random journals over a few ids, so that documents are deleted, re-upserted, share and move
// chunks, and the base holds duplicate, unsorted, id-less and mistyped entries. Every segment
// states the counts the model expects, so a wrong running count fails the replay itself.
struct RandomJournal {
  // The base payload, before any segment.
  Value payload;
  std::vector<std::pair<Value, Value>> segments;  // body, header
  // Built from an empty object only so that the member can be constructed; random_journal replaces
  // it with a model of the real base.
  ReplayModel model{Value::object()};
};

// Also gives ids that need escapes ("\u00e9", a quote) and "ann" members, in the base and in
// state headers.
RandomJournal random_journal(std::mt19937& rng, int round) {
  // A value in [0, n) from the shared generator, so the same seed gives the same journals.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Six letters, so deletions and upserts often hit the same documents.
  const auto doc_id = [&] {
    std::string id(1, static_cast<char>('a' + pick(6)));
    if (pick(8) == 0) id += pick(2) == 0 ? "\xC3\xA9" : "\"";
    return id;
  };
  // Only twelve chunk ids, so chunks are shared between documents and move between them.
  const auto chunk_id = [&] { return "c" + std::to_string(pick(12)) + (pick(10) == 0 ? "\xC3\xA9" : ""); };
  // Cases 0 to 2 give a chunk without an id, one with a numeric id and one that is not an object;
  // the rest are valid, and their random v shows when a chunk is replaced.
  const auto chunk = [&] {
    switch (pick(8)) {
      case 0: return Value{{"text", "no id"}};
      case 1: return Value{{"chunk_id", 7}};
      case 2: return Value("not an object");
      default: return Value{{"chunk_id", chunk_id()}, {"v", pick(100)}};
    }
  };
  // Up to three ids; about one in six is a number, which replay must drop.
  const auto id_list = [&] {
    Value list = Value::array();
    for (int i = pick(4); i > 0; --i) list.push_back(pick(6) == 0 ? Value(1) : Value(chunk_id()));
    return list;
  };
  RandomJournal out;
  out.payload = {{"chunks", Value::array()}, {"document_hashes", Value::object()},
                 {"document_chunk_ids", Value::object()},
                 {"document_metadata", Value::object()}, {"next_id", round}};
  // One base in four carries an ann member, so that the count readers see it.
  if (pick(4) == 0) out.payload["ann"] = {{"dim", 8}};
  for (int i = pick(10); i > 0; --i) out.payload["chunks"].push_back(chunk());
  for (int i = pick(6); i > 0; --i) {
    const std::string id = doc_id();
    // Mistyped hashes, id lists and metadata in the base exercise the normalisation.
    out.payload["document_hashes"][id] = pick(5) == 0 ? Value(3) : Value("h" + id);
    out.payload["document_chunk_ids"][id] = pick(6) == 0 ? Value("x") : id_list();
    out.payload["document_metadata"][id] = pick(5) == 0 ? Value(1) : Value{{"n", pick(9)}};
  }
  // Snapshot the model from the base before any segment is applied.
  out.model = ReplayModel(out.payload);
  // Zero to three segments; with zero, only the rebuild of the base is tested.
  for (int seq = 0, segments = pick(4); seq < segments; ++seq) {
    Value header = Value::object();
    // The header is null, a next_id, or a next_id with ann, so headers sometimes replace ann and
    // sometimes leave it.
    switch (pick(3)) {
      case 0: header = Value(); break;
      case 1: header = {{"next_id", seq}}; break;
      default: header = {{"next_id", seq}, {"ann", {{"dim", seq}}}}; break;
    }
    Value body = {{"deleted_document_ids", Value::array()},
                  {"upserted_documents", Value::array()},
                  {"state_header", header}};
    for (int i = pick(3); i > 0; --i) body["deleted_document_ids"].push_back(doc_id());
    for (int i = pick(4); i > 0; --i) {
      Value chunks = Value::array();
      for (int j = pick(4); j > 0; --j) chunks.push_back(chunk());
      body["upserted_documents"].push_back({{"document_id", doc_id()},
                                            {"document_hash", "u" + std::to_string(i)},
                                            {"chunk_ids", id_list()},
                                            {"chunks", chunks},
                                            {"metadata", {{"seg", seq}}}});
    }
    // Applying the segment here gives the counts for its header, so each header states the model's
    // running totals after that segment.
    out.model.apply(body);
    out.segments.emplace_back(body, Value{{"document_count_after", out.model.hashes.size()},
                                          {"chunk_count_after", out.model.chunks.size()}});
  }
  return out;
}

// A fixed seed keeps failures repeatable. Sequence numbers come from the index, so they rise
// strictly. The model is rebuilt from the untouched base payload.
TEST_F(ReplayTest, MatchesThePlainModelOnRandomJournals) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RandomJournal journal = random_journal(rng, round);
    Value deltas = Value::array();
    for (std::size_t seq = 0; seq < journal.segments.size(); ++seq) {
      const auto& [body, header] = journal.segments[seq];
      deltas.push_back(add_segment(static_cast<std::int64_t>(seq), body, header));
    }
    auto replayed = replay(journal.payload, deltas);
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
    EXPECT_EQ(json::canonical(*replayed), json::canonical(journal.model.rebuilt(journal.payload)));
  }
}

// ---------------------------------------------------------------------------------------------
// Counting without a tree.

class CountStateTest : public ReplayTest {
 protected:
  // Writes the base and the segments, each body printed by `print`, and returns the manifest.
  template <class Print>
  Value write_journal(const RandomJournal& journal, Print print) {
    // The base and every body use the same printer, so one layout covers the whole journal.
    write_file(base(), print(journal.payload));
    Value deltas = Value::array();
    for (std::size_t seq = 0; seq < journal.segments.size(); ++seq) {
      const auto& [body, extra] = journal.segments[seq];
      const std::string body_text = print(body);
      // Built here rather than with body_with, because the body text comes from the chosen printer
      // and the digest must match exactly that text.
      Value header = {{"schema_version", 1},
                      {"body_bytes", body_text.size()},
                      {"body_sha256", sha(body_text)}};
      for (const auto& [k, v] : extra.items()) header[k] = v;
      const std::string name = "s" + std::to_string(seq);
      const std::string bytes = framed("EEJSD001", json::compact(header), body_text);
      write_file(delta(name), bytes);
      deltas.push_back({{"seq", seq}, {"file_name", name}, {"sha256", sha(bytes)}});
    }
    // The base digest is taken from the bytes on disk, so read_state's base check passes unless
    // the test damaged those bytes after printing.
    return {{"base", {{"sha256", sha(read_file(base()))}}}, {"deltas", deltas}};
  }

  // Binary mode keeps the bytes exactly as written, so the digest matches the file.
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // count_state against counting the replayed tree: the same counts, or the same error.
  // Returns whether the direct reading decided.
  bool expect_counts_agree(const Value& manifest) {
    auto tree = sj::read_state(base(), &manifest);
    auto counted = sj::count_state(base(), &manifest);
    const auto direct = sj::count_state_directly(base(), manifest);
    EXPECT_EQ(counted.has_value(), tree.has_value());
    if (tree && counted) {
      EXPECT_EQ(*counted, sj::counts_of(*tree));
    }
    if (!tree && !counted) {
      EXPECT_EQ(counted.error().message, tree.error().message);
    }
    if (direct) {
      EXPECT_TRUE(tree.has_value()) << "the direct reading accepted what the tree reader refuses";
      if (tree) {
        EXPECT_EQ(*direct, sj::counts_of(*tree));
      }
    }
    return direct.has_value();
  }
};

// The engine's layouts are read directly and agree with the tree, whatever the whitespace.
TEST_F(CountStateTest, AgreesWithTheTreeOnRandomJournals) {
  using Print = std::string (*)(const Value&);
  // Three layouts of the same JSON, so the direct reading cannot depend on whitespace or member
  // order.
  const std::pair<const char*, Print> layouts[] = {
      {"canonical", [](const Value& v) { return json::canonical(v); }},
      {"compact", [](const Value& v) { return json::compact(v); }},
      {"pretty", [](const Value& v) { return json::pretty(v); }},
  };
  std::mt19937 rng(7);
  for (const auto& [layout, print] : layouts) {
    for (int round = 0; round < 150; ++round) {
      SCOPED_TRACE(std::string(layout) + " round " + std::to_string(round));
      // Clears the previous round's files, so that no old segment lingers in the delta directory.
      fs::remove_all(root());
      const RandomJournal journal = random_journal(rng, round);
      const Value manifest = write_journal(journal, print);
      // On undamaged journals the direct reading must decide every time.
      EXPECT_TRUE(expect_counts_agree(manifest)) << "the direct reading gave up";
      // Stops at the first failing round to avoid a flood of repeated failures.
      if (HasFailure()) return;
    }
  }
}

// Damage to the base or a segment body (framed with a matching digest, so that it reaches the
// readers): the direct reading may give up, but where it decides it must agree.
TEST_F(CountStateTest, AgreesWithTheTreeOnDamagedFiles) {
  // The bytes a mutation may write; sizeof minus one leaves out the terminating NUL.
  static constexpr char kBytes[] = "{}[],:\"\\ 0123456789-.eEtfn\xC3\xff";
  std::mt19937 rng(11);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // One to three edits: replace a byte, erase one to four bytes, insert one byte, or duplicate a
  // run of up to twelve bytes in place.
  const auto mutate = [&](std::string text) {
    for (int e = 1 + static_cast<int>(pick(3)); e > 0 && !text.empty(); --e) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0: text[at] = kBytes[pick(sizeof kBytes - 1)]; break;
        case 1: text.erase(at, 1 + pick(4)); break;
        case 2: text.insert(at, 1, kBytes[pick(sizeof kBytes - 1)]); break;
        default: text.insert(at, text.substr(at, 1 + pick(12))); break;
      }
    }
    return text;
  };
  int decided = 0;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(root());
    RandomJournal journal = random_journal(rng, round);
    // An index equal to the number of segments picks the base; any lower index picks that
    // segment's body. With no segments, the base is always the one damaged.
    const std::size_t target = pick(journal.segments.size() + 1);
    bool damaged = false;
    const auto print = [&](const Value& v) {
      std::string text = json::canonical(v);
      // The target is found by address: write_journal passes references to journal.payload and to
      // each segment's body, so this picks out the exact Value.
      const bool is_target = target == journal.segments.size()
                                 ? &v == &journal.payload
                                 : &v == &journal.segments[target].first;
      if (is_target) {
        damaged = true;
        return mutate(text);
      }
      return text;
    };
    const Value manifest = write_journal(journal, print);
    // Confirms that the target was actually printed and mutated. The digests are computed after
    // mutation, so the damage passes the frame checks and reaches the parsers.
    ASSERT_TRUE(damaged);
    if (expect_counts_agree(manifest)) ++decided;
    if (HasFailure()) return;
  }
  // Many damages leave the text readable (a changed digit, a repeated element), so a fair share
  // must still be read directly, or the comparison above tests nothing.
  EXPECT_GT(decided, 60);
}

// Cases the direct reading leaves to the tree, and errors: the result is the tree's.
TEST_F(CountStateTest, UnusualFilesGiveTheTreeResult) {
  // Opening and closing arrays to json::kMaxDepth, placed inside the base and metadata objects so
  // that the document's total nesting goes beyond that depth.
  const std::string nested_too_deep = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  struct Case {
    const char* name;
    std::string base;
    std::string body;  // a segment body, or none
  };
  const std::string empty_body =
      R"({"deleted_document_ids": [], "state_header": null, "upserted_documents": []})";
  // Each case either needs the tree to decide, such as a repeated member, a wrong kind or a byte
  // order mark, or ends in an error. The return value is ignored because the direct reading is
  // allowed to give up here.
  const std::vector<Case> cases = {
      {"repeated chunks member", R"({"chunks": [{"chunk_id": "a"}], "chunks": []})", ""},
      {"repeated chunk id member", R"({"chunks": [{"chunk_id": "a", "chunk_id": "b"}]})", ""},
      {"hashes not an object", R"({"document_hashes": []})", ""},
      {"metadata not an object", R"({"document_metadata": 1})", ""},
      {"base an array", "[]", ""},
      {"base with a byte order mark", "\xEF\xBB\xBF{\"chunks\": []}", ""},
      {"metadata nested too deep",
       R"({"document_metadata": {"a": )" + nested_too_deep + "}}", ""},
      {"upserted document not an object", "{}",
       R"({"deleted_document_ids": [], "state_header": null, "upserted_documents": [3]})"},
      {"body without state header", "{}", R"({"deleted_document_ids": [], "upserted_documents": []})"},
      {"repeated state header", "{}",
       R"({"deleted_document_ids": [], "state_header": {"ann": 1}, "state_header": null, "upserted_documents": []})"},
      {"body an array", "{}", "[]"},
      {"ann in the base", R"({"ann": null})", empty_body},
      {"upserts without a string document id",
       R"({"chunks": [{"chunk_id": "x"}], "document_chunk_ids": {"": ["x"]}, "document_hashes": {"": "h"}})",
       R"({"deleted_document_ids": [], "state_header": null, "upserted_documents": [{"chunks": [{"chunk_id": "y"}]}, {"document_id": 5, "chunk_ids": ["y"]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    write_file(base(), c.base);
    Value deltas = Value::array();
    // An empty body string means a base with no segments.
    if (!c.body.empty()) {
      const std::string bytes = body_with(c.body);
      write_file(delta("s0"), bytes);
      deltas.push_back({{"seq", 0}, {"file_name", "s0"}, {"sha256", sha(bytes)}});
    }
    // The manifest has no base member, so the base is never compared with a digest.
    expect_counts_agree({{"deltas", deltas}});
  }
  // A wrong count in a header, and a base that fails its digest.
  write_file(base(), "{}");
  // The base {} has no documents, but the header claims 1, so count_state must report the same
  // mismatch as replay.
  const std::string bytes = body_with(empty_body, {{"document_count_after", 1}});
  write_file(delta("s0"), bytes);
  const Value counted = {
      {"deltas", Value::array({{{"seq", 0}, {"file_name", "s0"}, {"sha256", sha(bytes)}}})}};
  expect_error(sj::count_state(base(), &counted),
               "state journal replay rejected: document count mismatch");
  const Value wrong_base = {{"base", {{"sha256", sha("other")}}}, {"deltas", Value::array()}};
  expect_error(sj::count_state(base(), &wrong_base),
               "state journal base snapshot failed manifest checksum");
}

// After every manifest error the payload must be exactly as it was. Each seq must be an integer in
// the signed 64-bit range and rise strictly; a missing, negative, fractional, oversized, repeated
// or falling seq gives the out-of-order message. A file name that is not a string, contains a
// slash or backslash, is "." or "..", is absent, or names a directory is reported as a missing
// segment.
TEST_F(ReplayTest, ManifestErrorsLeaveThePayloadUnchanged) {
  const std::string good_bytes = journal_segment(kEmptyBody);
  write_file(delta("good"), good_bytes);
  // A directory with a segment's name must count as missing rather than being opened.
  fs::create_directories(delta("a-directory"));
  const Value good = {{"seq", 0}, {"file_name", "good"}, {"sha256", sha(good_bytes)}};
  // Copies the entry and overlays the changed members, leaving the good entry intact for later
  // cases.
  auto with = [&](Value entry, const Value& changes) {
    for (const auto& [k, v] : changes.items()) entry[k] = v;
    return entry;
  };
  Value no_seq = good;
  no_seq.erase("seq");
  struct Case {
    const char* name;
    Value deltas;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"entry not an object", Value::array({7}),
       "state journal delta manifest entry must be a JSON object"},
      {"seq missing", Value::array({no_seq}), "state journal manifest has out-of-order segments"},
      {"seq negative", Value::array({with(good, {{"seq", -1}})}),
       "state journal manifest has out-of-order segments"},
      {"seq fractional", Value::array({with(good, {{"seq", 1.0}})}),
       "state journal manifest has out-of-order segments"},
      {"seq above the signed range",
       Value::array({with(good, {{"seq", std::numeric_limits<std::uint64_t>::max()}})}),
       "state journal manifest has out-of-order segments"},
      {"seq repeated", Value::array({good, good}),
       "state journal manifest has out-of-order segments"},
      {"seq falling", Value::array({with(good, {{"seq", 5}}), with(good, {{"seq", 4}})}),
       "state journal manifest has out-of-order segments"},
      {"file name missing", Value::array({with(good, {{"file_name", 3}})}),
       "state journal segment is missing: "},
      {"file name with a slash", Value::array({with(good, {{"file_name", "../g1.json"}})}),
       "state journal segment is missing: ../g1.json"},
      {"file name with a backslash", Value::array({with(good, {{"file_name", "a\\b"}})}),
       "state journal segment is missing: a\\b"},
      {"file name dot", Value::array({with(good, {{"file_name", "."}})}),
       "state journal segment is missing: ."},
      {"file name dot-dot", Value::array({with(good, {{"file_name", ".."}})}),
       "state journal segment is missing: .."},
      {"file absent", Value::array({with(good, {{"file_name", "nope"}})}),
       "state journal segment is missing: nope"},
      {"a directory", Value::array({with(good, {{"file_name", "a-directory"}})}),
       "state journal segment is missing: a-directory"},
      {"whole-file digest differs", Value::array({with(good, {{"sha256", sha("x")}})}),
       "state journal segment failed manifest checksum"},
      {"error in a later segment", Value::array({good, with(good, {{"seq", 1}, {"sha256", "0"}})}),
       "state journal segment failed manifest checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value payload = kBasePayload;
    auto done = sj::replay_onto_payload(payload, base(), Value{{"deltas", c.deltas}});
    expect_error(done, c.message);
    EXPECT_EQ(json::canonical(payload), json::canonical(kBasePayload));
  }
}

// An empty or absent sha256 only skips the whole-file comparison. The body_sha256 in the segment's
// own header still catches the damage, because the damaged copy keeps the original header.
TEST_F(ReplayTest, EmptyDigestSkipsWholeFileTestButNotBodyChecksum) {
  const std::string good = journal_segment(kEmptyBody);
  write_file(delta("good"), good);
  std::string damaged = good;
  damaged[damaged.size() - 2] = ' ';  // inside the body, after the header
  write_file(delta("damaged"), damaged);
  EXPECT_TRUE(
      replay(kBasePayload, J(R"([{"seq": 0, "file_name": "good", "sha256": ""}])")).has_value());
  EXPECT_TRUE(replay(kBasePayload, J(R"([{"seq": 0, "file_name": "good"}])")).has_value());
  expect_error(replay(kBasePayload, J(R"([{"seq": 0, "file_name": "damaged", "sha256": ""}])")),
               "state journal segment body failed checksum");
}

// Upserted documents must be objects: {} is accepted with defaults, but 3 is refused. The payload
// must be an object, and the three document maps must be objects when present. Hashes are checked
// before metadata even when a segment follows, and after any of these errors the payload is
// unchanged.
TEST_F(ReplayTest, SegmentAndPayloadErrors) {
  const Value bad_upsert =
      add_segment(0, J(R"({"deleted_document_ids": [], "upserted_documents": [{}, 3],
                           "state_header": null})"));
  expect_error(replay(kBasePayload, Value::array({bad_upsert})),
               "state journal upserted document must be a JSON object");

  const Value ok = add_segment(1, kEmptyBody);
  struct Case {
    const char* name;
    Value payload;
    Value manifest;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"manifest not an object", kBasePayload, J("[]"),
       "state journal manifest must be a JSON object"},
      {"payload an array", J("[]"), Value::object(),
       "state journal base snapshot must be a JSON object"},
      {"hashes not an object", J(R"({"document_hashes": []})"), Value::object(),
       "state document hashes must be an object"},
      {"chunk ids not an object", J(R"({"document_chunk_ids": "x"})"), Value::object(),
       "state document chunk ids must be an object"},
      {"metadata not an object", J(R"({"document_metadata": 1})"), Value::object(),
       "state document metadata must be an object"},
      {"hashes checked before metadata",
       J(R"({"document_hashes": 1, "document_metadata": 1})"),
       {{"deltas", Value::array({ok})}},
       "state document hashes must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value payload = c.payload;
    expect_error(sj::replay_onto_payload(payload, base(), c.manifest), c.message);
    EXPECT_EQ(json::canonical(payload), json::canonical(c.payload));
  }
}

// The delta directory name is the full base file name plus ".json-delta" in the same directory; a
// relative base gives a relative directory.
TEST(StateJournalPaths, DeltaDirectoryIsSiblingOfBase) {
  EXPECT_EQ(sj::delta_dir("/x/k.gen/g7.json"), fs::path("/x/k.gen/g7.json.json-delta"));
  EXPECT_EQ(sj::delta_dir("g7.json"), fs::path("g7.json.json-delta"));
}

}  // namespace

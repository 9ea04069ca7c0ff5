// Sync classification of local head, trusted base and remote head, and the two SnapRef
// comparisons it is built on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nimbrook_core/sync_plan.hpp"

namespace {

using nimbrook_core::SnapRef;
using nimbrook_core::SyncClass;
namespace sync_plan = nimbrook_core::sync_plan;

using Id = std::optional<std::string>;
constexpr std::nullopt_t none = std::nullopt;

// Takes the logical id before the snapshot id, the reverse of SnapRef's member order, so the cases
// read logical first; swapping the two here would silently exchange the ids in every case.
SnapRef ref(std::string logical, std::string snapshot, Id text, Id lexical,
            std::uint64_t generation) {
  return SnapRef{std::move(snapshot), std::move(logical), std::move(text), std::move(lexical),
                 generation};
}

// self adds nothing over other when the logical ids match and each text or lexical id that self
// has is present in other with the same value; snapshot id and generation are ignored, and extra
// ids on other are allowed.
TEST(SnapRefCompare, AddsNothingOver) {
  struct Case {
    const char* name;
    SnapRef self;
    SnapRef other;
    bool expected;
  } cases[] = {
      {"identical", ref("L", "S", "t", "x", 1), ref("L", "S", "t", "x", 1), true},
      {"snapshot and generation play no part", ref("L", "S1", none, none, 1),
       ref("L", "S2", none, none, 9), true},
      {"other carries more", ref("L", "S", none, none, 1), ref("L", "S", "t", "x", 1), true},
      {"logical ids differ", ref("L1", "S", none, none, 1), ref("L2", "S", none, none, 1), false},
      {"text missing on other", ref("L", "S", "t", none, 1), ref("L", "S", none, none, 1), false},
      {"text differs", ref("L", "S", "t1", none, 1), ref("L", "S", "t2", none, 1), false},
      {"lexical missing on other", ref("L", "S", none, "x", 1), ref("L", "S", "t", none, 1),
       false},
      {"lexical differs", ref("L", "S", none, "x1", 1), ref("L", "S", none, "x2", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.self.adds_nothing_over(c.other), c.expected);
  }
}

// A conflict needs both sides to carry the same kind of store with different ids; a store on one
// side only, or on neither, is no conflict, and logical id, snapshot and generation play no part.
TEST(SnapRefCompare, SharedStoreConflict) {
  struct Case {
    const char* name;
    SnapRef a;
    SnapRef b;
    bool expected;
  } cases[] = {
      {"both text, differ", ref("L", "S", "t1", none, 1), ref("L", "S", "t2", none, 1), true},
      {"both lexical, differ", ref("L", "S", none, "x1", 1), ref("L", "S", "t", "x2", 1), true},
      {"both text, equal", ref("L", "S", "t", "x", 1), ref("M", "T", "t", "x", 2), false},
      {"only one side carries text", ref("L", "S", "t", none, 1), ref("L", "S", none, "x", 1),
       false},
      {"neither carries anything", ref("L", "S", none, none, 1), ref("L", "S", none, none, 1),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.shared_store_conflict(c.b), c.expected);
    // Both argument orders are checked, so the relation must be symmetric.
    EXPECT_EQ(c.b.shared_store_conflict(c.a), c.expected);
  }
}

struct ClassifyCase {
  const char* name;
  std::optional<SnapRef> local;
  std::optional<SnapRef> base;
  std::optional<SnapRef> remote;
  SyncClass expected;
};

TEST(Classify, EveryRuleAndHeadComparison) {
  // The base used by most cases: logical id "B", generation 5, no stores.
  const SnapRef g5 = ref("B", "SB", none, none, 5);
  // As the cases show, with equal logical ids an identical snapshot is InSync, a store conflict is
  // Unknown, a remote covering local is InSync, a local covering remote is Republish, and anything
  // else Unknown. With different ids and no base the result is Unknown whatever the generations;
  // otherwise local covering the base gives RemoteAhead, remote covering it LocalAhead, and
  // neither Diverged. In the unsigned case local 0 is below the base, giving Unknown; read as
  // signed, the base would be -1 and the result Diverged.
  const ClassifyCase cases[] = {
      // Rule 1: no local, no remote.
      {"nothing anywhere", none, none, none, SyncClass::InSync},
      {"nothing anywhere, whatever the base", none, g5, none, SyncClass::InSync},
      // Rules 2-4: remote only.
      {"remote only, no base", none, none, ref("R", "SR", none, none, 1), SyncClass::RemoteAhead},
      {"remote older than base", none, g5, ref("R", "SR", none, none, 4), SyncClass::Unknown},
      {"remote at the base generation", none, g5, ref("R", "SR", none, none, 5),
       SyncClass::RemoteAhead},
      {"remote newer than base", none, g5, ref("R", "SR", none, none, 6), SyncClass::RemoteAhead},
      // Rules 5-7: local only.
      {"local only, no base", ref("L", "SL", none, none, 1), none, none, SyncClass::LocalAhead},
      {"local older than base", ref("L", "SL", none, none, 4), g5, none, SyncClass::Unknown},
      {"local at the base generation", ref("L", "SL", none, none, 5), g5, none,
       SyncClass::LocalAhead},
      // Rule 8: either head below the base, whatever the ids.
      {"local below base", ref("X", "SX", none, none, 4), g5, ref("X", "SX", none, none, 9),
       SyncClass::Unknown},
      {"remote below base", ref("X", "SX", none, none, 9), g5, ref("X", "SX", none, none, 4),
       SyncClass::Unknown},
      {"unsigned comparison", ref("X", "SX", none, none, 0),
       ref("B", "SB", none, none, UINT64_MAX), ref("X", "SX", none, none, UINT64_MAX),
       SyncClass::Unknown},
      // Heads with equal logical ids.
      {"same snapshot", ref("L", "S", "t", none, 3), none, ref("L", "S", "t", none, 3),
       SyncClass::InSync},
      {"same snapshot with a base", ref("L", "S", none, none, 7), g5, ref("L", "S", none, none, 7),
       SyncClass::InSync},
      {"texts differ", ref("L", "S1", "t1", none, 3), none, ref("L", "S2", "t2", none, 3),
       SyncClass::Unknown},
      {"lexicons differ", ref("L", "S1", "t", "x1", 3), none, ref("L", "S2", "t", "x2", 3),
       SyncClass::Unknown},
      {"local adds text", ref("L", "S1", "t", none, 3), none, ref("L", "S2", none, none, 3),
       SyncClass::Republish},
      {"local adds lexicon", ref("L", "S1", "t", "x", 6), g5, ref("L", "S2", "t", none, 6),
       SyncClass::Republish},
      {"each side carries a store the other lacks", ref("L", "S1", none, "x", 3), none,
       ref("L", "S2", "t", none, 3), SyncClass::Unknown},
      {"remote carries more", ref("L", "S1", none, none, 3), none, ref("L", "S2", "t", "x", 3),
       SyncClass::InSync},
      // Heads with different logical ids.
      {"no base, even when one generation is larger", ref("L", "SL", none, none, 90), none,
       ref("R", "SR", none, none, 1), SyncClass::Unknown},
      {"local is the base", ref("B", "SB", none, none, 5), g5, ref("R", "SR", none, none, 5),
       SyncClass::RemoteAhead},
      {"local is the base minus a store", ref("B", "SL", none, none, 6),
       ref("B", "SB", "t", none, 5), ref("R", "SR", none, none, 8), SyncClass::RemoteAhead},
      {"remote is the base", ref("L", "SL", none, none, 6), g5, ref("B", "SB", none, none, 5),
       SyncClass::LocalAhead},
      {"both moved", ref("L", "SL", none, none, 6), g5, ref("R", "SR", none, none, 6),
       SyncClass::Diverged},
      {"local added a store to the base", ref("B", "SL", "t", none, 5), g5,
       ref("R", "SR", none, none, 6), SyncClass::Diverged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // classify is called a second time only to print the actual class by name when the check
    // fails.
    EXPECT_EQ(sync_plan::classify(c.local, c.base, c.remote), c.expected)
        << nimbrook_core::sync_class_name(sync_plan::classify(c.local, c.base, c.remote));
  }
}

TEST(Classify, Names) {
  // Each of the six listed values maps to its own snake_case name.
  const std::pair<SyncClass, const char*> cases[] = {
      {SyncClass::InSync, "in_sync"},       {SyncClass::LocalAhead, "local_ahead"},
      {SyncClass::RemoteAhead, "remote_ahead"}, {SyncClass::Diverged, "diverged"},
      {SyncClass::Republish, "republish"},  {SyncClass::Unknown, "unknown"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(nimbrook_core::sync_class_name(value), name);
}

}  // namespace

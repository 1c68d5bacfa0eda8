// The B*-tree's bulk builder against building key by key: the same entries, a sound tree, for key
// counts around every level boundary; its plan for every key count; duplicates and misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "foundation/zfllErrors.h"
#include "index/zfseIndexEngineStaticKeyBstarTreeBulk.h"
#include "storage/zfsrTimeoutHandling.h"
#include "tests/foundation/zfTempFolder.h"
#include "tests/index/zfseBstarTreeFixture.h"
#include "tests/storage/zfseFailingTempStorage.h"

namespace zf::test {
namespace {

class IndexBulkBuildTest : public IndexStarted {
 protected:
  void SetUp() override { zfSetTimeout(0, true); }
};

using TEntries = std::vector<std::pair<int32_t, int64_t>>;

TEntries Entries(TSmallTree& t) {
  TEntries r;
  auto path = t.Path();
  t.Engine->Iterate(*t.Store, *path, nullptr,
                    [&](const uint8_t* k, int64_t ref) {
                      r.emplace_back(t.A(k), ref);
                      return kirContinue;
                    },
                    nullptr, TzfRangeInfo{}, TzfRangeInfo{}, nullptr, nullptr);
  return r;
}

// The builders' memory bound for one scope (-1: the default stays).
class THeldBytes {
 public:
  explicit THeldBytes(int64_t aBytes) : FOld(TzfStaticKeyBstarTreeIndexBulkBuilder::HeldBytes.load()) {
    if (aBytes >= 0) TzfStaticKeyBstarTreeIndexBulkBuilder::HeldBytes = aBytes;
  }
  ~THeldBytes() { TzfStaticKeyBstarTreeIndexBulkBuilder::HeldBytes = FOld; }

 private:
  int64_t FOld;
};

// Builds the same records key by key and in bulk (containers of aPerContainer, holding aHeld bytes
// of them in memory and writing the others to the temporary store) and compares.
void Differential(bool aDups, uint32_t aCount, uint32_t aPerContainer, bool aSorted, uint32_t aSeed,
                  int64_t aHeld = -1) {
  SCOPED_TRACE(testing::Message() << "count " << aCount << " per container " << aPerContainer << " dups " << aDups
                                  << " sorted " << aSorted << " held " << aHeld);
  THeldBytes held(aHeld);
  TSmallTree bulk(aDups, 40), single(aDups, 40);
  std::vector<int32_t> values(aCount);
  std::mt19937 gen(aSeed);
  for (uint32_t i = 0; i < aCount; ++i) values[i] = aDups ? static_cast<int32_t>(gen() % (aCount / 3 + 1)) : static_cast<int32_t>(i);
  if (aSorted)
    std::sort(values.begin(), values.end());
  else
    std::shuffle(values.begin(), values.end(), gen);
  TzfStaticKeyBstarTreeIndexBulkBuilder builder(*bulk.Store, *bulk.Engine, aPerContainer);
  for (uint32_t i = 0; i < aCount; ++i) {
    auto rec = MakeRecord(*bulk.Table.Fields, {rtl::Variant(values[i]), rtl::Variant(0)});
    ASSERT_EQ(builder.InsertKey(i + 1, rec.data()), 0u);
    ASSERT_TRUE(single.Engine->InsertKey(*single.Store, single.Key(values[i], 0).data(), i + 1, nullptr));
  }
  ASSERT_EQ(builder.Finalize(), 0u);
  if (aHeld == 0) {
    EXPECT_EQ(builder.bsibbSpilledCount, builder.bsibbContainerCount);
  }
  bulk.Check("bulk");
  EXPECT_EQ(Entries(bulk), Entries(single));
  EXPECT_EQ(bulk.Store->GetStoredKeyCount(), aCount);
  // The built tree takes changes like any other.
  if (aCount > 0) {
    ASSERT_TRUE(bulk.Engine->DeleteKey(*bulk.Store, bulk.Key(values[0], 0).data(), 1, nullptr));
    ASSERT_TRUE(bulk.Engine->InsertKey(*bulk.Store, bulk.Key(values[0], 0).data(), 1, nullptr));
    bulk.Check("after changes");
  }
}

TEST_F(IndexBulkBuildTest, SameEntriesAsKeyByKeyAroundLevelBoundaries) {
  TSmallTree probe(false, 40);
  const uint32_t maxLeaf = probe.Engine->ieMaxLeafNodeKeyCount, maxInt = probe.Engine->ieMaxInternalNodeKeyCount;
  TzfStaticKeyBstarTreeIndexBulkBuilder plan(*probe.Store, *probe.Engine);
  std::vector<uint32_t> counts = {0, 1, 2, 3};
  // Around one full leaf, two levels and three levels.
  for (uint32_t edge : {maxLeaf, maxLeaf * (maxInt + 1), maxLeaf * (maxInt + 1) * (maxInt + 1) / 4})
    for (int32_t d = -2; d <= 2; ++d) counts.push_back(static_cast<uint32_t>(static_cast<int32_t>(edge) + d));
  counts.push_back(5000);
  uint32_t seed = 1;
  for (uint32_t n : counts) {
    Differential(false, n, 0, false, seed++);
    Differential(true, n, 7, false, seed++);
    Differential(false, n, 13, true, seed++);
    // Every container, or all but the first, in the temporary store.
    Differential(true, n, 11, false, seed++, 0);
    Differential(false, n, 0, false, seed++, 0);
  }
  // Runs of several blocks each (entries never straddle a block), some containers in memory.
  TzfStaticKeyBstarTreeIndexBulkBuilder sizes(*probe.Store, *probe.Engine, 9000);
  ASSERT_GT(uint64_t(9000) * sizes.bsibbKeyLength, uint64_t(2) * 65536);
  Differential(false, 30000, 9000, false, seed++, int64_t(9000) * sizes.bsibbKeyLength);
  Differential(true, 30000, 9000, true, seed++, int64_t(9000) * sizes.bsibbKeyLength);
  EXPECT_GE(plan.Plan(5000).Nodes.size(), 2u) << "the large case must reach three levels";
}

TEST_F(IndexBulkBuildTest, PlanFillsEveryNodeAtLeastHalfForEveryCount) {
  TSmallTree t(false, 40);
  TzfStaticKeyBstarTreeIndexBulkBuilder b(*t.Store, *t.Engine);
  const uint64_t maxLeaf = t.Engine->ieMaxLeafNodeKeyCount, maxInt = t.Engine->ieMaxInternalNodeKeyCount;
  for (uint64_t k = 1; k <= 20000; ++k) {
    const auto p = b.Plan(k);
    const uint64_t lmin = k / p.Leaves, lmax = (k + p.Leaves - 1) / p.Leaves;
    ASSERT_LE(lmax, maxLeaf) << k;
    if (p.Leaves > 1) {
      ASSERT_GE(lmin, (maxLeaf + 1) >> 1) << k;
    }
    uint64_t c = p.Leaves;
    for (size_t l = 0; l < p.Nodes.size(); ++l) {
      ASSERT_EQ(p.Children[l], c) << k;
      const uint64_t m = p.Nodes[l];
      ASSERT_LE((c + m - 1) / m - 1, maxInt) << k << " level " << l;
      if (m > 1) {
        ASSERT_GE(c / m - 1, maxInt >> 1) << k << " level " << l;
      }
      ASSERT_GE(c / m, 2u) << k;
      c = m;
    }
    ASSERT_EQ(c, 1u) << k;
  }
}

TEST_F(IndexBulkBuildTest, DuplicatesInAUniqueIndexFail) {
  // Out of order, and ascending (a container that needs no sort still checks its neighbours). A
  // container sealed while keys come in may raise already; containers in the temporary store are
  // checked against each other as those in memory are.
  for (const std::vector<int32_t>& values : {std::vector<int32_t>{5, 1, 9, 5}, std::vector<int32_t>{1, 5, 5, 9}}) {
    for (const auto& [perContainer, held] :
         {std::pair<uint32_t, int64_t>{0, -1}, {2, -1}, {3, -1}, {1, 0}, {2, 0}, {1, -2}, {2, -2}}) {
      SCOPED_TRACE(testing::Message() << perContainer << " " << held);
      // -2: every container to a store that fails at once, so that the keys go in one by one.
      THeldBytes bound(held == -2 ? 0 : held);
      TFailingTempStorage::Arm(1, 1, false);
      TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = held == -2 ? &TFailingTempStorage::Class() : nullptr;
      TSmallTree t(false, 40);
      TzfStaticKeyBstarTreeIndexBulkBuilder b(*t.Store, *t.Engine, perContainer);
      try {
        for (int32_t v : values) {
          auto rec = MakeRecord(*t.Table.Fields, {rtl::Variant(v), rtl::Variant(0)});
          ASSERT_EQ(b.InsertKey(v + 100, rec.data()), 0u);
        }
        b.Finalize();
        ADD_FAILURE() << "no key violation";
      } catch (const EzfBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), zfErrKeyViol);
        EXPECT_NE(e.Message().find(u"BulkCreate"), UnicodeString::npos);
      }
      EXPECT_EQ(b.bsibbKeyByKey, held == -2);
      TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = nullptr;
    }
  }
}

// A node store in memory with the table folder and temporary folder a test chooses.
class TFolderStore : public TzfMemoryIndexNodeStore {
 public:
  using TzfMemoryIndexNodeStore::TzfMemoryIndexNodeStore;
  UnicodeString TempFolder() const override { return Temp; }
  UnicodeString TableFolder() const override { return Table; }
  UnicodeString Table, Temp;
};

// A folder of its own for the test's stores, removed with everything in it.
struct TScratch {
  std::filesystem::path Path = MakeTempFolder("zfix_");
  ~TScratch() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  UnicodeString Sub(const std::string& aName) const { return rtl::u16((Path / aName).string()); }
};

// Every sealed container goes to a temporary store: the table's folder first (a nameless store),
// the temporary folder once that fails. A store that cannot be made or written is given up (its
// runs stay and are read back); when none is left the keys collected so far go into the tree and
// the rest one by one. Whatever fails, the tree holds every key, as key by key; no file is left.
TEST_F(IndexBulkBuildTest, SpilledKeysGoWhereAStoreTakesThemAndNoFailingStoreCostsAKey) {
  THeldBytes held(0);
  TScratch scratch;
  std::filesystem::create_directories(scratch.Path / "table");
  std::filesystem::create_directories(scratch.Path / "temp");
  std::ofstream(scratch.Path / "file") << "x";
  const std::string table = rtl::u8(scratch.Sub("table")), temp = rtl::u8(scratch.Sub("temp")),
                    missing = rtl::u8(scratch.Sub("missing")), file = rtl::u8(scratch.Sub("file"));
  using M = TFailingTempStorage::TMade;
  struct TCase {
    const char* Name;
    std::string Table, Temp;
    int32_t TableFailFrom, TempFailFrom;  // the stores' writes fail from these on (0: none)
    std::vector<M> Made;
    size_t Failures;
    bool KeyByKey;
  };
  const TCase cases[] = {
      {"the table's folder takes every run", table, temp, 0, 0, {{table, true}}, 0, false},
      {"the table's store fails at once, the temporary folder takes the runs", table, temp, 1, 0,
       {{table, true}, {temp, false}}, 1, false},
      {"the table's store fails part-way, the temporary folder is missing", table, missing, 3, 0,
       {{table, true}, {missing, false}}, 2, true},
      {"both stores fail part-way", table, temp, 3, 4, {{table, true}, {temp, false}}, 2, true},
      {"no table folder, the temporary folder is a file", "", file, 0, 0, {{file, false}}, 1, true},
  };
  for (const bool dups : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.Name << (dups ? ", duplicates" : ""));
      TFailingTempStorage::Arm(c.TableFailFrom, c.TempFailFrom, false);
      TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = &TFailingTempStorage::Class();
      TSmallTree bulk(dups, 40), single(dups, 40);
      auto store = std::make_unique<TFolderStore>(bulk.Store->UsableBlockSize(), u"test.idx");
      store->Table = rtl::u16(c.Table);
      store->Temp = rtl::u16(c.Temp);
      bulk.Store = std::move(store);
      TzfStaticKeyBstarTreeIndexBulkBuilder b(*bulk.Store, *bulk.Engine, 50);
      for (int32_t i = 0; i < 1000; ++i) {
        const int32_t v = dups ? (i * 7919) % 300 : (i * 7919) % 1000;
        auto rec = MakeRecord(*bulk.Table.Fields, {rtl::Variant(v), rtl::Variant(0)});
        ASSERT_EQ(b.InsertKey(i + 1, rec.data()), 0u);
        ASSERT_TRUE(single.Engine->InsertKey(*single.Store, single.Key(v, 0).data(), i + 1, nullptr));
      }
      ASSERT_EQ(b.Finalize(), 0u);
      TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = nullptr;
      EXPECT_EQ(TFailingTempStorage::Made, c.Made);
      EXPECT_EQ(b.bsibbStoreFailures.size(), c.Failures);
      EXPECT_EQ(b.bsibbKeyByKey, c.KeyByKey);
      bulk.Check("bulk");
      EXPECT_EQ(Entries(bulk), Entries(single));
      EXPECT_EQ(bulk.Store->GetStoredKeyCount(), 1000u);
      EXPECT_TRUE(std::filesystem::is_empty(scratch.Path / "table"));
      EXPECT_TRUE(std::filesystem::is_empty(scratch.Path / "temp"));
    }
  TFailingTempStorage::Arm(0, 0, false);
}

// A run that cannot be read back fails the build with the store's error, whether it is read by
// Finalize or when the keys so far go into the tree because no store is left; the builder goes
// without leaking (ASan) and a new one over a fresh index builds it.
TEST_F(IndexBulkBuildTest, ARunThatCannotBeReadBackFailsTheBuild) {
  THeldBytes held(0);
  TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = &TFailingTempStorage::Class();
  for (const int32_t failFrom : {0, 2}) {
    SCOPED_TRACE(failFrom);
    TFailingTempStorage::Arm(failFrom, failFrom, true);
    TSmallTree t(false, 40);
    TzfStaticKeyBstarTreeIndexBulkBuilder b(*t.Store, *t.Engine, 50);
    try {
      for (int32_t i = 0; i < 1000; ++i) {
        auto rec = MakeRecord(*t.Table.Fields, {rtl::Variant((i * 7919) % 1000), rtl::Variant(0)});
        ASSERT_EQ(b.InsertKey(i + 1, rec.data()), 0u);
      }
      b.Finalize();
      ADD_FAILURE() << "the build went through";
    } catch (const EzfBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), zfErrOSUnknown);
      EXPECT_NE(e.Message().find(u"Temporary Storage Manager, folder"), UnicodeString::npos) << rtl::u8(e.Message());
      EXPECT_NE(e.Message().find(rtl::u16(std::strerror(EBADF))), UnicodeString::npos) << rtl::u8(e.Message());
    }
  }
  TzfStaticKeyBstarTreeIndexBulkBuilder::SpillStoreClass = nullptr;
  TFailingTempStorage::Arm(0, 0, false);
  Differential(false, 1000, 50, false, 3, 0);
}

TEST_F(IndexBulkBuildTest, OnlyEmptyIndexesAndTheHub) {
  TSmallTree t(false, 40), u(true, 40);
  ASSERT_TRUE(t.Engine->InsertKey(*t.Store, t.Key(1, 0).data(), 1, nullptr));
  try {
    t.Engine->CreateBulkBuilder(*t.Store);
    ADD_FAILURE() << "a non-empty index was accepted";
  } catch (const EzfBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), zfErrIndexNotEmpty);
  }
  // A hub over a B*-tree builder and a key-by-key builder feeds both.
  TSmallTree v(false, 40);
  std::vector<std::unique_ptr<TzfBaseBulkBuilder>> builders;
  builders.push_back(u.Engine->CreateBulkBuilder(*u.Store));
  builders.push_back(std::make_unique<TzfDefaultIndexBulkBuilder>(*v.Store, *v.Engine));
  TzfBulkBuilderHub hub(std::move(builders));
  for (int32_t i = 0; i < 300; ++i) {
    auto rec = MakeRecord(*u.Table.Fields, {rtl::Variant(299 - i), rtl::Variant(0)});
    ASSERT_EQ(hub.InsertKey(i + 1, rec.data()), 0u);
  }
  ASSERT_EQ(hub.Finalize(), 0u);
  u.Check("hub bulk");
  v.Check("hub key by key");
  EXPECT_EQ(Entries(u), Entries(v));
  EXPECT_EQ(Entries(u).size(), 300u);
  // The key-by-key builder answers a refused key.
  TSmallTree w(false, 40);
  TzfDefaultIndexBulkBuilder byKey(*w.Store, *w.Engine);
  auto rec = MakeRecord(*w.Table.Fields, {rtl::Variant(3), rtl::Variant(0)});
  EXPECT_EQ(byKey.InsertKey(1, rec.data()), 0u);
  EXPECT_EQ(byKey.InsertKey(2, rec.data()), zfErrKeyViol);
}

}  // namespace
}  // namespace zf::test

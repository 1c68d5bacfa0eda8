// Closing a session's inactive tables while other sessions commit: a table whose cursors are all
// freed but whose commit is still writing its files out, or whose files wait in the flush queue,
// is not closed under that write-out or flush.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/zfllErrors.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerSession.h"
#include "storage/zfsrTimeoutHandling.h"
#include "storage/zfsrTransaction.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/server/zfsrServerTestUtil.h"

namespace zf::test {
namespace {

class CloseInactiveTables : public ServerEngineTest {
 protected:
  void TearDown() override {
    for (auto* d : Dbs) d->Free();
    for (auto* s : Sessions) s->Free();
    ServerEngineTest::TearDown();
  }

  TzfServerSession* OpenSession() {
    TzfAbstractSession* s = nullptr;
    EXPECT_EQ(Engine->SessionOpen(s, u"alice", u"", u"test", 10000), 0u);
    Sessions.push_back(static_cast<TzfServerSession*>(s));
    return Sessions.back();
  }
  TzfServerDatabase* OpenDatabase(TzfServerSession* aSession) {
    TzfAbstractDatabase* d = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(d, u"Path", rtl::u16(Dir.Path.string()), nullptr, omReadWrite, smShared, 10000),
              0u);
    Dbs.push_back(static_cast<TzfServerDatabase*>(d));
    return Dbs.back();
  }

  // For aSeconds: aCommitters sessions commit to two tables ("J0" and "J1" with the plain commits'
  // journal, else "M0" and "M1"; plain and fail-safe commits, each cursor freed before its commit) while
  // one more session closes its inactive tables over and over. Every commit and every close must
  // answer 0, and once the commits are over the close closes both tables.
  void CommitBesideCloses(int aCommitters, double aSeconds, bool aPlainJournal) {
    const bool journalWas = zfJournalPlainCommits.exchange(aPlainJournal);
    struct TRestore {
      bool Was;
      ~TRestore() { zfJournalPlainCommits = Was; }
    } restore{journalWas};
    const std::vector<UnicodeString> tables =
        aPlainJournal ? std::vector<UnicodeString>{u"J0", u"J1"} : std::vector<UnicodeString>{u"M0", u"M1"};
    TzfServerDatabase* builder = OpenDatabase(OpenSession());
    for (const UnicodeString& table : tables) ASSERT_EQ(BuildSampleTable(*builder, table, 20), 0u);
    std::vector<TzfServerDatabase*> dbs;
    for (int i = 0; i < aCommitters; ++i) dbs.push_back(OpenDatabase(OpenSession()));
    TzfServerSession* closer = OpenSession();

    std::atomic<bool> stop{false};
    std::atomic<int64_t> commits{0}, closes{0};
    std::atomic<uint32_t> commitFailure{0}, closeFailure{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < aCommitters; ++i)
      threads.emplace_back([&, i] {
        zfSetTimeout(0, true);
        TzfServerDatabase& db = *dbs[size_t(i)];
        for (int32_t n = 0; !stop.load(); ++n) {
          const UnicodeString& table = tables[size_t((n + i) % 2)];
          uint32_t r = db.TransactionStart(n % 3 == 0, false);
          if (r == 0) r = InsertSampleRecord(db, table, 1000 + i * 1000000 + n);
          r = r == 0 ? db.TransactionCommit() : (db.TransactionRollback(), r);
          if (r != 0) {
            commitFailure.store(r);
            break;
          }
          ++commits;
        }
      });
    threads.emplace_back([&] {
      zfSetTimeout(0, true);
      while (!stop.load()) {
        if (const uint32_t r = closer->CloseInactiveTables()) {
          closeFailure.store(r);
          break;
        }
        ++closes;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(aSeconds * 1000)));
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(commitFailure.load(), 0u) << MessageOf(commitFailure.load());
    EXPECT_EQ(closeFailure.load(), 0u) << MessageOf(closeFailure.load());
    EXPECT_GT(commits.load(), 0);
    EXPECT_GT(closes.load(), 0);
    // Nothing of the commits holds a table any more.
    ASSERT_EQ(closer->CloseInactiveTables(), 0u);
    {
      TzfPadlockGuard g(builder->sdFolder->sfTablesPadlock);
      for (const UnicodeString& table : tables) EXPECT_EQ(builder->sdFolder->sfFindTable(table), nullptr) << rtl::u8(table);
    }
    // Every record committed is there.
    int64_t records = 0;
    for (const UnicodeString& table : tables) {
      const std::string read = TableSnapshot(*builder, table);
      ASSERT_EQ(read.rfind("== storage order", 0), 0u) << read.substr(0, 300);
      const size_t count = read.find("\n-- ") + 4;
      records += std::stoll(read.substr(count, read.find(' ', count) - count));
    }
    EXPECT_EQ(records, 40 + commits.load());
  }

  std::vector<TzfServerSession*> Sessions;
  std::vector<TzfServerDatabase*> Dbs;
};

TEST_F(CloseInactiveTables, BesideCommittingSessionsNoTableIsClosedUnderItsWriteOut) {
  for (const bool plainJournal : {true, false}) {
    SCOPED_TRACE(plainJournal ? "plain commits journalled" : "plain commits marked only");
    CommitBesideCloses(3, 2, plainJournal);
  }
}

TEST_F(CloseInactiveTables, SlowBesideCommittingSessionsForLong) {
  for (const bool plainJournal : {true, false}) {
    SCOPED_TRACE(plainJournal ? "plain commits journalled" : "plain commits marked only");
    CommitBesideCloses(4, 20, plainJournal);
  }
}

}  // namespace
}  // namespace zf::test

// Record locks taken while the content portal is read: a reader that must wait for a record lock
// held by a committing writer leaves the portal for the wait, so the writer's commit gets through;
// and a stress run of nesting readers and committing writers in two sessions on one table, with
// every wait under a deadline, where nothing stalls and the lock lists stay sound (run it under
// the tsan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "server/zfsrContentLock.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfsrStartup.h"
#include "server/zfsrServerStartup.h"
#include "storage/zfsrTimeoutHandling.h"
#include "tests/dictionary/server/zfsdTestEngine.h"

namespace zf::test {
namespace {

// Cursors are stand-in addresses placed in sessions by a map; the container never touches them.
class TSessionMapContainer : public TzfTableLockContainer {
 public:
  TzfAbstractSession* tlcSessionOf(TzfAbstractCursor* aCursor) override {
    auto it = Sessions.find(aCursor);
    return it == Sessions.end() ? nullptr : it->second;
  }
  TzfAbstractSession* tlcSessionOfTrans(TzfBaseTransaction*) override { return nullptr; }
  bool tlcTransactionCanBind(TzfBaseTransaction*) override { return true; }
  std::map<TzfAbstractCursor*, TzfAbstractSession*> Sessions;
};

class ContentLock : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    zfStartServer();
  }
  static void TearDownTestSuite() {
    zfStopServer();
    ServerTest::TearDownTestSuite();
  }
  void SetUp() override {
    ServerTest::SetUp();
    S1 = OpenSession(u"alice");
    S2 = OpenSession(u"bob");
    for (int i = 0; i < 8; ++i) C.Sessions[Cur(i)] = i % 2 ? S2 : S1;
  }
  void TearDown() override {
    zfSetTimeout(0, true);
    S1->Free();
    S2->Free();
    ServerTest::TearDown();
  }
  TzfAbstractCursor* Cur(int i) { return reinterpret_cast<TzfAbstractCursor*>(&Slots[i]); }

  char Slots[8] = {};
  TzfAbstractSession* S1 = nullptr;
  TzfAbstractSession* S2 = nullptr;
  TSessionMapContainer C;
  TzfContentPortal Portal;
};

TEST_F(ContentLock, ReaderWaitingForARecordLockLetsTheCommittingWriterThrough) {
  TzfAbstractCursor* writer = Cur(1);
  TzfAbstractCursor* reader = Cur(0);
  ASSERT_TRUE(zfLockGranted(C.GetRecordLock(nullptr, writer, 1, false, nullptr)));
  std::atomic<bool> granted{false};
  std::atomic<uint32_t> levelsAfter{0};
  std::thread r([&] {
    zfSetTimeout(10000, true);
    Portal.BeginRead();
    Portal.BeginRead();
    TzfLockFailureReason reason;
    granted = zfLockGranted(zfGetRecordLockOutsidePortal(C, &Portal, nullptr, reader, 1, false, &reason));
    levelsAfter = Portal.ReadLevels();
    if (granted) C.ReleaseRecordLock(reader, 1, nullptr);
    Portal.EndRead();
    Portal.EndRead();
    zfSetTimeout(0, true);
  });
  while (C.WaitingCount() == 0) std::this_thread::yield();
  // The commit: the portal's write side while the record lock is still held. The reader waits
  // outside the portal, so this does not wait for the reader's deadline.
  EXPECT_EQ(Portal.TryBeginWrite(5000), 0u);
  Portal.EndWrite();
  EXPECT_TRUE(C.ReleaseRecordLock(writer, 1, nullptr));
  r.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(levelsAfter.load(), 2u);
  EXPECT_EQ(u"", C.CheckInvariants());
  EXPECT_EQ(0, C.RecordLockCount());
  EXPECT_EQ(std::string(Portal.CheckInvariants()), "");
}

// A reader back from a record-lock wait takes its reads of the portal and its index access again
// by its deadline. Behind a commit that took the portal's write side during the wait, or another
// operation that took the index access, it is answered 10249 naming the table and what it waited
// for, and gives back the record lock it was granted; what it could not take back is owed, so the
// operation's own ends count it off and leave the portal and the index access as they were.
TEST_F(ContentLock, AReaderBackFromARecordLockWaitKeepsItsDeadline) {
  struct TCase {
    const char* Name;
    bool CommitHoldsThePortal;  // else another operation holds the index access
    const char16_t* Text;
  };
  const TCase kCases[] = {
      {"a commit holds the portal", true, u"commit"},
      {"another operation holds the index access", false, u"indexes"},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TzfIndexAccessLock indexAccess;
    TzfAbstractCursor* writer = Cur(1);
    TzfAbstractCursor* reader = Cur(0);
    ASSERT_TRUE(zfLockGranted(C.GetRecordLock(nullptr, writer, 1, false, nullptr)));
    std::atomic<bool> release{false};
    const auto begun = std::chrono::steady_clock::now();
    auto Late = [&] { return std::chrono::steady_clock::now() - begun > std::chrono::seconds(5); };
    // While the reader waits, the holder takes the portal's write side (or the index access), then
    // gives the record lock free and holds on until released, or until late: a reader that does
    // not give up fails the case instead of waiting for ever.
    std::thread holder([&] {
      while (C.WaitingCount() == 0 && !Late()) std::this_thread::yield();
      bool wrote = false, indexed = false;
      if (c.CommitHoldsThePortal)
        wrote = Portal.TryBeginWrite(5000) == 0;
      else
        indexed = indexAccess.Enter(zfDeadlineNone);
      C.ReleaseRecordLock(writer, 1, nullptr);
      while (!release && !Late()) std::this_thread::yield();
      if (wrote) Portal.EndWrite();
      if (indexed) indexAccess.Leave();
    });
    zfSetTimeout(300, true);
    Portal.BeginRead();
    Portal.BeginRead();
    ASSERT_TRUE(indexAccess.Enter(zfTimeoutDeadline()));
    TzfLockFailureReason reason;
    uint32_t givenUp = 0;
    const auto start = std::chrono::steady_clock::now();
    const TzfLockResult r = zfGetRecordLockOutsidePortal(C, &Portal, nullptr, reader, 1, false, &reason, &indexAccess,
                                                         u"People", &givenUp);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(zfLockGranted(r));
    EXPECT_EQ(givenUp, zfErrLockTimeout);
    EXPECT_LT(waited, std::chrono::seconds(2));
    uint32_t code = 0;
    UnicodeString message;
    EzfBaseException::GetLastConvertedException(code, message);
    EXPECT_EQ(code, zfErrLockTimeout);
    const UnicodeString text = zfProcessErrorString(message, zfErrLockTimeout);
    EXPECT_NE(text.find(u"People"), UnicodeString::npos) << rtl::u8(text);
    EXPECT_NE(text.find(c.Text), UnicodeString::npos) << rtl::u8(text);
    EXPECT_EQ(C.RecordLockCount(), 0);
    EXPECT_EQ(Portal.ReadLevels(), c.CommitHoldsThePortal ? 0u : 2u);
    EXPECT_EQ(Portal.OwedLevels(), c.CommitHoldsThePortal ? 2u : 0u);
    EXPECT_EQ(indexAccess.OwedLevels(), 1u);
    // The operation's own ends.
    indexAccess.Leave();
    Portal.EndRead();
    Portal.EndRead();
    EXPECT_EQ(Portal.ReadLevels(), 0u);
    EXPECT_EQ(Portal.OwedLevels(), 0u);
    EXPECT_EQ(indexAccess.OwedLevels(), 0u);
    EXPECT_EQ(Portal.ReaderCount(), 0u);
    EXPECT_EQ(std::string(Portal.CheckInvariants()), "");
    release = true;
    holder.join();
    // As it was: a read and the index access are had at once.
    EXPECT_TRUE(Portal.TryBeginRead(0));
    Portal.EndRead();
    EXPECT_TRUE(indexAccess.Enter(zfTimeoutDeadline()));
    indexAccess.Leave();
    EXPECT_EQ(u"", C.CheckInvariants());
    zfSetTimeout(0, true);
  }
}

// A read of the content lock waits for a writer only until the thread's deadline. One that gives
// up is answered 10249 with a message and leaves the portal as it was: no read level, no reader
// count, and a writer that waits for the other readers still gets in once they leave. A read
// nested in the thread's own reads never waits, not even for a writer that waits, nor with its
// deadline gone.
TEST_F(ContentLock, AReadGivesUpAtItsDeadlineAndLeavesThePortalAsItWas) {
  struct TCase {
    const char* Name;
    bool ReaderHoldsARead;  // else another thread reads (or nobody, when the writer is in)
    bool WriterIn;          // else the writer waits for the readers
    uint32_t Answer;
  };
  const TCase kCases[] = {
      {"a read while a commit writes", false, true, zfErrLockTimeout},
      {"a read while a writer waits for another reader", false, false, zfErrLockTimeout},
      {"a nested read while a writer waits for the reader", true, false, 0},
  };
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TzfContentPortal portal;
    TzfCursorContentLock lock(&portal, nullptr, false);
    zfSetTimeout(0, true);
    if (c.ReaderHoldsARead) {
      ASSERT_EQ(lock.Begin(nullptr, false, false, nullptr), 0u);
    }
    std::atomic<bool> otherReads{false}, otherLeaves{false}, writerIn{false}, writerLeaves{false};
    // The other threads let go after a while of their own, so that a read that does not give up
    // fails the case instead of waiting for ever.
    const auto begun = std::chrono::steady_clock::now();
    auto Late = [&] { return std::chrono::steady_clock::now() - begun > std::chrono::seconds(5); };
    std::thread other;
    if (!c.ReaderHoldsARead && !c.WriterIn)
      other = std::thread([&] {
        portal.BeginRead();
        otherReads = true;
        while (!otherLeaves && !Late()) std::this_thread::yield();
        portal.EndRead();
      });
    while (other.joinable() && !otherReads) std::this_thread::yield();
    std::atomic<uint32_t> written{1};
    std::thread writer([&] {
      written = portal.TryBeginWrite(5000);
      writerIn = written.load() == 0;
      while (!writerLeaves && !Late()) std::this_thread::yield();
      if (written.load() == 0) portal.EndWrite();
    });
    if (c.WriterIn) {
      while (!writerIn) std::this_thread::yield();
    } else {
      while (portal.WritersWaiting() == 0) std::this_thread::yield();
    }
    zfSetTimeout(50, true);
    if (c.ReaderHoldsARead) std::this_thread::sleep_for(std::chrono::milliseconds(60));  // deadline gone
    const auto start = std::chrono::steady_clock::now();
    const uint32_t r = lock.Begin(nullptr, false, false, nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r, c.Answer);
    EXPECT_LT(waited, std::chrono::seconds(2));
    const uint32_t levels = c.ReaderHoldsARead ? 1 : 0;
    if (r == 0) {
      EXPECT_EQ(portal.ReadLevels(), levels + 1);
      lock.End();
    } else {
      uint32_t code = 0;
      UnicodeString message;
      EzfBaseException::GetLastConvertedException(code, message);
      EXPECT_EQ(code, r);
      EXPECT_NE(zfProcessErrorString(message, r).find(u"commit"), UnicodeString::npos) << rtl::u8(message);
    }
    EXPECT_EQ(lock.Depth(), size_t(levels));
    EXPECT_EQ(portal.ReadLevels(), levels);
    EXPECT_EQ(portal.ReaderCount(), c.ReaderHoldsARead || other.joinable() ? 1u : 0u);
    EXPECT_EQ(std::string(portal.CheckInvariants()), "");
    // The readers leave: a waiting writer gets in, and after the writer a read gets in again.
    if (c.ReaderHoldsARead) lock.End();
    otherLeaves = true;
    if (other.joinable()) other.join();
    while (!writerIn && written == 1) std::this_thread::yield();
    EXPECT_TRUE(writerIn.load()) << "the writer was left waiting";
    writerLeaves = true;
    writer.join();
    zfSetTimeout(1000, true);
    EXPECT_EQ(lock.Begin(nullptr, false, false, nullptr), 0u);
    lock.End();
    EXPECT_EQ(lock.Depth(), 0u);
    EXPECT_EQ(portal.ReaderCount(), 0u);
    EXPECT_FALSE(portal.HasWriter());
    EXPECT_EQ(std::string(portal.CheckInvariants()), "");
  }
}

TEST_F(ContentLock, FreeLockIsTakenWithoutLeavingThePortalAndConflictsKeepTheirReasons) {
  Portal.BeginRead();
  EXPECT_TRUE(zfLockGranted(zfGetRecordLockOutsidePortal(C, &Portal, nullptr, Cur(0), 3, false, nullptr)));
  EXPECT_EQ(Portal.ReadLevels(), 1u);
  // No deadline: a conflict is answered at once, with its failure lines, and the reads are back.
  zfSetTimeout(0, true);
  TzfLockFailureReason reason;
  const TzfLockResult r = zfGetRecordLockOutsidePortal(C, &Portal, nullptr, Cur(1), 3, false, &reason);
  EXPECT_FALSE(zfLockGranted(r));
  EXPECT_GT(reason.Count(), 0);
  EXPECT_EQ(Portal.ReadLevels(), 1u);
  Portal.EndRead();
  C.ClearAllLocks(Cur(0));
  EXPECT_EQ(u"", C.CheckInvariants());
}

TEST_F(ContentLock, StressReadersAndCommittingWritersInTwoSessions) {
  int64_t data[4][2] = {};  // per record: a writer keeps both halves equal under the portal's write side
  // A conflict within one session is answered at once (10254): it is no stall.
  std::atomic<int> torn{0}, stalled{0}, refused{0}, sameSession{0};
  auto refusal = [&](const TzfLockFailureReason& aReason) { ++(aReason.SameSession ? sameSession : stalled); };
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 104729u + 3u);
      TzfAbstractCursor* me = Cur(t);
      for (int i = 0; i < kRounds; ++i) {
        zfSetTimeout(5000, true);
        const int64_t ref = static_cast<int64_t>(rng() % 4);
        if (rng() % 3 == 0) {
          // A writer: the record lock, then the commit under the portal's write side.
          TzfLockFailureReason reason;
          if (!zfLockGranted(C.GetRecordLock(nullptr, me, ref, false, &reason))) {
            refusal(reason);
            continue;
          }
          if (Portal.TryBeginWrite(5000) != 0) {
            ++stalled;
          } else {
            ++data[ref][0];
            ++data[ref][1];
            Portal.EndWrite();
          }
          C.ReleaseRecordLock(me, ref, nullptr);
        } else {
          // A reader outside transactions: nested reads of the portal, a locked record read.
          TzfContentReadGuard outer(Portal);
          TzfContentReadGuard inner(Portal);
          TzfLockFailureReason reason;
          const TzfLockResult r = zfGetRecordLockOutsidePortal(C, &Portal, nullptr, me, ref, false, &reason);
          if (!zfLockGranted(r)) {
            refusal(reason);
            continue;
          }
          if (data[ref][0] != data[ref][1]) ++torn;
          if (Portal.TryBeginWrite(0) == zfErrDeadlock) ++refused;
          if (r == TzfLockResult::lrGrantedNew) C.ReleaseRecordLock(me, ref, nullptr);
        }
      }
      zfSetTimeout(0, true);
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stalled.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(u"", C.CheckInvariants());
  EXPECT_EQ(0, C.WaitingCount());
  EXPECT_EQ(0, C.RecordLockCount());
  EXPECT_EQ(std::string(Portal.CheckInvariants()), "");
  EXPECT_FALSE(Portal.HasWriter());
}

class TLockTable : public TzfTransLockTable {
 public:
  UnicodeString tltFullName() override { return u"T"; }
};

class CursorContentLock : public ::testing::Test {
 protected:
  void SetUp() override {
    zfStartStorage();
    BM = std::make_unique<TzfBufferManager>(u"/tmp");
    zfSetTimeout(0, true);
  }
  void TearDown() override {
    Slots.clear();
    BM.reset();
    zfStopStorage();
  }
  TzfServerTransaction* Start(int aSession) {
    Slots.push_back(std::make_unique<TzfServerTransSlot>(BM.get(), &SessionIds[aSession]));
    EXPECT_EQ(Slots.back()->stcTransactionStart(false, false, false, false, false), 0u);
    return Slots.back()->Transaction();
  }
  std::unique_ptr<TzfBufferManager> BM;
  std::vector<std::unique_ptr<TzfServerTransSlot>> Slots;
  char SessionIds[4] = {};
  TzfContentPortal Portal;
  TLockTable Table;
};

TEST_F(CursorContentLock, OutsideTransactionsSharedCursorsReadThePortal) {
  TzfCursorContentLock shared(&Portal, &Table, false);
  TzfCursorContentLock exclusive(&Portal, &Table, true);
  EXPECT_EQ(shared.Begin(nullptr, false, false, nullptr), 0u);
  EXPECT_EQ(shared.Begin(nullptr, false, false, nullptr), 0u);
  EXPECT_EQ(Portal.ReadLevels(), 2u);
  EXPECT_EQ(shared.Begin(nullptr, true, false, nullptr), zfErrNoActiveTran);
  EXPECT_EQ(shared.Depth(), 2u);
  EXPECT_EQ(exclusive.Begin(nullptr, false, false, nullptr), 0u);
  EXPECT_EQ(Portal.ReadLevels(), 2u);  // an exclusive cursor needs no portal
  exclusive.End();
  // A transaction started between a Begin and its End does not keep the portal held.
  TzfServerTransaction* t = Start(0);
  shared.End();
  EXPECT_EQ(Portal.ReadLevels(), 1u);
  EXPECT_EQ(shared.Begin(t, false, false, nullptr), 0u);
  EXPECT_EQ(Portal.ReadLevels(), 1u);
  shared.End();
  shared.End();
  EXPECT_EQ(Portal.ReadLevels(), 0u);
  EXPECT_THROW(shared.End(), rtl::Exception);
  EXPECT_EQ(std::string(Portal.CheckInvariants()), "");
}

TEST_F(CursorContentLock, InTransactionsTheTransactionLocksTheTable) {
  TzfCursorContentLock a(&Portal, &Table, false);
  TzfCursorContentLock b(&Portal, &Table, false);
  TzfServerTransaction* ta = Start(0);
  TzfServerTransaction* tb = Start(1);
  EXPECT_EQ(a.Begin(ta, false, false, nullptr), 0u);
  a.End();
  EXPECT_NE(ta->stFindLink(&Table), nullptr);  // the link outlives the operation
  EXPECT_EQ(Portal.ReadLevels(), 0u);
  // Another session's write conflicts with the shared link: refused with its reasons, nothing held.
  TzfLockFailureReason reason;
  const uint32_t r = b.Begin(tb, true, true, &reason);
  EXPECT_NE(r, 0u);
  EXPECT_EQ(b.Depth(), 0u);
  EXPECT_EQ(reason.Count(), 0);  // the reasons went into the pending message
  // Reads of both go together; the writer of ta upgrades while it is the only one.
  EXPECT_EQ(a.Begin(ta, true, false, nullptr), 0u);
  a.End();
  EXPECT_EQ(Table.srtCheckTransLinks(), u"");
}

// A table whose commit publishes the writer's change under the portal's write side, as a root
// table's commit hooks do.
class TPublishingTable : public TzfTransLockTable {
 public:
  explicit TPublishingTable(TzfContentPortal& aPortal) : Portal(aPortal) {}
  UnicodeString tltFullName() override { return u"T"; }
  uint32_t srtBeginCommit(TzfBaseTransaction*) override {
    Portal.BeginWrite();
    ++Data[0];
    ++Data[1];
    return 0;
  }
  void srtEndCommit(TzfBaseTransaction*) override { Portal.EndWrite(); }
  TzfContentPortal& Portal;
  int64_t Data[2] = {0, 0};
};

TEST_F(CursorContentLock, StressReadersOutsideAndInsideTransactionsWithCommittingWriters) {
  TPublishingTable table(Portal);
  std::atomic<int> torn{0}, stalled{0}, commits{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  char sessions[kThreads] = {};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7u + 11u);
      TzfServerTransSlot slot(BM.get(), &sessions[t]);
      TzfCursorContentLock lock(&Portal, &table, false);
      for (int i = 0; i < kRounds; ++i) {
        zfSetTimeout(5000, true);
        switch (rng() % 3) {
          case 0: {  // a read outside transactions, nested
            if (lock.Begin(nullptr, false, false, nullptr) != 0 || lock.Begin(nullptr, false, false, nullptr) != 0) {
              ++stalled;
              break;
            }
            if (table.Data[0] != table.Data[1]) ++torn;
            lock.End();
            lock.End();
            break;
          }
          case 1: {  // reads inside a transaction
            if (slot.stcTransactionStart(false, false, false, false, false) != 0) {
              ++stalled;
              break;
            }
            TzfLockFailureReason reason;
            if (lock.Begin(slot.Transaction(), false, false, &reason) == 0) {
              if (table.Data[0] != table.Data[1]) ++torn;
              lock.End();
            } else {
              ++stalled;
            }
            slot.stcTransactionRollback();
            break;
          }
          default: {  // a writer that commits
            if (slot.stcTransactionStart(false, false, false, false, false) != 0) {
              ++stalled;
              break;
            }
            TzfLockFailureReason reason;
            if (lock.Begin(slot.Transaction(), true, false, &reason) == 0) {
              lock.End();
              if (slot.stcTransactionCommit() == 0) {
                ++commits;
                break;
              }
            }
            ++stalled;
            slot.stcTransactionRollback();
          }
        }
      }
      zfSetTimeout(0, true);
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stalled.load(), 0);
  EXPECT_GT(commits.load(), 0);
  EXPECT_EQ(table.Data[0], commits.load());
  EXPECT_EQ(table.srtCheckTransLinks(), u"");
  EXPECT_TRUE(table.srtTransLinksEmpty());
  EXPECT_EQ(std::string(Portal.CheckInvariants()), "");
  EXPECT_EQ(Portal.ReaderCount(), 0u);
}

}  // namespace
}  // namespace zf::test

// A cursor stands on a record found by key; another session's commit of the table then fails
// part-way through its write-out (EIO), which refuses the table's files until its cursors close. The
// cursor's switch to another index that keeps its place reads the record again: it answers the
// refusal, as every other read of the table does, and never "no current record", which would tell
// the client the record is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/zfllErrors.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerTableCursor.h"
#include "tests/server/zfsrFileFaultTestUtil.h"
#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

class IndexSwitchAfterAFailedWriteOut : public CursorTest {};

TEST_F(IndexSwitchAfterAFailedWriteOut, KeepingThePlaceAnswersTheRefusalNotNoCurrentRecord) {
  // (A reader in a transaction that is no snapshot holds the table's read lock: the writer waits.)
  enum class TReader { NoTransaction, Snapshot };
  struct TCase {
    const char* Name;
    bool Variable;
    TReader Reader;
  };
  const TCase cases[] = {
      {"static, no transaction", false, TReader::NoTransaction},
      {"static, in a snapshot", false, TReader::Snapshot},
      {"variable, no transaction", true, TReader::NoTransaction},
      {"variable, in a snapshot", true, TReader::Snapshot},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const UnicodeString table = u"T" + rtl::IntToStr(int32_t(&c - cases));
    FreeAll();
    StartEngine(0, 1);  // a 1 MB cache
    TzfServerDatabase* db = OpenDb(OpenSession());
    ASSERT_EQ(BuildSampleTable(*db, table, 600, false, LayoutDictionary({c.Name, c.Variable, false, false}).get()), 0u);

    // The reader, on record 400 found by key in ByID.
    TzfServerDatabase* readerDb = OpenDb(OpenSession());
    if (c.Reader != TReader::NoTransaction) {
      ASSERT_EQ(readerDb->TransactionStart(false, c.Reader == TReader::Snapshot), 0u);
    }
    TzfServerTableCursor* reader = Open(readerDb, table, omReadOnly);
    ASSERT_NE(reader, nullptr);
    std::vector<uint8_t> rec(reader->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
    ASSERT_EQ(reader->SwitchToIndex(u"ByID", -1, false), 0u);
    std::vector<uint8_t> key(reader->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordLength());
    reader->SetFieldFromVariant(key.data(), 0, rtl::Variant(400));
    ASSERT_EQ(reader->SetToKey(skaEqualFirst, 1, 0, false, key.data()), 0u);
    ASSERT_EQ(reader->RecordGetNext(zfltNoLock, rec.data()), 0u);
    ASSERT_EQ(reader->GetFieldAsVariant(rec.data(), 0).AsInteger(), 400);

    // Another session renames records 1..20 (far from 400 in storage order); its write-out fails
    // part-way.
    TzfServerDatabase* writerDb = OpenDb(OpenSession());
    ASSERT_EQ(writerDb->TransactionStart(false, false), 0u);
    {
      TzfServerTableCursor* w = Open(writerDb, table);
      ASSERT_NE(w, nullptr);
      std::vector<uint8_t> wrec(rec.size());
      ASSERT_EQ(w->SwitchToIndex(u"ByID", -1, false), 0u);
      ASSERT_EQ(w->SetToBegin(), 0u);
      for (int32_t id = 1; id <= 20; ++id) {
        ASSERT_EQ(w->RecordGetNext(zfltNoLock, wrec.data()), 0u);
        w->SetFieldFromVariant(wrec.data(), 1, rtl::Variant(u"renamed " + rtl::IntToStr(id)));
        ASSERT_EQ(w->RecordModify(wrec.data(), true), 0u);
      }
      Close(w);
    }
    uint32_t commit = 0;
    {
      TFileFaults faults;
      TFileFaults::FailWritesWith(EIO);
      TFileFaults::FailWritesFrom(5);
      commit = writerDb->TransactionCommit();
      TFileFaults::FailWritesFrom(0);
    }
    ASSERT_NE(commit, 0u) << "the commit armed to fail";
    writerDb->TransactionRollback();

    const uint32_t r = reader->SwitchToIndex(u"ByName", -1, true);
    EXPECT_NE(r, zfErrNoCurrRec) << "the refusal told as no current record";
    EXPECT_TRUE(r == zfErrWriteErr || r == zfErrTransactionCorrupt) << "answered " << r;
    // The reader's own read of the record answers alike.
    const uint32_t again = reader->RecordGet(zfltNoLock, rec.data());
    EXPECT_TRUE(again == zfErrWriteErr || again == zfErrTransactionCorrupt) << "a read of the record answered " << again;
    if (c.Reader != TReader::NoTransaction) readerDb->TransactionRollback();
    FreeAll();
  }
}

}  // namespace
}  // namespace zf::test

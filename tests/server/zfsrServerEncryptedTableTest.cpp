// Enciphered tables through the engine: built with or without a password, closed, reopened with
// the right password, the built-in one or a wrong one, the password changed through a cursor and
// through the database; no record text reaches the disk in plain.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/server/zfsrServerCursorTestUtil.h"

namespace zf::test {
namespace {

// Builds one enciphered table through a server database, closes it, then reopens it with different
// passwords and compares the result codes, the decoded records and the raw bytes of the table
// file. SetUp opens a session and a database, and the helpers reach the table through that
// database in Db, so BuildTable has to run before a helper that opens or reads the table. Cursors
// that open are kept in the inherited Cursors list and closed through Close. Records and Expected
// both produce "ID:memo" strings, so a single comparison covers the plain field, the blob and the
// record order.
class EncryptedTable : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    Db = OpenDb(OpenSession());
  }
  // "Secret" (ID, Memo): enciphered, built with aPassword, records 1..aCount with text memos.
  void BuildTable(const UnicodeString& aPassword, int aCount) {
    auto dict = BlobDictionary();
    dict->EncryptionEngine = u"zf1xDefault";
    ASSERT_EQ(Db->TableBuild(true, u"Secret", aPassword, dict.get(), tsPersistent, false), 0u);
    TzfServerTableCursor* c = OpenWith(aPassword);
    ASSERT_NE(c, nullptr);
    {
      // The block destroys the record buffer, which was made from the cursor, before Close(c)
      // runs.
      Buffer rec(c);
      for (int i = 1; i <= aCount; ++i) {
        c->SetFieldFromVariant(rec.P, 0, rtl::Variant(int32_t(i)));
        // The blob is created first because the record stores just its 64-bit reference; the next
        // line puts that reference into field 1 before the insert.
        int64_t blob = MakeBlob(c, "PLAINTEXT-MARKER memo of record " + std::to_string(i), 1);
        c->acGetTableDescriptor()->tdFieldsDescriptor->SetRecordField(1, rec.P, &blob);
        ASSERT_EQ(c->RecordInsert(zfltNoLock, rec.P), 0u);
      }
    }
    Close(c);
  }
  // Hands the result code to aResult before testing it, so a caller learns the reason for a
  // refusal as well as success. Only an opened cursor enters Cursors; on failure the caller gets
  // nullptr.
  TzfServerTableCursor* OpenWith(const UnicodeString& aPassword, uint32_t* aResult = nullptr) {
    TzfAbstractCursor* c = nullptr;
    const uint32_t r = Db->CursorOpen(c, u"Secret", aPassword, omReadWrite, smShared, 2000, false);
    if (aResult) *aResult = r;
    if (r != 0) return nullptr;
    Cursors.push_back(static_cast<TzfServerTableCursor*>(c));
    return Cursors.back();
  }
  // The IDs and memos of every record, read with aPassword.
  std::vector<std::string> Records(const UnicodeString& aPassword) {
    TzfServerTableCursor* c = OpenWith(aPassword);
    // A refused open yields one text that can't equal an expected record, so the comparison fails
    // readably even against an empty Expected(0).
    if (!c) return {"<not opened>"};
    std::vector<std::string> out;
    {
      Buffer rec(c);
      // Any non-zero code ends the loop, so a read error shows up as a list shorter than expected.
      while (c->RecordGetNext(zfltNoLock, rec.P) == 0) {
        int64_t blob = 0;
        bool isNull = false;
        c->acGetTableDescriptor()->tdFieldsDescriptor->GetRecordField(1, rec.P, isNull, &blob);
        out.push_back(std::to_string(c->GetFieldAsVariant(rec.P, 0).AsInteger()) + ":" + ReadBlob(c, blob, false, 1));
      }
    }
    Close(c);
    return out;
  }
  // For aCount 2 the list is "1:PLAINTEXT-MARKER memo of record 1" and "2:PLAINTEXT-MARKER memo of
  // record 2".
  std::vector<std::string> Expected(int aCount) {
    std::vector<std::string> out;
    for (int i = 1; i <= aCount; ++i) out.push_back(std::to_string(i) + ":PLAINTEXT-MARKER memo of record " + std::to_string(i));
    return out;
  }
  // A file that can't be opened gives an empty vector, so callers check the size before searching
  // it.
  std::vector<uint8_t> Disk() {
    std::ifstream in((Dir.Path / ("Secret." + rtl::u8(Engine->TableExtension()))).string(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Closes the cursor again on success, so a probe leaves no open cursor behind for the next step.
  uint32_t OpenCode(const UnicodeString& aPassword) {
    uint32_t r = 0;
    if (TzfServerTableCursor* c = OpenWith(aPassword, &r)) Close(c);
    return r;
  }

  TzfServerDatabase* Db = nullptr;
};

TEST_F(EncryptedTable, PasswordTableOpensOnlyWithItsPasswordAndKeepsNoPlainText) {
  BuildTable(u"pw", 40);
  const std::vector<uint8_t> disk = Disk();
  // Without this check an empty or missing file would pass the search below, since the marker
  // can't be found in no bytes.
  ASSERT_GT(disk.size(), 4096u);
  const std::string marker = "PLAINTEXT-MARKER";
  EXPECT_EQ(disk.end(), std::search(disk.begin(), disk.end(), marker.begin(), marker.end()));
  EXPECT_EQ(Records(u"pw"), Expected(40));
  EXPECT_EQ(OpenCode(u""), zfErrInvalidPassword);
  // The password is case-sensitive: "PW" does not open a table built with "pw".
  EXPECT_EQ(OpenCode(u"PW"), zfErrInvalidPassword);
}

// A backup of an enciphered table is enciphered as its source is: no record text reaches the disk
// of the backup's folder, and the backup opens with the source's password only.
TEST_F(EncryptedTable, BackupIsEncipheredAsItsSource) {
  // The second round uses no password, so the backup must be enciphered under the built-in one
  // too. Both rounds use the same table name, hence the delete at the end.
  for (const char16_t* password : {u"pw", u""}) {
    SCOPED_TRACE(rtl::u8(password));
    TempDir other;
    BuildTable(password, 40);
    TzfAbstractDatabase* target = nullptr;
    ASSERT_EQ(Sessions.back()->DatabaseOpen(target, u"Path", rtl::u16(other.Path.string()), nullptr, omReadWrite,
                                            smShared, 10000),
              0u);
    Dbs.push_back(static_cast<TzfServerDatabase*>(target));
    TzfAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(Db->TableBackup(u"Secret", password, target, task), 0u);
    TzfTaskStatus status;
    // Polls until the task reports done. The status is a local object, so its error code can still
    // be read after the task is freed.
    for (bool done = false; !done;) {
      task->GetStatus(done, status);
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    task->Free();
    ASSERT_EQ(status.tsErrorCode, 0u);
    std::ifstream in((other.Path / ("Secret." + rtl::u8(Engine->TableExtension()))).string(), std::ios::binary);
    const std::vector<uint8_t> disk{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(disk.size(), 4096u);
    const std::string marker = "PLAINTEXT-MARKER";
    EXPECT_EQ(disk.end(), std::search(disk.begin(), disk.end(), marker.begin(), marker.end()));
    TzfAbstractCursor* c = nullptr;
    const uint32_t open = static_cast<TzfServerDatabase*>(target)->CursorOpen(c, u"Secret", password, omReadOnly,
                                                                                smShared, 2000, false);
    EXPECT_EQ(open, 0u);
    if (c) c->Free();
    // Tests the first character, so the refusal is expected just for "pw"; in the other round the
    // empty password is the right one.
    if (*password) {
      EXPECT_EQ(static_cast<TzfServerDatabase*>(target)->CursorOpen(c, u"Secret", u"", omReadOnly, smShared, 2000,
                                                                    false),
                zfErrInvalidPassword);
    }
    Dbs.back()->Free();
    // The slot is cleared so that the list doesn't keep a pointer to the freed database.
    Dbs.back() = nullptr;
    ASSERT_EQ(Sessions.back()->CloseInactiveTables(), 0u);
    ASSERT_EQ(Db->TableDelete(u"Secret", password), 0u);
  }
}

TEST_F(EncryptedTable, TableWithoutPasswordOpensOnTheBuiltInOne) {
  BuildTable(u"", 10);
  EXPECT_EQ(Records(u""), Expected(10));
  // A table built without a password accepts any given one and still yields its records.
  EXPECT_EQ(Records(u"whatever"), Expected(10));
}

TEST_F(EncryptedTable, ChangedPasswordOpensTheSameRecords) {
  BuildTable(u"old", 25);
  TzfServerTableCursor* c = OpenWith(u"old");
  ASSERT_NE(c, nullptr);
  // The cursor was opened with the old password, so this call needs just the new one, whereas the
  // database call below takes both.
  EXPECT_EQ(c->ChangePassword(u"new"), 0u);
  Close(c);
  EXPECT_EQ(OpenCode(u"old"), zfErrInvalidPassword);
  EXPECT_EQ(Records(u"new"), Expected(25));
  // Through the database, by table name, with the old password.
  EXPECT_EQ(Db->TableChangePassword(u"Secret", u"new", u"third"), 0u);
  EXPECT_EQ(OpenCode(u"new"), zfErrInvalidPassword);
  EXPECT_EQ(Records(u"third"), Expected(25));
  // A wrong old password changes nothing: the next call still succeeds with "third".
  EXPECT_EQ(Db->TableChangePassword(u"Secret", u"wrong", u"fourth"), zfErrInvalidPassword);
  // Back to no password.
  EXPECT_EQ(Db->TableChangePassword(u"Secret", u"third", u""), 0u);
  EXPECT_EQ(Records(u""), Expected(25));
}

}  // namespace
}  // namespace zf::test

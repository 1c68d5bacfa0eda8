// The tables of a recover run as table components (TzfTable) on the tool's database.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "client/zfdbTable.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTableCursor.h"
#include "storage/zfsrBlock.h"
#include "storage/zfsrBlockAccess.h"
#include "storage/zfsrRecordEngineBase.h"
#include "tool/zfRecoverComponents.h"

namespace zf {

namespace {

class TzfRecoverTableComponent final : public TzfRecoverTable {
 public:
  TzfRecoverTableComponent(TzfDatabase* aDatabase, const UnicodeString& aName) {
    FTable.SetName(aName);
    FTable.SetDatabase(aDatabase);
  }

  UnicodeString TableName() const override { return FTable.TableName(); }
  void SetTableName(const UnicodeString& aName) override { FTable.SetTableName(aName); }
  void Open() override { FTable.Open(); }
  void Close() override { FTable.Close(); }
  void SetCursorOption(const UnicodeString& aName, const UnicodeString& aValue) override {
    if (TzfAbstractCursor* cursor = FTable.AbstractCursor()) cursor->OptionSet(aName, aValue);
  }
  int32_t RecordCount() override { return FTable.RecordCount(); }
  int32_t CountByRecordEngine() override {
    TzfDatabase* database = FTable.Database();
    if (database == nullptr || database->AbstractDatabase() == nullptr) throw EzfBaseException(zfErrInvalidParam);
    TzfAbstractCursor* cursor = nullptr;
    // Opened as the recover's walk opens it: indexes that cannot be opened stay unused.
    TzfIndexTolerantOpen tolerant;
    const uint32_t code = database->AbstractDatabase()->CursorOpen(
        cursor, FTable.TableName(), FTable.Password(), omReadOnly, smShared, database->EffectiveTimeout(), false);
    struct TFree {
      TzfAbstractCursor*& C;
      ~TFree() {
        if (C) C->Free();
      }
    } freeCursor{cursor};
    zfRaiseIfError(code);
    // The record engine's own count: a new cursor stands on index 0, and a count through an
    // index says how many keys it holds, not how many records the table has.
    uint32_t count = 0;
    zfRaiseIfError(cursor->GetRecordCountEx(rcoTotalRecordCount, count, false));
    // The count is one stored word, which damage may have changed like any other: a count beyond
    // what the blocks of the table's record file can hold is no count. Block 0 is the file's
    // header; every other block holds at most as many records as its bytes give records of the
    // fewest bytes one takes in the file (MinStoredRecordBytes: the record length, or a compressed
    // record's smallest segment).
    uint64_t blocks = 0, bound = 0;
    auto* server = dynamic_cast<TzfServerTableCursor*>(cursor);
    const TzfBaseRecordEngine* engine = server ? server->Table()->sbtRecordEngine.get() : nullptr;
    if (engine && engine->breDataFile && engine->breDataFile->baFile) {
      TzfBaseFile& file = *engine->breDataFile->baFile;
      const uint64_t blockBytes = file.PhysicalBlockBytes();
      const int64_t size = file.FileSize();
      blocks = size > 0 ? uint64_t(size) / blockBytes : 0;
      // A file cut short (a copy that stopped, a disk that filled) holds fewer blocks than its
      // header counts as used: the count is then bounded by the blocks the table had, and what
      // the cut took is counted as found in no block the walk could read.
      if (file.fiHeaderAccessFactory && blocks > 0) {
        std::vector<uint8_t> header(blockBytes);
        if (file.ReadFileAt(0, uint32_t(blockBytes), header.data()) == blockBytes) {
          const uint64_t used = file.fiHeaderAccessFactory->GetUsedBlocks(header.data());
          if (used > blocks && used <= file.fiMaxBlocks) blocks = used;
        }
      }
      blocks = blocks > 0 ? blocks - 1 : 0;
      bound = blocks * (blockBytes / std::max<uint32_t>(engine->MinStoredRecordBytes(), 1));
    }
    if (count > bound || count > INT32_MAX)
      throw rtl::Exception(rtl::Format(u"its stored record count %s is more than its %s blocks of records can hold "
                                       u"(at most %s)",
                                       {rtl::u16(std::to_string(count)), rtl::u16(std::to_string(blocks)),
                                        rtl::u16(std::to_string(bound))}));
    return static_cast<int32_t>(count);
  }
  bool IsEmpty() override { return FTable.IsEmpty(); }
  void First() override { FTable.First(); }
  void Next() override { FTable.Next(); }
  bool Eof() override { return FTable.Eof(); }
  void Insert() override { FTable.Insert(); }
  void Post() override { FTable.Post(); }
  void Cancel() override { FTable.Cancel(); }
  int32_t FieldCount() override { return FTable.FieldCount(); }
  bool FieldReadOnly(int32_t aIndex) override { return FTable.Fields()[aIndex].ReadOnly(); }
  void AssignField(int32_t aIndex, TzfRecoverTable& aSource) override {
    TzfTable& source = static_cast<TzfRecoverTableComponent&>(aSource).FTable;
    FTable.Fields()[aIndex].Assign(&source.Fields()[aIndex]);
  }
  void ClearField(int32_t aIndex) override { FTable.Fields()[aIndex].Clear(); }
  int64_t RecordRef() override {
    // The engine's bookmark of a record is its reference number, little-endian. A bookmark that
    // cannot be had names no record (0): the count it serves must not stop the put-back.
    try {
      const db::TBookmark bookmark = FTable.GetBookmark();
      if (bookmark.size() < 8) return 0;
      return static_cast<int64_t>(zfGetLE64(bookmark.data()));
    } catch (...) {
      return 0;
    }
  }
  void RenameTable(const UnicodeString& aNewName) override { FTable.RenameTable(aNewName); }
  void DeleteTable() override { FTable.DeleteTable(); }

 private:
  TzfTable FTable;
};

}  // namespace

std::unique_ptr<TzfRecoverTable> zfCreateRecoverTable(TzfDatabase* aDatabase, const UnicodeString& aName) {
  return std::make_unique<TzfRecoverTableComponent>(aDatabase, aName);
}

}  // namespace zf

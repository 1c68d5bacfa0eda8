// The tables of a recover run as table components (TzfTable) on the tool's database.
#include <climits>
#include <filesystem>
#include <string>
#include <system_error>

#include "client/zfdbTable.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"
#include "server/zfsrServerTable.h"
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
    // what the table's files can hold (every record takes at least one byte of them) is no count.
    const uint64_t bytes = TableFileBytes(*database);
    if (count > bytes || count > INT32_MAX)
      throw rtl::Exception(rtl::Format(u"its stored record count %s is more than its files of %s bytes can hold",
                                       {rtl::u16(std::to_string(count)), rtl::u16(std::to_string(bytes))}));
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
  void RenameTable(const UnicodeString& aNewName) override { FTable.RenameTable(aNewName); }
  void DeleteTable() override { FTable.DeleteTable(); }

 private:
  // The bytes of the files of aDatabase's folder named after the table ("<name>." and any
  // extension): the table's files, perhaps with others, so never less than they hold.
  uint64_t TableFileBytes(TzfDatabase& aDatabase) const {
    const std::string prefix = rtl::u8(FTable.TableName()) + ".";
    uint64_t bytes = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(rtl::u8(aDatabase.GetPath()), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string file = it->path().filename().string();
      std::error_code sizeError;
      if (file.compare(0, prefix.size(), prefix) != 0 || !it->is_regular_file(sizeError)) continue;
      const uintmax_t size = it->file_size(sizeError);
      if (!sizeError) bytes += size;
    }
    return bytes;
  }

  TzfTable FTable;
};

}  // namespace

std::unique_ptr<TzfRecoverTable> zfCreateRecoverTable(TzfDatabase* aDatabase, const UnicodeString& aName) {
  return std::make_unique<TzfRecoverTableComponent>(aDatabase, aName);
}

}  // namespace zf

// The sample log table of the developer tool, made through the server engine as the product's
// log files are: ID AutoInc (unique index "ByID"), Stamp DateTime, Level Int32 (validation
// "LevelRange": 0 to 5), Text NullString(60), Memo BlobMemo (on some records); optionally a
// full-text index over Text.
// Used by `zftable make-log`, the recover tests and the recover fuzz target.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "dictionary/zfsdDataDictionary.h"

namespace zf {
class TzfServerDatabase;
}

namespace zf::kit {

struct TLogOptions {
  uint32_t Records = 0;
  uint64_t Seed = 1;
  // Records whose level is outside the validation's range, inserted with validation off: one in
  // every InvalidEvery (0: none).
  uint32_t InvalidEvery = 0;
  // Records with a memo BLOB of 40 to 6000 bytes: one in every MemoEvery (0: none).
  uint32_t MemoEvery = 5;
  // After the fill, every ReinsertEvery-th record in storage order is deleted and as many new
  // records are inserted into the freed slots, so storage order is no longer ID order (0: none).
  uint32_t ReinsertEvery = 0;
  // The encryption engine of the table ("" for none); an enciphered table gets the built-in
  // password.
  std::u16string Encryption;
  // A full-text index "Words" over Text: words split at the default categories, lower-cased, kept
  // as keys of the index "Tokens" and as bit arrays per location.
  bool Fulltext = false;
  // Storage order unrelated to key order: ID is an Int32 (still under the unique index "ByID")
  // taking the values 1 .. Records + Records / 10 in a random order; one record in ten is deleted
  // once half are in, and the second half fills the freed slots among the others.
  bool Shuffled = false;
  // The variable record engine over the cached heap with "Smart" record compression instead of the
  // default (static) one.
  bool Variable = false;
  // The indexes are declared but no key is ever put into them: the file holds each index's header
  // block and no node, as a writer that leaves the trees to be built later does. The insertions
  // defer the keys (the unique index still refuses an equal key) and the deferral ends unbuilt.
  bool NoIndexTrees = false;
  // All-zero blocks appended after the table's last block until they are this share of the file,
  // in percent (0: none); blocks the engine's own growth left at the end count.
  uint32_t ZeroTailPercent = 0;
};

inline constexpr int32_t kLogLevelMax = 5;

// The log table's dictionary (with aFulltext its full-text index and the index "Tokens"; with
// aShuffled an Int32 ID instead of the auto-increment one; with aVariable the variable record engine
// over the cached heap with "Smart" record compression).
std::unique_ptr<TzfDataDictionary> LogDictionary(bool aFulltext = false, bool aShuffled = false,
                                                 bool aVariable = false);

// Puts aDictionary's records on the variable record engine over the cached heap with "Smart" record
// compression (the default is the static engine).
void UseVariableRecordEngine(TzfDataDictionary& aDictionary);

// Builds aTableName on aDatabase (replacing it) and inserts the records through a cursor, in one
// transaction per 1000 records; IDs 1 .. Records from the auto-increment counter (shuffled: see
// TLogOptions::Shuffled). Raises a coded
// error on failure. The caller's session lock is taken per operation (public operations).
void FillLogTable(TzfServerDatabase& aDatabase, const std::u16string& aTableName, const TLogOptions& aOptions);

// The sample tables of other type mixes (`zftable make-mix`), for the salvage's judgement of a
// record's bytes: Numbers (ID Int32, Value Double, Flag Boolean, Small Int16, Big Int64, Ratio
// Single, Tiny Int8: seven fields, so the null bitmap has bits past the last field), Eight (Int32,
// Boolean, Int16, Double, Time, NullString(20), Int64, Word16: one record in three all zero
// values, none NULL, a whole record of zero bytes) and Every (an auto-increment ID and a field of
// every other stored type but Interval and the binary BLOBs, with a memo on some records). Values
// are random; outside Eight's zero records one value in eight is NULL and one in eight zero. One (a
// single Int32, every four bytes a value) and Memos (an Int32 and two memos, one in four records
// with each) are the smallest layouts: a null bitmap of one byte, nothing else to check.
enum class TMix { Numbers, Eight, Every, One, Memos };

struct TMixOptions {
  TMix Mix = TMix::Numbers;
  uint32_t Records = 0;
  uint64_t Seed = 1;
  // The variable record engine over the cached heap with "Smart" record compression.
  bool Variable = false;
  // The eight-field mix: the percentage of records of zero values (0: one in three).
  uint32_t ZeroPercent = 0;
};

// Makes the table file aPath as MakeLogTable does, of the mix. Raises a coded error on failure.
void MakeMixTable(const std::string& aPath, const TMixOptions& aOptions);

// Makes the table file aPath (its folder, its name, its extension as the table extension;
// "dvl7" without one) with an engine of its own. The server layer must be started
// (zfStartServer). With ZeroTailPercent, the file's trailing zero blocks are counted from its
// header's used-block count and the rest appended (kit::AppendZeroTail); with NoIndexTrees the
// file is checked to hold no index node (kit::CountIndexNodeBlocks). Raises a coded error on failure.
void MakeLogTable(const std::string& aPath, const TLogOptions& aOptions);

}  // namespace zf::kit

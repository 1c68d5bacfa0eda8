/*
 * Makes sample tables whose records are known, reads table files back block by block, and damages
 * copies of them or lengthens them with empty blocks. Both makers take their records and deletions
 * from one seeded plan and return the surviving records, so that a salvage can be compared with
 * them. The usual maker goes through the buffer manager, transactions and the record engine; the
 * version-1 maker lays out its blocks in memory and writes them itself. The reading functions
 * share a reader that checks block 0 first and then hands on raw blocks in file order. The field
 * layout and the two descriptor IDs tie making to salvaging: each side builds them anew instead of
 * reading them from the file.
 */
#include "tools/zftableKit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "storage/zfseBlockHeapEngineNonfragmenting.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfseRecordEngineStatic.h"
#include "storage/zfseRecordEngineVariable.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrFile.h"
#include "storage/zfsrTransaction.h"

namespace zf::kit {

namespace {

// Block and usable size of the hand-made file alike, as version 1 keeps no owner behind the usable
// bytes. Its header carries size code 0, which the reader turns into kzfMinBlockSizeBytes, so the
// two sizes must agree.
constexpr uint32_t kBlock = 4096;

// A transaction that commits as the server's does: the outermost level commits, then writes.
class TKitTrans : public TzfBaseTransaction {
 public:
  explicit TKitTrans(TzfBufferManager* aBM) : TzfBaseTransaction(aBM, nullptr, false, false) {}
  void Commit() override {
    // The commit fills the list and only then is it flushed, so a commit that raises writes
    // nothing from here.
    TzfFlushList list;
    btBufferManager->CommitTransaction(this, &list, false);
    list.Flush(false);
  }
  void Rollback() override { btBufferManager->RollbackTransaction(this); }
};

// The length is drawn from 0 to aMax inclusive, so empty texts occur. Standard distributions may
// differ between library implementations, so a seed repeats its texts only with the same standard
// library.
std::string RandomText(std::mt19937_64& aRandom, uint32_t aMax) {
  std::string s(std::uniform_int_distribution<uint32_t>(0, aMax)(aRandom), ' ');
  for (char& c : s) c = char('a' + aRandom() % 26);
  return s;
}

// Raises the code with its text for a file that is not a table this kit reads.
[[noreturn]] void RaiseHeader(const char* aWhy) {
  throw EzfBaseException(zfErrHeaderCorrupt, rtl::u16(std::string("Corrupt table header: ") + aWhy));
}

}  // namespace

// The order and sizes of these fields are the record's layout: MakeRecord sets them by index 0 to
// 4, and the salvage computes record length and block geometry from them. A change here makes
// files written earlier unreadable to the salvage.
TKitTable::TKitTable(bool aSmart) : Dict(std::make_unique<TzfDataDictionary>()) {
  TzfFieldsDescriptor& f = *Dict->tdFieldsDescriptor;
  f.AddField(u"ID", u"", zftInt32, 0, 0, false, nullptr);
  f.AddField(u"Stamp", u"", zftDateTime, 0, 0, false, nullptr);
  f.AddField(u"Short", u"", zftShortString, 20, 0, false, nullptr);
  f.AddField(u"Long", u"", zftNullString, 54, 0, false, nullptr);
  f.AddField(u"Value", u"", zftDouble, 0, 0, false, nullptr);
  FRecordLength = uint32_t(f.GetRecordLength());
  CompressionDescriptor = std::make_unique<TzfBaseRecordCompressionDescriptor>(nullptr);
  CompressionDescriptor->brcdRecordCompressionEngine = aSmart ? u"Smart" : u"Null";
  Compression = TzfBaseRecordCompressionEngine::CreateEngine(CompressionDescriptor.get(), &f, 2);
}

// Needed only before an engine is created from the dictionary; the salvage, the walk and the
// version-1 maker do without it. The IDs set here are those by which SalvageTable chooses a
// block's decoder.
void TKitTable::UseEngine(bool aVariable, bool aSmart) {
  if (!aVariable) {
    Dict->AddRecordDescriptor(nullptr);
    Dict->tdRecordDescriptor->diID = kzfKitStaticID;
    return;
  }
  auto* hrd = dynamic_cast<TzfHeapRecordDescriptor*>(Dict->AddRecordDescriptor(&TzfHeapRecordDescriptor::ClassInfo()));
  hrd->brdRecordEngine = u"Variable";
  hrd->diID = kzfKitStaticID;
  hrd->AddHeapDescriptor();
  hrd->hrdHeapDescriptor->diID = kzfKitHeapID;
  hrd->AddRecordCompressionDescriptor()->brcdRecordCompressionEngine = aSmart ? u"Smart" : u"Null";
}

// The compression engine was created from pointers to the descriptor and to the dictionary's
// fields, so it goes first and the dictionary last.
TKitTable::~TKitTable() {
  Compression.reset();
  CompressionDescriptor.reset();
  Dict.reset();
}

// Draws a varying number of random values (text lengths differ, the last field may be left out),
// so a record depends on those made before it from the same generator. Reordering or adding a draw
// changes the tables of every seed.
std::vector<uint8_t> TKitTable::MakeRecord(uint32_t aID, std::mt19937_64& aRandom) const {
  TzfFieldsDescriptor& f = Fields();
  std::vector<uint8_t> r(FRecordLength);
  // Must come before the fields are set: a field that is not set below keeps the state this gives
  // it.
  f.InitRecord(r.data());
  const int32_t id = int32_t(aID);
  f.SetRecordField(0, r.data(), &id);
  // From 40000 to just under 50000 in steps of a thousandth: a draw of 1234567 gives 40000 +
  // 1234.567 = 41234.567.
  const double stamp = 40000.0 + double(aRandom() % 10000000) / 1000.0;
  f.SetRecordField(1, r.data(), &stamp);
  // One length byte and up to 20 characters.
  uint8_t shortBuf[21] = {};
  const std::string s = RandomText(aRandom, 20);
  shortBuf[0] = uint8_t(s.size());
  std::memcpy(shortBuf + 1, s.data(), s.size());
  f.SetRecordField(2, r.data(), shortBuf);
  // One byte more than the longest text, all zero at first, so that even 54 characters end in a
  // zero byte.
  uint8_t longBuf[55] = {};
  const std::string l = RandomText(aRandom, 54);
  std::memcpy(longBuf, l.data(), l.size());
  f.SetRecordField(3, r.data(), longBuf);
  // About one record in four gets no value, so that unset fields are covered too. In the others
  // the division by 7 gives mostly fractions that a double cannot hold exactly, which shows up any
  // lost bits.
  if (aRandom() % 4 != 0) {
    const double v = double(aRandom() % 1000000) / 7.0;
    f.SetRecordField(4, r.data(), &v);
  }
  return r;
}

namespace {

// The records of a table and which ones the deletions pick, the same for both makers.
struct TPlan {
  std::vector<std::vector<uint8_t>> Records;
  std::vector<uint32_t> DeleteOrder;  // indexes of the records to delete
};
// The records are drawn first and the deletion order after them from the same generator, so the
// number of deletions changes neither: with one seed, a larger Delete picks the same records as a
// smaller one and some more.
TPlan Plan(const TKitTable& aTable, const TMakeOptions& aOptions) {
  TPlan p;
  std::mt19937_64 random(aOptions.Seed);
  p.Records.reserve(aOptions.Records);
  for (uint32_t i = 0; i < aOptions.Records; ++i) p.Records.push_back(aTable.MakeRecord(i + 1, random));
  std::vector<uint32_t> order(p.Records.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  // A Delete beyond the number of records deletes them all: 9 of 5 becomes 5.
  order.resize(std::min<size_t>(aOptions.Delete, order.size()));
  p.DeleteOrder = std::move(order);
  return p;
}

// Moves the records out of the plan, so it must be the last use of it. Survivors and deleted
// records both come in ID order, not in the order of deletion; aDeleted is added to, not emptied
// first.
std::vector<std::vector<uint8_t>> Survivors(TPlan& aPlan, std::vector<std::vector<uint8_t>>* aDeleted) {
  std::vector<bool> deleted(aPlan.Records.size(), false);
  for (uint32_t i : aPlan.DeleteOrder) deleted[i] = true;
  std::vector<std::vector<uint8_t>> live;
  for (size_t i = 0; i < aPlan.Records.size(); ++i) {
    if (!deleted[i]) live.push_back(std::move(aPlan.Records[i]));
    else if (aDeleted) aDeleted->push_back(std::move(aPlan.Records[i]));
  }
  return live;
}

// Version 1 by hand: the block formats at usable size 4096, no owner IDs, block 0 by hand.
std::vector<std::vector<uint8_t>> MakeByHand(const std::string& aPath, const TMakeOptions& aOptions,
                                             std::vector<std::vector<uint8_t>>* aDeleted) {
  const uint32_t kUsable = kBlock;
  TKitTable table(aOptions.Smart);
  const uint32_t len = table.RecordLength();
  TPlan plan = Plan(table, aOptions);
  const std::vector<std::vector<uint8_t>>& records = plan.Records;

  // Index i here is block i + 1 of the file, since block 0 is written separately.
  std::vector<std::vector<uint8_t>> blocks;
  auto newBlock = [&blocks]() -> uint8_t* {
    blocks.emplace_back(kBlock, 0);
    return blocks.back().data();
  };
  // Where each record went: block index (0-based among data blocks) and slot.
  std::vector<std::pair<uint32_t, uint32_t>> places;
  places.reserve(records.size());
  if (!aOptions.Variable) {
    const TzfStaticGeometry geo = zfStaticGeometry(kUsable, len);
    for (const auto& r : records) {
      // The word at offset 28 is zero once a block has no free slot, so a new block is begun only
      // when the last one is full.
      if (blocks.empty() || zfGetLE16(blocks.back().data() + 28) == 0) {
        const uint32_t prev = uint32_t(blocks.size());  // the previous block's number (0: none)
        // Must run before the block is initialized: only then is blocks.size() the new block's own
        // number. With two blocks present, prev is 2, the new block is 3, and block 2 gets 3 as
        // its next at offset 16.
        uint8_t* b = newBlock();
        zfStaticInitBlock(b, geo, uint32_t(blocks.size()), prev);
        if (prev != 0) zfPutLE32(blocks[prev - 1].data() + 16, prev + 1);
      }
      places.emplace_back(uint32_t(blocks.size() - 1), zfStaticStoreRecord(blocks.back().data(), geo, r.data()));
    }
  } else {
    TzfNonfragmentingBlockHeapEngine heap(kUsable, kzfVariableOwnerHeaderSize);
    std::vector<uint8_t> seg(zfVariableSegmentRoom(len));
    for (const auto& r : records) {
      const uint32_t size = zfVariableEncodeRecord(r.data(), len, table.Compression.get(), seg.data());
      uint32_t slot = 0;
      // Only the last block is tried, so the records stay in the order they were made even if an
      // earlier block still had room for a short one. A null result means the segment does not fit
      // and a new block is needed.
      uint8_t* data = blocks.empty() ? nullptr : heap.AllocSegment(blocks.back().data(), uint16_t(size), slot);
      if (!data) {
        const uint32_t prev = uint32_t(blocks.size());
        uint8_t* b = newBlock();
        // The signature and the block's own number are what the walk checks in a heap block; the
        // links at 16 and 20 join the blocks as in the static layout.
        zfSetBlockSignature(b, kzfHeapDataBlockSignature);
        zfSetThisBlock(b, uint32_t(blocks.size()));
        zfPutLE32(b + 20, prev);
        if (prev != 0) zfPutLE32(blocks[prev - 1].data() + 16, prev + 1);
        heap.InitBlock(b);
        data = heap.AllocSegment(b, uint16_t(size), slot);
      }
      std::memcpy(data, seg.data(), size);
      places.emplace_back(uint32_t(blocks.size() - 1), slot);
    }
  }
  // Deletions at random; the survivors are what a salvage must give back.
  TzfNonfragmentingBlockHeapEngine heap(kUsable, kzfVariableOwnerHeaderSize);
  const TzfStaticGeometry geo = zfStaticGeometry(kUsable, len);
  for (uint32_t i : plan.DeleteOrder) {
    // Here b is an index into blocks, one less than the block's number in the file.
    const auto [b, slot] = places[i];
    if (aOptions.Variable) heap.FreeSegment(blocks[b].data(), slot);
    else zfStaticFreeSlot(blocks[b].data(), geo, slot);
  }
  // The static engine's chain of blocks with a free slot, in block order.
  if (!aOptions.Variable) {
    // Going from the last block to the first lets each block point to the next higher one with a
    // free slot. With free slots in blocks 1 and 3 of 3, block 3 gets 0 (the end) and block 1 gets
    // 3.
    uint32_t next = 0;
    for (size_t i = blocks.size(); i-- > 0;) {
      if (zfGetLE16(blocks[i].data() + 28) != 0) {
        zfPutLE32(blocks[i].data() + 24, next);
        next = uint32_t(i + 1);
      }
    }
  }
  // Block 0 of a version-1 file: signature, size code 0, usable 4096, no free chain, used blocks,
  // engine version.
  std::vector<uint8_t> b0(kBlock, 0);
  std::memcpy(b0.data(), "ZF!1", 4);
  zfPutLE32(b0.data() + kzfHdrUsableSize, kBlock);
  zfPutLE32(b0.data() + kzfHdrFreeHead, 0xFFFFFFFF);
  // Block 0 counts as used: three data blocks give 4.
  zfPutLE32(b0.data() + kzfHdrUsedBlocks, uint32_t(blocks.size() + 1));
  zfPutLE32(b0.data() + 36, 30900);
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b0.data()), kBlock);
  for (const auto& b : blocks) out.write(reinterpret_cast<const char*>(b.data()), kBlock);
  if (!out) throw EzfBaseException(zfErrWriteErr, rtl::u16("Cannot write " + aPath));
  return Survivors(plan, aDeleted);
}

}  // namespace

// Replaces any table at aPath. The returned records are those added and not deleted, in ID order.
std::vector<std::vector<uint8_t>> MakeTable(const std::string& aPath, const TMakeOptions& aOptions,
                                            std::vector<std::vector<uint8_t>>* aDeleted) {
  if (aOptions.Version1) return MakeByHand(aPath, aOptions, aDeleted);
  TKitTable table(aOptions.Smart);
  table.UseEngine(aOptions.Variable, aOptions.Smart);
  TPlan plan = Plan(table, aOptions);
  std::remove(aPath.c_str());
  // "a/b.tbl" gives "a/", and a bare "b.tbl" gives ".".
  const std::string dir = aPath.find('/') == std::string::npos ? std::string(".") : aPath.substr(0, aPath.rfind('/') + 1);
  TzfBufferManager bm(rtl::u16(dir));
  std::unique_ptr<TzfBaseFile> file = TzfBaseFile::Alloc(true, rtl::u16(aPath), &bm);
  file->fiMaxBlocks = 1u << 24;
  file->OpenFile(omReadWrite, smExclusive, false, true);
  // Set once the header is committed; the catch block takes the file out of the buffer manager
  // only then, but closes it in either case.
  bool added = false;
  try {
    {
      TKitTrans t(&bm);
      zfRaiseIfError(file->AddHeader(&t, {}, zfHeaderSignature2));
      t.Commit();
      added = true;
    }
    TzfBlockAccess access(file.get(), nullptr, u"table", 0);
    const TzfBlockAccessList files{&access};
    // Declared outside the transaction that creates it, because the batches below go on using it
    // in transactions of their own.
    std::unique_ptr<TzfBaseRecordEngine> engine;
    {
      TKitTrans t(&bm);
      engine = TzfBaseRecordEngine::CreateEngine(*table.Dict, files, &t);
      t.Commit();
    }
    // Bounds the changes held by one transaction: 12000 records are added in batches of 5000, 5000
    // and 2000.
    constexpr size_t kBatch = 5000;
    // The reference the engine gave each record, by its index in the plan, which is how the
    // deletions find it. Deleting starts after the last insertion, so no freed slot is filled
    // again.
    std::vector<int64_t> refs(plan.Records.size());
    for (size_t i = 0; i < plan.Records.size(); i += kBatch) {
      TKitTrans t(&bm);
      for (size_t j = i; j < std::min(plan.Records.size(), i + kBatch); ++j)
        engine->AddRecord(&t, refs[j], plan.Records[j].data());
      t.Commit();
    }
    for (size_t i = 0; i < plan.DeleteOrder.size(); i += kBatch) {
      TKitTrans t(&bm);
      for (size_t j = i; j < std::min(plan.DeleteOrder.size(), i + kBatch); ++j)
        engine->DeleteRecord(&t, refs[plan.DeleteOrder[j]]);
      t.Commit();
    }
    // The engine must be gone before its file leaves the buffer manager. When something raises,
    // unwinding destroys it before the catch block runs.
    engine.reset();
  } catch (...) {
    if (added) bm.RemoveFile(file.get());
    file->CloseFile();
    throw;
  }
  bm.RemoveFile(file.get());
  file->CloseFile();
  return Survivors(plan, aDeleted);
}

namespace {

// Reads the table file in large chunks and hands each physical block on.
class TBlockReader {
 public:
  // Raises unless block 0 has a known signature, a valid size code and a usable size in range, so
  // the block arithmetic of the callers can rely on these fields.
  explicit TBlockReader(const std::string& aPath) : FIn(aPath, std::ios::binary) {
    if (!FIn) throw EzfBaseException(zfErrCantOpenFile, rtl::u16("Cannot open " + aPath));
    // The real block size is not known yet, but the fields needed lie within the smallest possible
    // block.
    std::vector<uint8_t> b0(kzfMinBlockSizeBytes, 0);
    FIn.read(reinterpret_cast<char*>(b0.data()), std::streamsize(b0.size()));
    if (FIn.gcount() < std::streamsize(b0.size())) RaiseHeader("file shorter than one block");
    const std::string sig(reinterpret_cast<const char*>(b0.data()), 4);
    if (sig == "ZF!1") Version = 1;
    else if (sig == "ZF!2") Version = 2;
    else RaiseHeader("unknown signature");
    const uint8_t code = b0[kzfHdrBlockSizeCode];
    if (!zfIsValidBlockSizeCode(code)) RaiseHeader("block size code out of range");
    // Each step of the code doubles the size: code 2 means four times the smallest block.
    BlockBytes = kzfMinBlockSizeBytes << code;
    Usable = zfGetLE32(b0.data() + kzfHdrUsableSize);
    UsedBlocks = zfGetLE32(b0.data() + kzfHdrUsedBlocks);
    // Version 2 needs 4 bytes for the owner behind the usable part, so a 4096-byte block has at
    // most 4092 usable bytes. This also keeps Owner from reading past the block.
    if (Usable < 256 || Usable > BlockBytes - (Version == 2 ? 4 : 0)) RaiseHeader("usable size out of range");
    FIn.clear();
    FIn.seekg(0, std::ios::end);
    FileBytes = uint64_t(FIn.tellg());
    FIn.seekg(0);
  }
  // Calls aBlock(number, bytes) for every whole block; a partial tail block is not counted.
  template <class F>
  void Each(F&& aBlock) {
    // One pass per reader: the last read leaves the stream failed, so a second call would find no
    // blocks. The bytes handed on are good only during the callback, as the next chunk overwrites
    // them.
    constexpr size_t kChunk = 1u << 20;
    // Rounded down to whole blocks, so that no block is split between two reads.
    std::vector<uint8_t> buf((kChunk / BlockBytes) * BlockBytes);
    uint32_t n = 0;
    while (FIn) {
      FIn.read(reinterpret_cast<char*>(buf.data()), std::streamsize(buf.size()));
      // Whole blocks only: the last 10000 bytes of a file of 4096-byte blocks give 2 blocks, and
      // the remaining 1808 bytes are dropped.
      const size_t got = size_t(FIn.gcount()) / BlockBytes;
      for (size_t i = 0; i < got; ++i, ++n) aBlock(n, buf.data() + i * BlockBytes);
      if (got * BlockBytes < buf.size()) break;
    }
  }
  // The owner's four bytes directly follow the usable part; version 1 has none, and 0 is returned
  // for it.
  int32_t Owner(const uint8_t* aBlock) const { return Version == 2 ? int32_t(zfGetLE32(aBlock + Usable)) : 0; }

  int Version = 0;
  uint32_t BlockBytes = 0;
  uint32_t Usable = 0;
  uint32_t UsedBlocks = 0;  // blocks in use, block 0 included
  uint64_t FileBytes = 0;

 private:
  std::ifstream FIn;
};

}  // namespace

// Decodes each block by itself, following no links between blocks, so a lost block costs only its
// own records. aRecord may be empty; the records are then just counted.
TSalvageSummary SalvageTable(const std::string& aPath,
                             const std::function<void(uint32_t, uint32_t, const uint8_t*, uint32_t)>& aRecord) {
  TBlockReader reader(aPath);
  // The file is not asked for its compression: the Smart engine is used in each case.
  TKitTable table(true);
  const uint32_t len = table.RecordLength();
  TSalvageSummary sum;
  sum.BlocksTotal = reader.FileBytes / reader.BlockBytes;
  sum.Bytes = reader.FileBytes;
  const TzfStaticGeometry geo = zfStaticGeometry(reader.Usable, len);
  std::vector<uint8_t> buffer(len);
  uint32_t current = 0;
  // Shared with the decoders, which keep the current slot in it while the iterator runs. The sums
  // below add its counts after each call, so they must be the figures of that one block.
  TzfRecoverStats st;
  const TzfRecordIterator iterator = [&](void*, int64_t, const uint8_t* aRec) {
    if (aRecord) aRecord(current, st.Slot, aRec, len);
    return TzfRecordIteratorResult::rirContinue;
  };
  reader.Each([&](uint32_t aNumber, const uint8_t* aBlock) {
    // Block 0 counts as read although it holds no records, so the figure is comparable with
    // BlocksTotal.
    ++sum.BlocksRead;
    if (aNumber == 0) return;
    current = aNumber;
    const int32_t owner = reader.Owner(aBlock);
    // Version 1 names no owners, so both decoders are run on each of its blocks and the results of
    // both are added.
    if (owner == kzfKitStaticID || reader.Version == 1) {
      zfStaticRecoverBlock(aBlock, geo, aNumber, nullptr, nullptr, iterator, nullptr, &st);
      sum.Records += st.Records;
      sum.Skipped += st.Skipped;
    }
    if (owner == kzfKitHeapID || reader.Version == 1) {
      zfVariableRecoverBlock(aBlock, reader.Usable, aNumber, len, table.Compression.get(), buffer.data(), nullptr,
                             iterator, nullptr, &st);
      sum.Records += st.Records;
      sum.Skipped += st.Skipped;
    }
  });
  return sum;
}

void WalkTable(const std::string& aPath,
               const std::function<void(uint32_t, const std::string&, int32_t, bool)>& aBlock) {
  TBlockReader reader(aPath);
  TKitTable table(true);
  const TzfStaticGeometry geo = zfStaticGeometry(reader.Usable, table.RecordLength());
  reader.Each([&](uint32_t aNumber, const uint8_t* b) {
    std::string sig;
    // Bytes outside printable ASCII become dots, so a zeroed block shows as "....".
    for (int i = 0; i < 4; ++i) sig += (b[i] >= 32 && b[i] < 127) ? char(b[i]) : '.';
    // Stays false for a signature not checked below, so "invalid" can also mean a kind of block
    // this walk does not know. Block 0 is valid because the reader has already checked it.
    bool valid = false;
    // The block's own number is compared with its position, which catches a sound block in the
    // wrong place. For a management block the word at 20 must also be within (usable - 22) / 6:
    // with 4092 usable bytes, 4070 / 6 gives at most 678.
    const TzfBlockSignature s = zfGetBlockSignature(b);
    if (aNumber == 0) valid = true;
    else if (s == kzfStaticDataBlockSignature) valid = zfCheckStaticBlock(b, geo, aNumber).Valid;
    else if (s == kzfHeapManagementBlockSignature)
      valid = zfGetThisBlock(b) == aNumber && zfGetLE16(b + 20) <= (reader.Usable - 22) / 6;
    else if (s == kzfHeapDataBlockSignature)
      valid = zfGetThisBlock(b) == aNumber &&
              zfCheckHeapBlock(b, reader.Usable, zfHeapDataStart(kzfVariableOwnerHeaderSize)).Valid;
    aBlock(aNumber, sig, aNumber == 0 ? 0 : reader.Owner(b), valid);
  });
}

// Works on a copy of the whole file in memory and opens the target only after the source has been
// read and checked.
std::vector<TDamageHit> DamageTable(const std::string& aSource, const std::string& aTarget,
                                    std::vector<uint32_t> aBlocks, TDamageMode aMode, uint64_t aSeed) {
  TBlockReader reader(aSource);  // checks block 0
  std::vector<uint8_t> bytes(reader.FileBytes);
  {
    std::ifstream in(aSource, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    if (size_t(in.gcount()) != bytes.size())
      throw EzfBaseException(zfErrCantOpenFile, rtl::u16("Cannot read " + aSource));
  }
  const uint32_t blockBytes = reader.BlockBytes;
  const uint64_t blocks = bytes.size() / blockBytes;
  // Sorting lets blocks past the end be dropped from the back, puts the cut of a truncation in
  // front, and makes the damage independent of the order given. Duplicates go, so no block is
  // damaged or reported twice: 7,3,3,99 on ten blocks becomes 3,7.
  std::sort(aBlocks.begin(), aBlocks.end());
  aBlocks.erase(std::unique(aBlocks.begin(), aBlocks.end()), aBlocks.end());
  while (!aBlocks.empty() && aBlocks.back() >= blocks) aBlocks.pop_back();
  auto describe = [&](uint64_t n) {
    const uint8_t* b = bytes.data() + n * blockBytes;
    TDamageHit hit;
    hit.Block = uint32_t(n);
    for (int i = 0; i < 4; ++i) hit.Signature += (b[i] >= 32 && b[i] < 127) ? char(b[i]) : '.';
    hit.Owner = n == 0 ? 0 : reader.Owner(b);
    return hit;
  };
  std::vector<TDamageHit> hits;
  std::mt19937_64 random(aSeed);
  for (const uint32_t n : aBlocks) {
    uint8_t* b = bytes.data() + uint64_t(n) * blockBytes;
    // Taken before the damage, while signature and owner can still be read.
    hits.push_back(describe(n));
    switch (aMode) {
      case TDamageMode::Zero: std::memset(b, 0, blockBytes); break;
      case TDamageMode::Random:
        for (uint32_t i = 0; i < blockBytes; ++i) b[i] = uint8_t(random());
        break;
      case TDamageMode::BitFlip:
        // Flips one bit in each stretch of 64 bytes, which is 64 bits in a 4096-byte block.
        for (uint32_t i = 0; i < blockBytes; i += 64) b[i + random() % 64] ^= uint8_t(1u << (random() % 8));
        break;
      case TDamageMode::Truncate: break;
    }
  }
  size_t keep = bytes.size();
  if (aMode == TDamageMode::Truncate && !aBlocks.empty()) {
    // The cut is at the lowest chosen block: choosing 5 and 9 of 12 keeps blocks 0 to 4 and
    // reports 5 to 11. The loop above left the bytes unchanged in this mode, so they can still be
    // described.
    keep = size_t(aBlocks.front()) * blockBytes;
    // Every block from the cut on is lost.
    hits.clear();
    for (uint64_t n = aBlocks.front(); n < blocks; ++n) hits.push_back(describe(n));
  }
  std::ofstream out(aTarget, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(keep));
  if (!out) throw EzfBaseException(zfErrCantOpenFile, rtl::u16("Cannot write " + aTarget));
  return hits;
}

// The whole list is shuffled before its front is taken, so with one seed a larger fraction
// contains the blocks of a smaller one.
std::vector<uint32_t> ChooseBlocks(const std::string& aPath, double aFraction, uint64_t aSeed) {
  TBlockReader reader(aPath);
  const uint64_t blocks = reader.FileBytes / reader.BlockBytes;
  std::vector<uint32_t> chosen;
  // Written as a negation so that a NaN fraction chooses nothing either.
  if (blocks < 2 || !(aFraction > 0)) return chosen;
  std::vector<uint32_t> all;
  // Starts at 1: without a sound block 0 the readers here refuse the file.
  for (uint64_t n = 1; n < blocks; ++n) all.push_back(uint32_t(n));
  std::mt19937_64 random(aSeed);
  std::shuffle(all.begin(), all.end(), random);
  const double want = std::min(1.0, aFraction) * double(all.size());
  size_t count = size_t(want);
  // A positive fraction hits at least one block: 0.25 of 100 blocks is 25, and 0.001 of them,
  // rounded down to 0, becomes 1.
  if (count == 0) count = 1;
  chosen.assign(all.begin(), all.begin() + std::ptrdiff_t(std::min(count, all.size())));
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// Changes the file in place and leaves its header alone, so the new blocks lie past the blocks in
// use. The bound on aPercent also keeps the divisor 100 - aPercent from being zero.
void AppendZeroTail(const std::string& aPath, uint32_t aPercent) {
  if (aPercent >= 100) throw EzfBaseException(zfErrInvalidParam, u"A zero tail must be below 100 percent of the file");
  uint64_t blocks = 0, zero = 0;
  uint32_t blockBytes = 0, used = 0;
  {
    // In a scope of its own, so that the reader's stream is closed before the file is opened for
    // writing.
    TBlockReader reader(aPath);  // checks block 0
    blockBytes = reader.BlockBytes;
    used = reader.UsedBlocks;
    if (reader.FileBytes % blockBytes != 0) RaiseHeader("the file ends inside a block");
    blocks = reader.FileBytes / blockBytes;
    if (used < 1 || used > blocks) RaiseHeader("used-block count out of range");
    reader.Each([&](uint32_t aNumber, const uint8_t* b) {
      if (aNumber < used) return;
      // A block past those in use that holds data would be counted as part of the empty tail, so
      // the file is refused instead.
      if (std::any_of(b, b + blockBytes, [](uint8_t c) { return c != 0; }))
        throw EzfBaseException(zfErrFileCorrupt, rtl::u16("Block " + std::to_string(aNumber) + " of " + aPath +
                                                          " lies past the blocks in use and is not empty"));
      ++zero;
    });
  }
  // The smallest total t with (t - used) * 100 >= aPercent * t.
  const uint64_t total = std::max<uint64_t>(blocks, (uint64_t(used) * 100 + (100 - aPercent) - 1) / (100 - aPercent));
  // With 50 blocks in use and 9 percent, (5000 + 90) / 91 gives 55: 5 of 55 is 9.1 percent, while
  // 4 of 54 would be too few. A tail that is already long enough is neither lengthened nor cut.
  if (total == blocks) return;
  // Opening for input as well keeps the existing contents; output alone would empty the file.
  std::ofstream out(aPath, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(std::streamoff(blocks * blockBytes));
  const std::vector<char> empty(blockBytes, 0);
  for (uint64_t n = blocks; n < total && out; ++n) out.write(empty.data(), std::streamsize(empty.size()));
  // Brings buffered bytes out first, so that a failure to write them is seen by the check below.
  out.flush();
  if (!out) throw EzfBaseException(zfErrWriteErr, rtl::u16("Cannot write " + aPath));
}

// Both the signature and a nonzero byte at offset 36 are required: a ZFIH block with zero there is
// not counted.
uint32_t CountIndexNodeBlocks(const std::string& aPath) {
  TBlockReader reader(aPath);
  uint32_t nodes = 0;
  reader.Each([&](uint32_t aNumber, const uint8_t* b) {
    if (aNumber != 0 && std::memcmp(b, "ZFIH", 4) == 0 && b[36] != 0) ++nodes;
  });
  return nodes;
}

}  // namespace zf::kit

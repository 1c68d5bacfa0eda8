/*
 * Spills fixed-size blocks to one temporary file cut into 4 MB chunks, with the bookkeeping held
 * in memory. A write takes the top free slot of a partial chunk of its size, or else of an empty
 * or newly added chunk, and returns a number that encodes the file position. Reads and releases
 * decode that number and check it against the chunk's bitmap and size code, and a release hands
 * the slot back. Chunks move between the partial lists, the empty list and no list as their used
 * count changes, and empty chunks at the end are cut off.
 */
#include "storage/zfseTemporaryStorageChunked.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlException.h"

namespace zf {

namespace {

constexpr const char* kUnit = "zfseTemporaryStorageChunked";
constexpr const char16_t* kAction = u"Temporary Storage Manager";
constexpr uint8_t kOnNoList = 0, kOnPartial = 1, kOnEmpty = 2;

// For the smaller sizes the size code is the power of two, so code 3 (32 KB) gives 1 << 3 = 8
// units. The 4 MB size does not follow that pattern and needs its own case.
uint32_t UnitsPerBlock(TzfBlockSizeAll aSize) {
  return aSize == TzfBlockSizeAll::zfbs4M ? kzfTempChunkUnits : 1u << static_cast<int>(aSize);
}

uint32_t BlocksPerChunk(TzfBlockSizeAll aSize) { return kzfTempChunkUnits / UnitsPerBlock(aSize); }

// Eight slots share a byte: slot 24 is bit 0 of byte 3. Only the first unit of a held block is
// marked, so a chunk has one set bit per block, not per 4 KB unit.
bool BitSet(const TzfChunkInfo& c, uint32_t aSlot) { return (c.InUse[aSlot >> 3] >> (aSlot & 7)) & 1; }

[[noreturn]] void RaiseInvalidBlock() {
  throw EzfChunkedTempStorageException(zfErrTempStoreInvalidBlock, u"Temporary Storage: Invalid block number");
}

// Every byte at aOffset, retrying interruptions; False with errno set otherwise.
bool WriteAll(int aFile, const uint8_t* aData, size_t aLen, off_t aOffset) {
  // A call may transfer less than was asked for, so pointer, length and offset advance together
  // until nothing is left.
  while (aLen > 0) {
    const ssize_t n = ::pwrite(aFile, aData, aLen, aOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero result does not set errno, yet the caller raises from it, so an error is supplied
      // here.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    aData += n;
    aLen -= static_cast<size_t>(n);
    aOffset += n;
  }
  return true;
}

bool ReadAll(int aFile, uint8_t* aData, size_t aLen, off_t aOffset) {
  while (aLen > 0) {
    const ssize_t n = ::pread(aFile, aData, aLen, aOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file is never shorter than its chunks
      return false;
    }
    aData += n;
    aLen -= static_cast<size_t>(n);
    aOffset += n;
  }
  return true;
}

// Together with the process id this keeps the file names of several stores in one process apart.
std::atomic<uint32_t> gStoreNumber{0};

}  // namespace

TzfChunkedTempStorage::TzfChunkedTempStorage(const rtl::UnicodeString& aDir, bool aNameless) {
  std::string dir = rtl::u8(aDir);
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  // Set before the file is opened, because RaiseOSError puts the folder into its message.
  tsFolder = dir;
  if (dir.back() != '/') dir += '/';
  tsFileName = dir + "ZofrinDB_TemporaryStorage_" + std::to_string(::getpid()) + "_" +
               std::to_string(gStoreNumber.fetch_add(1) + 1) + ".tmp";
  // An unnamed file of the folder's file system: it never has a name, so nothing of it can be left
  // in the folder, whenever the process ends.
  tsFile = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (tsFile < 0) {
    if (aNameless) RaiseOSError(errno);
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    tsFile = ::open(tsFileName.c_str(), flags, 0600);
    // The exclusive create is repeated once after the old name is removed; a second failure raises
    // like the first.
    if (tsFile < 0 && errno == EEXIST) {
      // A leftover of an earlier process with the same id: replaced, never opened through a link.
      ::unlink(tsFileName.c_str());
      tsFile = ::open(tsFileName.c_str(), flags, 0600);
    }
    if (tsFile < 0) RaiseOSError(errno);
    // Unlinked at once: the file lives as long as its handle, also when the process fails.
    ::unlink(tsFileName.c_str());
  }
  // Emptied chunks give their space back by deallocating their range (result ignored).
  tsSparse = true;
}

// The text is put together before the error is set, so nothing runs between setting the error and
// raising from it.
void TzfChunkedTempStorage::RaiseOSError(int aError) const {
  const UnicodeString action = UnicodeString(kAction) + u", folder \"" + rtl::u16(tsFolder) + u"\"";
  os::SetLastError(aError);
  zfRaiseLastOSErrorRes(action);
}

TzfChunkedTempStorage::~TzfChunkedTempStorage() {
  if (tsFile >= 0) ::close(tsFile);
  for (TzfChunkInfoBlock*& b : tsChunkBlocks) {
    void* p = b;
    zfBlockPoolDispose(TzfBlockSizeAll::zfbs64k, p);
  }
}

// The record is a function static, so each call returns the same address. The unit's start and
// stop code relies on this when it compares zfTempStorageClass with it.
const TzfTempStorageClass& TzfChunkedTempStorage::ClassInfo() {
  static const TzfTempStorageClass info{
      u"TzfChunkedTempStorage",
      [](const rtl::UnicodeString& aDir) -> std::unique_ptr<TzfBaseTempStorage> {
        return std::make_unique<TzfChunkedTempStorage>(aDir);
      },
      [](const rtl::UnicodeString& aDir) -> std::unique_ptr<TzfBaseTempStorage> {
        return std::make_unique<TzfChunkedTempStorage>(aDir, true);
      }};
  return info;
}

// Relies on all info blocks but the last being full: two blocks with 2 infos in the last one make
// 29 + 2 = 31 chunks. Adding and dropping chunks only at the end keeps this true.
int32_t TzfChunkedTempStorage::ChunkCount() const {
  if (tsChunkBlocks.empty()) return 0;
  return (static_cast<int32_t>(tsChunkBlocks.size()) - 1) * kzfChunkInfosPerBlock + tsChunkBlocks.back()->cibUsedCount;
}

// Chunk 31 is entry 2 of block 1. The index is not checked. The vector holds pointers, so a
// reference stays valid when the vector grows, but not once DropLastChunk has disposed of its
// block.
TzfChunkInfo& TzfChunkedTempStorage::Info(TzfChunkIndex aChunk) const {
  return tsChunkBlocks[static_cast<size_t>(aChunk / kzfChunkInfosPerBlock)]
      ->cibChunkInfos[aChunk % kzfChunkInfosPerBlock];
}

// aHead must be the head of the list the chunk is on, since it is moved on when the chunk is first
// in that list.
void TzfChunkedTempStorage::ListRemove(TzfChunkIndex& aHead, TzfChunkIndex aChunk) {
  TzfChunkInfo& c = Info(aChunk);
  if (c.Prev >= 0)
    Info(c.Prev).Next = c.Next;
  else
    aHead = c.Next;
  if (c.Next >= 0) Info(c.Next).Prev = c.Prev;
  c.Prev = c.Next = -1;
  c.List = kOnNoList;
}

// The chunk must be on no list, because its old links are overwritten without unlinking its
// neighbours.
void TzfChunkedTempStorage::ListPush(TzfChunkIndex& aHead, TzfChunkIndex aChunk, uint8_t aList) {
  TzfChunkInfo& c = Info(aChunk);
  c.Prev = -1;
  c.Next = aHead;
  if (aHead >= 0) Info(aHead).Prev = aChunk;
  aHead = aChunk;
  c.List = aList;
}

bool TzfChunkedTempStorage::SetFileLength(int32_t aChunks) {
  // The count is widened before the multiplication, as 1024 chunks already make 4 GB, more than 32
  // bits hold.
  return ::ftruncate(tsFile, static_cast<off_t>(aChunks) * kzfTempChunkBytes) == 0;
}

TzfChunkIndex TzfChunkedTempStorage::NewChunk() {
  // The count before the increment is the zero-based index of the new chunk.
  const TzfChunkIndex chunk = ChunkCount();
  bool newBlock = false;
  if (tsChunkBlocks.empty() || tsChunkBlocks.back()->cibUsedCount == kzfChunkInfosPerBlock) {
    auto* b = static_cast<TzfChunkInfoBlock*>(zfBlockPoolAlloc(TzfBlockSizeAll::zfbs64k));
    std::memset(b, 0, sizeof(TzfChunkInfoBlock));
    try {
      tsChunkBlocks.push_back(b);
    } catch (...) {
      void* p = b;
      zfBlockPoolDispose(TzfBlockSizeAll::zfbs64k, p);
      throw;
    }
    newBlock = true;
  }
  ++tsChunkBlocks.back()->cibUsedCount;
  if (!SetFileLength(chunk + 1)) {
    // Saved first, because undoing the count and disposing of the block may change errno. After
    // the undo the store has the chunks it had before.
    const int error = errno;
    --tsChunkBlocks.back()->cibUsedCount;
    if (newBlock) {
      void* p = tsChunkBlocks.back();
      tsChunkBlocks.pop_back();
      zfBlockPoolDispose(TzfBlockSizeAll::zfbs64k, p);
    }
    RaiseOSError(error);
  }
  TzfChunkInfo& c = Info(chunk);
  c.Prev = c.Next = -1;
  c.List = kOnNoList;
  return chunk;
}

// The free slots are filled in ascending steps of the block's units: for 32 KB blocks 0, 8, 16 up
// to 1016. Entries behind the chunk's block count stay unset and are not read.
void TzfChunkedTempStorage::InitChunk(TzfChunkIndex aChunk, TzfBlockSizeAll aBlockSize) {
  TzfChunkInfo& c = Info(aChunk);
  c.SizeCode = static_cast<uint8_t>(aBlockSize);
  c.UsedCount = 0;
  const uint32_t u = UnitsPerBlock(aBlockSize);
  for (uint32_t i = 0; i < BlocksPerChunk(aBlockSize); ++i) c.FreeSlots[i] = static_cast<uint16_t>(i * u);
  std::memset(c.InUse, 0, sizeof c.InUse);
}

TzfChunkIndex TzfChunkedTempStorage::ChunkForSize(TzfBlockSizeAll aBlockSize) {
  // A chunk on this list has at least one free slot, because WriteBlock takes it off as soon as it
  // is full.
  TzfChunkIndex& partial = tsPartialChunkHeads[static_cast<size_t>(aBlockSize)];
  if (partial >= 0) return partial;
  // An emptied chunk of whatever former size is reused before the file grows; InitChunk then gives
  // it the new size.
  TzfChunkIndex chunk = tsEmptyChunkHead;
  if (chunk >= 0)
    ListRemove(tsEmptyChunkHead, chunk);
  else
    chunk = NewChunk();
  InitChunk(chunk, aBlockSize);
  ListPush(partial, chunk, kOnPartial);
  return chunk;
}

TzfBlockTmpNum TzfChunkedTempStorage::WriteBlock(PzfBlock aBlock, TzfBlockSizeAll aBlockSize) {
  const TzfChunkIndex chunk = ChunkForSize(aBlockSize);
  TzfChunkInfo& c = Info(chunk);
  // UsedCount doubles as the stack pointer: entries from it upwards are free, so this is the top
  // one.
  const uint32_t slot = c.FreeSlots[c.UsedCount];
  ZF_ASSERT(!BitSet(c, slot), kUnit);
  // Chunk 2 with slot 24 gives 2 * 1024 + 24 = 2072, at file offset 2072 * 4096 = 8486912.
  const TzfBlockTmpNum number = static_cast<TzfBlockTmpNum>(chunk) * kzfTempChunkUnits + slot;
  if (!WriteAll(tsFile, aBlock, zfBlockSizeBytes(aBlockSize), static_cast<off_t>(number) * 4096)) {
    // The store is left as before the write: a chunk taken for it from the empty list or made
    // new holds no block and goes back the way an emptied chunk goes (a new one is dropped again).
    const int error = errno;
    if (c.UsedCount == 0) ChunkEmptied(chunk);
    RaiseOSError(error);
  }
  // The slot is marked only after the data is in the file, so a failed write has nothing to
  // unmark.
  c.InUse[slot >> 3] = static_cast<uint8_t>(c.InUse[slot >> 3] | (1u << (slot & 7)));
  ++c.UsedCount;
  if (c.UsedCount == BlocksPerChunk(aBlockSize))
    ListRemove(tsPartialChunkHeads[static_cast<size_t>(aBlockSize)], chunk);
  tsInUse += static_cast<int64_t>(zfBlockSizeBytes(aBlockSize));
  return number;
}

void TzfChunkedTempStorage::LocateBlock(TzfBlockTmpNum aBlockNum, TzfBlockSizeAll aBlockSize, TzfChunkIndex& aChunk,
                                        uint32_t& aSlot) {
  const uint32_t chunk = aBlockNum / kzfTempChunkUnits;
  aSlot = aBlockNum % kzfTempChunkUnits;
  // Must come before Info, which does not check its index.
  if (chunk >= static_cast<uint32_t>(ChunkCount())) RaiseInvalidBlock();
  aChunk = static_cast<TzfChunkIndex>(chunk);
  const TzfChunkInfo& c = Info(aChunk);
  // A number pointing into the middle of a larger block is refused too, since its bit is never
  // set: with 32 KB blocks slot 8 can be held, slot 9 cannot.
  if (c.SizeCode != static_cast<uint8_t>(aBlockSize) || c.UsedCount == 0 || !BitSet(c, aSlot)) RaiseInvalidBlock();
}

void TzfChunkedTempStorage::PeekBlock(TzfBlockTmpNum aBlockNum, TzfBlockSizeAll aBlockSize, PzfBlock aBlock) {
  TzfChunkIndex chunk = 0;
  uint32_t slot = 0;
  LocateBlock(aBlockNum, aBlockSize, chunk, slot);
  if (!ReadAll(tsFile, aBlock, zfBlockSizeBytes(aBlockSize), static_cast<off_t>(aBlockNum) * 4096))
    RaiseOSError(errno);
}

void TzfChunkedTempStorage::ReadBlock(TzfBlockTmpNum aBlockNum, TzfBlockSizeAll aBlockSize, PzfBlock aBlock) {
  // The block is released only after a successful read; when reading raises, it stays held under
  // its number.
  PeekBlock(aBlockNum, aBlockSize, aBlock);
  ReleaseBlock(aBlockNum, aBlockSize);
}

void TzfChunkedTempStorage::ReleaseBlock(TzfBlockTmpNum aBlockNum, TzfBlockSizeAll aBlockSize) {
  TzfChunkIndex chunk = 0;
  uint32_t slot = 0;
  LocateBlock(aBlockNum, aBlockSize, chunk, slot);
  FreeSlot(chunk, slot);
}

void TzfChunkedTempStorage::FreeSlot(TzfChunkIndex aChunk, uint32_t aSlot) {
  TzfChunkInfo& c = Info(aChunk);
  const auto size = static_cast<TzfBlockSizeAll>(c.SizeCode);
  tsInUse -= static_cast<int64_t>(zfBlockSizeBytes(size));
  c.InUse[aSlot >> 3] = static_cast<uint8_t>(c.InUse[aSlot >> 3] & ~(1u << (aSlot & 7)));
  // Must be taken before the count drops, since a full chunk is on no list and has to be put back
  // on its partial list.
  const bool wasFull = c.UsedCount == BlocksPerChunk(size);
  --c.UsedCount;
  // The slot need not go back on the stack here, because InitChunk rebuilds the stack before the
  // chunk is used again. This also keeps a 4 MB chunk off the partial list.
  if (c.UsedCount == 0) {
    ChunkEmptied(aChunk);
    return;
  }
  // The freed slot becomes the top of the stack, so the next write into this chunk reuses it.
  c.FreeSlots[c.UsedCount] = static_cast<uint16_t>(aSlot);
  if (wasFull) ListPush(tsPartialChunkHeads[c.SizeCode], aChunk, kOnPartial);
}

void TzfChunkedTempStorage::ChunkEmptied(TzfChunkIndex aChunk) {
  TzfChunkInfo& c = Info(aChunk);
  // A 4 MB chunk goes from full to empty at once and is on no partial list.
  if (c.List == kOnPartial) ListRemove(tsPartialChunkHeads[c.SizeCode], aChunk);
  ZF_ASSERT(tsPartialChunkHeads[c.SizeCode] != aChunk, kUnit);
  ListPush(tsEmptyChunkHead, aChunk, kOnEmpty);
  bool dropped = false;
  // Cuts off the whole run of empty chunks at the end: with chunk 2 of four already empty,
  // emptying chunk 3 drops both and the file shrinks from 16 MB to 8 MB. The info behind c may be
  // gone afterwards, so the code below uses the index alone.
  while (ChunkCount() > 0 && Info(ChunkCount() - 1).UsedCount == 0) {
    DropLastChunk();
    dropped = true;
  }
  // A failed shrink only leaves the file longer than its chunks until the next length change.
  if (dropped) (void)SetFileLength(ChunkCount());
  // A chunk that was just dropped lies beyond the file's new end and has no range left to
  // deallocate.
  if (tsSparse && aChunk < ChunkCount())
    (void)::fallocate(tsFile, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(aChunk) * kzfTempChunkBytes,
                      kzfTempChunkBytes);
}

void TzfChunkedTempStorage::DropLastChunk() {
  const TzfChunkIndex last = ChunkCount() - 1;
  TzfChunkInfo& c = Info(last);
  ZF_ASSERT(c.List == kOnEmpty, kUnit);
  // Unlinking must precede the clearing below, which wipes the links.
  ListRemove(tsEmptyChunkHead, last);
  std::memset(&c, 0, sizeof c);
  // An info block left without entries is disposed of at once, so the last block is never an empty
  // one and ChunkCount stays right.
  if (--tsChunkBlocks.back()->cibUsedCount == 0) {
    void* p = tsChunkBlocks.back();
    tsChunkBlocks.pop_back();
    zfBlockPoolDispose(TzfBlockSizeAll::zfbs64k, p);
  }
}

void TzfChunkedTempStorage::CheckConsistency() const {
  const int32_t count = ChunkCount();
  int64_t inUse = 0;
  std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
  auto walk = [&](TzfChunkIndex aHead, uint8_t aList, int aCode) {
    TzfChunkIndex prev = -1;
    for (TzfChunkIndex i = aHead; i >= 0; i = Info(i).Next) {
      // Checked before Info uses the index; the seen mark also stops a cycle and catches a chunk
      // that is on two lists.
      ZF_ASSERT(i < count && !seen[static_cast<size_t>(i)], kUnit);
      seen[static_cast<size_t>(i)] = 1;
      const TzfChunkInfo& c = Info(i);
      ZF_ASSERT(c.List == aList && c.Prev == prev, kUnit);
      if (aList == kOnEmpty) ZF_ASSERT(c.UsedCount == 0, kUnit);
      if (aList == kOnPartial)
        ZF_ASSERT(c.SizeCode == aCode && c.UsedCount < BlocksPerChunk(static_cast<TzfBlockSizeAll>(aCode)), kUnit);
      prev = i;
    }
  };
  walk(tsEmptyChunkHead, kOnEmpty, -1);
  for (int code = 0; code < 6; ++code) walk(tsPartialChunkHeads[static_cast<size_t>(code)], kOnPartial, code);
  for (TzfChunkIndex i = 0; i < count; ++i) {
    const TzfChunkInfo& c = Info(i);
    uint32_t bits = 0;
    for (uint32_t s = 0; s < kzfTempChunkUnits; ++s) bits += BitSet(c, s);
    ZF_ASSERT(bits == c.UsedCount, kUnit);
    // A chunk on no list must be full; one that claims a list must have been met on the walks
    // above.
    if (c.List == kOnNoList) {
      ZF_ASSERT(c.UsedCount == BlocksPerChunk(static_cast<TzfBlockSizeAll>(c.SizeCode)), kUnit);
    } else {
      ZF_ASSERT(seen[static_cast<size_t>(i)], kUnit);
    }
    if (c.UsedCount) inUse += int64_t(c.UsedCount) * int64_t(zfBlockSizeBytes(static_cast<TzfBlockSizeAll>(c.SizeCode)));
  }
  ZF_ASSERT(inUse == tsInUse, kUnit);
  struct stat st {};
  ZF_ASSERT(::fstat(tsFile, &st) == 0 && st.st_size == int64_t(count) * kzfTempChunkBytes, kUnit);
}

rtl::TUnitInit& zfseTemporaryStorageChunkedUnit() {
  static rtl::TUnitInit unit(
      "zfseTemporaryStorageChunked",
      [] {
        if (!zfTempStorageClass) zfTempStorageClass = &TzfChunkedTempStorage::ClassInfo();
      },
      [] {
        // Compares before clearing, so a different class installed in the meantime stays in place.
        if (zfTempStorageClass == &TzfChunkedTempStorage::ClassInfo()) zfTempStorageClass = nullptr;
      });
  return unit;
}

}  // namespace zf

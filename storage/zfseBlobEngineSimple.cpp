/*
 * Stores each data BLOB as a singly linked chain of blocks and finds bytes by walking it from the
 * head, adding up the counts of the blocks passed. Reads, writes and truncations share one
 * pattern: turn the BLOB number into a block number, fetch the head through ReadBlobBlock, look at
 * its kind, then follow NextOf with a set of visited blocks. File BLOBs and links keep just a
 * reference in the head, so reads and length queries on them are passed on to the external file or
 * to a callback. The head's length and the counts along the chain must agree; Truncate and Write
 * change both, and the length is stored last.
 */
#include "storage/zfseBlobEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/rtl/rtlAnsi.h"
#include "platform/rtl/rtlException.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfsrFile.h"

namespace zf {

namespace {

constexpr const char* kUnit = "zfseBlobEngineSimple";

using THeld = TzfHeldBlock;

}  // namespace

TzfSimpleBlobEngine::TzfSimpleBlobEngine(TzfBaseBlobDescriptor* aDescriptor, TzfBaseTransaction* aTrans,
                                         const TzfBlockAccessList& aFiles)
    : TzfBaseBlobEngine(aDescriptor, aTrans, aFiles) {}

// One static object describes the class, so registering and unregistering refer to the same
// instance. Its last argument is the factory that builds an engine from a descriptor, a
// transaction and the file list.
const TzfBlobEngineClass& TzfSimpleBlobEngine::ClassInfo() {
  static const TzfBlobEngineClass info(
      u"TzfSimpleBlobEngine", &TzfBaseBlobEngine::ClassInfo(), nullptr, nullptr,
      [](TzfBaseBlobDescriptor* d, TzfBaseTransaction* t,
         const TzfBlockAccessList& f) -> std::unique_ptr<TzfBaseBlobEngine> {
        return std::make_unique<TzfSimpleBlobEngine>(d, t, f);
      });
  return info;
}

// BLOB numbers are 64 bits wide in the engine interface but block numbers have 32, so a value
// outside 0 to 0xFFFFFFFF is refused here instead of being cut down to the number of some other
// block. Zero passes and is refused later by ReadBlobBlock.
uint32_t TzfSimpleBlobEngine::BlockNumberOf(int64_t aBlobNr) const {
  if (aBlobNr < 0 || aBlobNr > int64_t(0xFFFFFFFF)) rtl::RaiseRangeError();
  return uint32_t(aBlobNr);
}

void TzfSimpleBlobEngine::RaiseNotBlob(TzfBlockNumber aBlock) const {
  throw EzfSimpleBlobEngineException(zfErrBlobGeneral,
                                     u"Block just read from file is not a valid BLOB data block [%s, %d]",
                                     {bbeBlobFile->TableFileName(), aBlock});
}

// The number is tested before the block is fetched, and the content after. The own-number test
// catches a block whose content belongs to another position. On success the caller holds the block
// until it calls the release method.
PzfBlock TzfSimpleBlobEngine::ReadBlobBlock(TzfBaseTransaction* aTrans, bool aMarkDirty,
                                            TzfReleaseMethod& aReleaseMethod, TzfBlockNumber aBlockNumber) {
  if (aBlockNumber == 0)
    throw EzfSimpleBlobEngineException(zfErrInvalidBlobHandle, u"Number is not a valid ZofrinDB BLOB number [%s, (%d)]",
                                       {bbeBlobFile->TableFileName(), aBlockNumber});
  if (!bbeBlobFile->ValidBlock(aBlockNumber, aTrans))
    throw EzfSimpleBlobEngineException(zfErrBlockNumberOutOfRange,
                                       u"Block number is either < 0, or >= number of blocks in file [%s, block %d]%s",
                                       {bbeBlobFile->TableFileName(), aBlockNumber,
                                        zfBlockOutsideFileRemedy(bbeBlobFile->TableFileName())});
  // The owner is checked after the signature, so that a freed block (owner gone) reads as what it
  // is, not a BLOB block, whatever it still holds.
  PzfBlock p = bbeBlobFile->GetBlock(aTrans, aBlockNumber, 0, aMarkDirty, aReleaseMethod);
  bool valid = zfGetBlockSignature(p) == kzfSimpleBlobBlockSignature && zfGetThisBlock(p) == aBlockNumber;
  if (valid) {
    // VerifyID reports a foreign owner by throwing. That is caught and folded into the same "not a
    // valid BLOB data block" error that a wrong signature gives, after the block has been
    // released.
    try {
      bbeBlobFile->baFile->fiHeaderAccessFactory->VerifyID(p, aBlockNumber, bseID);
    } catch (const EzfBaseException&) {
      valid = false;
    }
  }
  if (!valid) {
    // The block must be given back before the throw, since the caller never receives the pointer.
    // The method is then emptied so that the caller's holder has nothing left to release a second
    // time.
    aReleaseMethod(p);
    aReleaseMethod = {};
    RaiseNotBlob(aBlockNumber);
  }
  return p;
}

// Makes a complete empty chain of one block. AddFileBlob and AddBlobLink then overwrite the kind,
// while Write uses the block as it is for a follower, whose length field stays 0 because the
// length is kept in the head alone.
PzfBlock TzfSimpleBlobEngine::NewBlobBlock(TzfBaseTransaction* aTrans, TzfBaseFileHeaderAccess* aHeaderAccess,
                                           TzfReleaseMethod& aReleaseMethod) {
  PzfBlock p = aHeaderAccess->GetNewBlock(aTrans, bseID, aReleaseMethod);
  zfSetBlockSignature(p, kzfSimpleBlobBlockSignature);
  p[kzfSimpleBlobKind] = 0;
  zfPutLE32(p + kzfSimpleBlobNext, kzfSimpleBlobEndOfChain);
  zfPutLE32(p + kzfSimpleBlobLength, 0);
  zfPutLE16(p + kzfSimpleBlobCount, 0);
  return p;
}

uint32_t TzfSimpleBlobEngine::CountOf(const uint8_t* aBlock, TzfBlockNumber aNumber) const {
  const uint32_t c = zfGetLE16(aBlock + kzfSimpleBlobCount);
  // The callers add this count to the start of the data area to address bytes, so a count above
  // the room would lead past the end of the block.
  if (c > Room()) RaiseNotBlob(aNumber);
  return c;
}

// Has a side effect: the follower's number goes into the visited set. Within one walk it may
// therefore be called once per block, as a second call for the same block would be taken for a
// loop. The caller puts the starting block into the set first, so that a link back to the start is
// caught too.
TzfBlockNumber TzfSimpleBlobEngine::NextOf(const uint8_t* aBlock, std::unordered_set<TzfBlockNumber>& aVisited) const {
  const TzfBlockNumber next = zfGetLE32(aBlock + kzfSimpleBlobNext);
  // A walk visits each block once; a block met again can only be a loop.
  if (next != kzfSimpleBlobEndOfChain && !aVisited.insert(next).second) RaiseNotBlob(next);
  return next;
}

uint8_t TzfSimpleBlobEngine::KindOf(const uint8_t* aBlock, TzfBlockNumber aNumber) const {
  const uint8_t kind = aBlock[kzfSimpleBlobKind];
  if (kind > 2) RaiseNotBlob(aNumber);
  return kind;
}

UnicodeString TzfSimpleBlobEngine::FileNameOf(const uint8_t* aHead, TzfBlockNumber aNumber) const {
  const uint32_t len = zfGetLE16(aHead + kzfSimpleBlobData);
  // The stored length has 16 bits and is widened to 32, so adding the 2 length bytes cannot wrap.
  if (len + 2 > Room()) RaiseNotBlob(aNumber);
  return rtl::AnsiToUnicode(rtl::AnsiString(std::string(reinterpret_cast<const char*>(aHead + kzfSimpleBlobData + 2), len)));
}

void TzfSimpleBlobEngine::LinkOf(const uint8_t* aHead, TzfBlockNumber aNumber, UnicodeString& aTable,
                                 int64_t& aSource) const {
  const uint32_t len = zfGetLE32(aHead + kzfSimpleBlobData);
  // The first test keeps the second from wrapping: a stored length of 0xFFFFFFFA plus 12 would
  // give 6 in 32 bits and pass. The 12 are the 4 length bytes before the name and the 8 bytes of
  // the BLOB number after it.
  if (len > Room() || len + 12 > Room()) RaiseNotBlob(aNumber);
  const uint8_t* p = aHead + kzfSimpleBlobData + 4;
  aTable = rtl::AnsiToUnicode(rtl::AnsiString(std::string(reinterpret_cast<const char*>(p), len)));
  aSource = int64_t(zfGetLE64(p + len));
}

// ---- creating and deleting ----

void TzfSimpleBlobEngine::AddBlob(TzfBaseTransaction* aTrans, int64_t& aBlobNr) {
  // Declared before the held block, so it is destroyed after it: the new block is released while
  // the header access still exists.
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bbeBlobFile->HeaderAccess(aTrans, true));
  THeld head;
  head.Block = NewBlobBlock(aTrans, ha.get(), head.Release);
  aBlobNr = zfGetThisBlock(head.Block);
}

void TzfSimpleBlobEngine::AddFileBlob(TzfBaseTransaction* aTrans, const UnicodeString& aFileName, int64_t& aBlobNr) {
  const std::string name = rtl::UnicodeToAnsi(aFileName).Bytes();
  // The name must fit behind its 2-byte length in the one head block, as a reference never
  // continues in a follower, and its size must fit that 16-bit length.
  ZF_ASSERT(name.size() <= Room() - 2 && name.size() <= 0xFFFF, kUnit);
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bbeBlobFile->HeaderAccess(aTrans, true));
  THeld head;
  head.Block = NewBlobBlock(aTrans, ha.get(), head.Release);
  head.Block[kzfSimpleBlobKind] = 1;
  // One more than the name, so even an empty name gives a length other than 0 and FreeBlob does
  // not take the file BLOB for an empty one. A name of 10 bytes stores 11.
  zfPutLE32(head.Block + kzfSimpleBlobLength, uint32_t(name.size()) + 1);
  zfPutLE16(head.Block + kzfSimpleBlobData, uint16_t(name.size()));
  std::memcpy(head.Block + kzfSimpleBlobData + 2, name.data(), name.size());
  aBlobNr = zfGetThisBlock(head.Block);
}

void TzfSimpleBlobEngine::AddBlobLink(TzfBaseTransaction* aTrans, const UnicodeString& aTableName,
                                      int64_t aTableBlobNr, int64_t& aBlobNr) {
  const std::string name = rtl::UnicodeToAnsi(aTableName).Bytes();
  ZF_ASSERT(name.size() + 12 <= Room(), kUnit);
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bbeBlobFile->HeaderAccess(aTrans, true));
  THeld head;
  head.Block = NewBlobBlock(aTrans, ha.get(), head.Release);
  head.Block[kzfSimpleBlobKind] = 2;
  zfPutLE32(head.Block + kzfSimpleBlobLength, uint32_t(name.size()) + 12);
  zfPutLE32(head.Block + kzfSimpleBlobData, uint32_t(name.size()));
  std::memcpy(head.Block + kzfSimpleBlobData + 4, name.data(), name.size());
  // The source number follows the last name byte directly, without alignment. With a name of 5
  // bytes it starts 9 bytes into the data area, where LinkOf looks for it.
  zfPutLE64(head.Block + kzfSimpleBlobData + 4 + name.size(), uint64_t(aTableBlobNr));
  aBlobNr = zfGetThisBlock(head.Block);
}

// Deletes the followers in chain order and the head last; the head stays held throughout. File
// BLOBs and links go the same way, their chain being the head alone.
void TzfSimpleBlobEngine::DeleteBlob(TzfBaseTransaction* aTrans, int64_t aBlobNr) {
  const TzfBlockNumber first = BlockNumberOf(aBlobNr);
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bbeBlobFile->HeaderAccess(aTrans, true));
  std::unordered_set<TzfBlockNumber> visited{first};
  THeld head;
  head.Block = ReadBlobBlock(aTrans, true, head.Release, first);
  TzfBlockNumber next = NextOf(head.Block, visited);
  while (next != kzfSimpleBlobEndOfChain) {
    THeld b;
    b.Block = ReadBlobBlock(aTrans, true, b.Release, next);
    // The link has to be read before DeleteBlock, after which the block no longer belongs to the
    // chain and its content cannot be relied on.
    const TzfBlockNumber after = NextOf(b.Block, visited);
    ha->DeleteBlock(aTrans, b.Block);
    next = after;
  }
  ha->DeleteBlock(aTrans, head.Block);
}

// Deletes the BLOB only if its length is 0 and answers whether it did. The inner scope gives the
// head back before DeleteBlob fetches the same block again, this time for changing.
bool TzfSimpleBlobEngine::FreeBlob(TzfBaseTransaction* aTrans, int64_t aBlobNr) {
  {
    THeld head;
    head.Block = ReadBlobBlock(aTrans, false, head.Release, BlockNumberOf(aBlobNr));
    if (zfGetLE32(head.Block + kzfSimpleBlobLength) != 0) return false;
  }
  DeleteBlob(aTrans, aBlobNr);
  return true;
}

// ---- reading ----

int64_t TzfSimpleBlobEngine::RootBlockLSN(TzfBaseTransaction* aTrans, int64_t aBlobNr) {
  const TzfBlockNumber n = BlockNumberOf(aBlobNr);
  THeld head;
  head.Block = ReadBlobBlock(aTrans, false, head.Release, n);
  (void)KindOf(head.Block, n);
  return zfGetBlockLSN(head.Block);
}

bool TzfSimpleBlobEngine::IsFileBlob(TzfBaseTransaction* aTrans, int64_t aBlobNr, UnicodeString& aFileName) {
  const TzfBlockNumber n = BlockNumberOf(aBlobNr);
  THeld head;
  head.Block = ReadBlobBlock(aTrans, false, head.Release, n);
  // Emptied before the kind is tested, so a caller that gets false does not keep an old name.
  aFileName.clear();
  if (KindOf(head.Block, n) != 1) return false;
  aFileName = FileNameOf(head.Block, n);
  return true;
}

bool TzfSimpleBlobEngine::IsBlobLink(TzfBaseTransaction* aTrans, int64_t aBlobNr, UnicodeString& aSrcTableName,
                                     int64_t& aSrcTableBlobNr) {
  const TzfBlockNumber n = BlockNumberOf(aBlobNr);
  THeld head;
  head.Block = ReadBlobBlock(aTrans, false, head.Release, n);
  aSrcTableName.clear();
  aSrcTableBlobNr = 0;
  if (KindOf(head.Block, n) != 2) return false;
  LinkOf(head.Block, n, aSrcTableName, aSrcTableBlobNr);
  return true;
}

uint32_t TzfSimpleBlobEngine::GetBlobLength(TzfBaseTransaction* aTrans, int64_t aBlobNr,
                                            const TzfBlobLinkGetLength& aLengthMethod, uint32_t& aLength) {
  const TzfBlockNumber n = BlockNumberOf(aBlobNr);
  THeld head;
  head.Block = ReadBlobBlock(aTrans, false, head.Release, n);
  aLength = 0;
  switch (KindOf(head.Block, n)) {
    case 1: {
      const UnicodeString name = FileNameOf(head.Block, n);
      // The name has been copied out, so the head is let go before the external file is touched.
      // The link case does the same before its callback, which then runs without this block being
      // held.
      head.Drop();
      return ExternalFileLength(name, aLength);
    }
    case 2: {
      UnicodeString table;
      int64_t source = 0;
      LinkOf(head.Block, n, table, source);
      head.Drop();
      ZF_ASSERT(bool(aLengthMethod), kUnit);
      return aLengthMethod(table, source, aLength);
    }
    default:
      aLength = zfGetLE32(head.Block + kzfSimpleBlobLength);
      return 0;
  }
}

// Delivers the part of the range that lies inside the BLOB: an offset at or past the end writes
// nothing and returns 0, and a longer request is cut at the end. For file BLOBs and links the
// result is whatever the external read or the callback returns.
uint32_t TzfSimpleBlobEngine::Read(TzfBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                   const TzfBlobLinkRead& aReadMethod, rtl::TStream& aStream) {
  if (aLen == 0) return 0;
  const TzfBlockNumber first = BlockNumberOf(aBlobNr);
  THeld cur;
  cur.Block = ReadBlobBlock(aTrans, false, cur.Release, first);
  const uint8_t kind = KindOf(cur.Block, first);
  if (kind == 1) {
    const UnicodeString name = FileNameOf(cur.Block, first);
    cur.Drop();
    return ReadExternalFile(name, aOffset, aStream, aLen);
  }
  if (kind == 2) {
    UnicodeString table;
    int64_t source = 0;
    LinkOf(cur.Block, first, table, source);
    cur.Drop();
    ZF_ASSERT(bool(aReadMethod), kUnit);
    return aReadMethod(table, source, aOffset, aLen, aStream);
  }
  const uint32_t length = zfGetLE32(cur.Block + kzfSimpleBlobLength);
  if (aOffset >= length) return 0;
  uint32_t remaining = std::min(aLen, length - aOffset);
  std::unordered_set<TzfBlockNumber> visited{first};
  TzfBlockNumber number = first;
  // BLOB offset of the current block's first byte. It has 64 bits so that adding a count cannot
  // wrap near the 4 GB limit.
  uint64_t before = 0;
  for (;;) {
    const uint32_t count = CountOf(cur.Block, number);
    // With counts 100 and 50, offset 90 and 30 bytes wanted, the first block gives 10 bytes from
    // position 90 and the offset becomes 100. The second block then starts at 100 and gives 20
    // bytes from position 0. Blocks that end at or before the offset are passed over.
    if (aOffset < before + count) {
      const uint32_t p = uint32_t(aOffset - before);
      const uint32_t k = std::min(remaining, count - p);
      aStream.WriteBuffer(cur.Block + kzfSimpleBlobData + p, k);
      remaining -= k;
      if (remaining == 0) return 0;
      aOffset += k;
    }
    before += count;
    const TzfBlockNumber next = NextOf(cur.Block, visited);
    cur.Drop();
    if (next == kzfSimpleBlobEndOfChain) RaiseNotBlob(number);  // the chain holds less than its length
    number = next;
    cur.Block = ReadBlobBlock(aTrans, false, cur.Release, number);
  }
}

// ---- changing ----

void TzfSimpleBlobEngine::Truncate(TzfBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen) {
  const TzfBlockNumber first = BlockNumberOf(aBlobNr);
  THeld head;
  head.Block = ReadBlobBlock(aTrans, true, head.Release, first);
  const uint32_t length = zfGetLE32(head.Block + kzfSimpleBlobLength);
  // Comes before the kind test, so asking for the length already stored is accepted for file BLOBs
  // and links as well.
  if (length == aLen) return;
  // A link's reference lives in its head block like a file BLOB's: both are read-only.
  if (KindOf(head.Block, first) != 0)
    throw EzfSimpleBlobEngineException(zfErrReadOnlyField, u"Cannot write to a file BLOB [%s, (%d)]",
                                       {bbeBlobFile->TableFileName(), aBlobNr});
  if (aLen > length)
    throw EzfSimpleBlobEngineException(
        zfErrInvalidBlobLen, u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile->TableFileName(), aBlobNr, aLen, length});
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bbeBlobFile->HeaderAccess(aTrans, true));
  std::unordered_set<TzfBlockNumber> visited{first};
  // The block in which the new end falls.
  TzfBlockNumber number = first;
  uint64_t before = 0;
  for (;;) {
    THeld b;
    b.Block = ReadBlobBlock(aTrans, false, b.Release, number);
    const uint32_t count = CountOf(b.Block, number);
    // An end that falls exactly on a block boundary belongs to the earlier block, so no empty
    // follower is kept. With counts 100, 100 and 50, a new length of 100 stops at the head and
    // frees two blocks; 150 stops at the second with 50 bytes left in it. Length 0 always stops at
    // the head.
    if (before + count >= aLen) break;
    before += count;
    const TzfBlockNumber next = NextOf(b.Block, visited);
    if (next == kzfSimpleBlobEndOfChain) RaiseNotBlob(number);
    number = next;
  }
  TzfBlockNumber next;
  {
    THeld last;
    last.Block = ReadBlobBlock(aTrans, true, last.Release, number);
    // The count follows the new end, also in the head of an emptied BLOB: a later write relies on
    // counts that hold only live bytes.
    zfPutLE16(last.Block + kzfSimpleBlobCount, uint16_t(aLen - before));
    // The visited set can be used on, because the search loop stopped before calling NextOf for
    // this block. The old link is saved first, then overwritten, so the chain already ends here
    // when the followers are deleted.
    next = NextOf(last.Block, visited);
    zfPutLE32(last.Block + kzfSimpleBlobNext, kzfSimpleBlobEndOfChain);
  }
  while (next != kzfSimpleBlobEndOfChain) {
    THeld b;
    b.Block = ReadBlobBlock(aTrans, true, b.Release, next);
    const TzfBlockNumber after = NextOf(b.Block, visited);
    ha->DeleteBlock(aTrans, b.Block);
    next = after;
  }
  zfPutLE32(head.Block + kzfSimpleBlobLength, aLen);
}

// Overwrites existing bytes and appends past the end in one pass. The offset may equal the length
// but not exceed it, so a write never leaves a gap. A null source is harmless only when the length
// is 0.
void TzfSimpleBlobEngine::Write(TzfBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                const void* aBlob) {
  const TzfBlockNumber first = BlockNumberOf(aBlobNr);
  uint32_t length;
  {
    THeld head;
    // The head is requested for changing even if the bytes fall in later blocks; it is the block
    // whose LSN RootBlockLSN reports. The scope then lets it go, and it is fetched again at the
    // end if the length grows.
    head.Block = ReadBlobBlock(aTrans, true, head.Release, first);
    if (KindOf(head.Block, first) != 0)
      throw EzfSimpleBlobEngineException(zfErrReadOnlyField, u"Cannot write to a file BLOB [%s, (%d)]",
                                         {bbeBlobFile->TableFileName(), aBlobNr});
    length = zfGetLE32(head.Block + kzfSimpleBlobLength);
  }
  if (aOffset > length)
    throw EzfSimpleBlobEngineException(
        zfErrInvalidBlobOffset, u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile->TableFileName(), aBlobNr, aOffset, length});
  if (aLen == 0) return;
  // The end offset must fit the 32-bit length field. This also guarantees that the 32-bit sum of
  // offset and length further down does not wrap.
  if (uint64_t(aOffset) + aLen > 0xFFFFFFFFu) rtl::RaiseRangeError();
  const uint32_t room = Room();
  std::unique_ptr<TzfBaseFileHeaderAccess> ha(bbeBlobFile->HeaderAccess(aTrans, true));
  std::unordered_set<TzfBlockNumber> visited{first};
  // Position: the block in which the offset falls; an offset at the end of a block that has a
  // follower starts in the follower.
  TzfBlockNumber number = first;
  uint64_t before = 0;
  for (;;) {
    THeld b;
    b.Block = ReadBlobBlock(aTrans, false, b.Release, number);
    const uint32_t count = CountOf(b.Block, number);
    const TzfBlockNumber next = NextOf(b.Block, visited);
    if (aOffset < before + count || (aOffset == before + count && next == kzfSimpleBlobEndOfChain)) break;
    if (next == kzfSimpleBlobEndOfChain) RaiseNotBlob(number);  // the chain holds less than its length
    before += count;
    number = next;
  }
  uint32_t p = uint32_t(aOffset - before);
  // The search has already called NextOf for this block, so its follower is in the set. Going on
  // with the same set would report a sound chain as a loop; the second walk starts a new one.
  visited = {number};
  const uint8_t* src = static_cast<const uint8_t*>(aBlob);
  uint32_t remaining = aLen;
  while (remaining > 0) {
    THeld b;
    b.Block = ReadBlobBlock(aTrans, true, b.Release, number);
    const uint32_t count = CountOf(b.Block, number);
    const TzfBlockNumber next = NextOf(b.Block, visited);
    const bool last = next == kzfSimpleBlobEndOfChain;
    // Inside the chain only the bytes a block holds are overwritten; the last block fills up.
    const uint32_t capacity = last ? room : count;
    // Not met when appending to a last block that is already full: nothing is copied and the step
    // below adds a block.
    if (p < capacity) {
      const uint32_t k = std::min(remaining, capacity - p);
      std::memcpy(b.Block + kzfSimpleBlobData + p, src, k);
      // Raised only when the write passes the old end of the block. With room 100 and 80 bytes
      // stored, writing 50 at offset 70 puts 30 here and raises the count to 100; the other 20 go
      // into a new block, and the BLOB length becomes 120.
      if (p + k > count) zfPutLE16(b.Block + kzfSimpleBlobCount, uint16_t(p + k));
      src += k;
      remaining -= k;
    }
    if (remaining == 0) break;
    if (last) {
      THeld fresh;
      fresh.Block = NewBlobBlock(aTrans, ha.get(), fresh.Release);
      number = zfGetThisBlock(fresh.Block);
      // The new block is linked while its predecessor is still held for changing. It is itself an
      // end of chain, so the next round reads it as the last block and fills it from position 0.
      zfPutLE32(b.Block + kzfSimpleBlobNext, number);
      visited.insert(number);
    } else {
      number = next;
    }
    p = 0;
  }
  // A write that ends inside the old data leaves the length alone. Otherwise the head gets the new
  // length after the data and links are in place.
  const uint32_t newLength = std::max(length, aOffset + aLen);
  if (newLength > length) {
    THeld head;
    head.Block = ReadBlobBlock(aTrans, true, head.Release, first);
    zfPutLE32(head.Block + kzfSimpleBlobLength, newLength);
  }
}

namespace {
void Init() { TzfBaseSubEngine::RegisterEngine(TzfSimpleBlobEngine::ClassInfo(), u"zf1xSimple"); }
void Fini() { TzfBaseSubEngine::UnregisterEngine(TzfSimpleBlobEngine::ClassInfo()); }
}  // namespace

// The static unit is built on the first call, so this code does not register the engine until
// something asks for the unit. Later calls return the same object.
rtl::TUnitInit& zfseBlobEngineSimpleUnit() {
  static rtl::TUnitInit unit("zfseBlobEngineSimple", &Init, &Fini);
  return unit;
}

}  // namespace zf

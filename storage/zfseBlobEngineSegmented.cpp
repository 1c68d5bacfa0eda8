/*
 * Keeps each BLOB in a heap segment, the root, whose heap reference is the BLOB number, and grows
 * it into a tree of index segments over data segments when the root's block has no room. A root
 * can instead name an external file or a BLOB of another table; reads follow these, writes refuse
 * them. Changes to a tree work on item lists in memory: children are changed first, then the list
 * goes back into its segment, and StoreRootItems settles the root last. A segment's hold is let go
 * before the code goes down a level or allocates. Damage found on the way raises through
 * RaiseDamaged.
 */
#include "storage/zfseBlobEngineSegmented.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "foundation/zfllStreams.h"
#include "platform/rtl/rtlAnsi.h"
#include "platform/rtl/rtlException.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfsrFile.h"

namespace zf {

namespace {

constexpr const char* kUnit = "zfseBlobEngineSegmented";
// One type byte and 12 more: room for one index item, or for 11 data bytes with their length in
// byte 12. A root of this size can therefore become any of the shapes that hold data without
// growing.
constexpr uint32_t kRootMin = 13;
// An 8-byte segment reference, then the 4-byte offset in the BLOB at which the item's bytes end.
constexpr uint32_t kItemSize = 12;
// Tables from this version on store file and table names as 16-bit characters, older ones as ANSI
// bytes. The root's type byte tells which, so reading does not need the version.
constexpr int32_t kWideNameVersion = 30000;

}  // namespace

// ---- header handler ----

uint32_t TzfSegmentedBlobHeapHeaderHandler::GetFirstManagementBlock(TzfBaseFileHeaderAccess* aHeaderAccess) {
  return zfGetLE32(aHeaderAccess->Header + bhhhHeaderSection);
}

void TzfSegmentedBlobHeapHeaderHandler::SetFirstManagementBlock(TzfBaseFileHeaderAccess* aHeaderAccess,
                                                                uint32_t aValue) {
  zfPutLE32(aHeaderAccess->Header + bhhhHeaderSection, aValue);
}

// ---- segment references ----

// One segment reached through the heap, its block held until Release or the end of the scope.
class TzfSegmentedBlobEngine::TSegment {
 public:
  // aBlobNr serves only the error message. When the constructor raises, the destructor does not
  // run, so the block has to be let go here first.
  TSegment(TzfSegmentedBlobEngine& aEngine, TzfBaseTransaction* aTrans, int64_t aRef, bool aDirty, int64_t aBlobNr)
      : Ref(aRef), FEngine(aEngine) {
    Data = aEngine.beHeapEngine->GetSegment(aTrans, aRef, aDirty, Size, Block, FRelease);
    if (!Data || Size == 0) {
      Release();
      aEngine.RaiseDamaged(aBlobNr, u"a segment without bytes");
    }
  }
  ~TSegment() { Release(); }
  TSegment(const TSegment&) = delete;
  TSegment& operator=(const TSegment&) = delete;

  // May be called more than once. Data is gone afterwards, so Type must not be asked any more, but
  // Size and Ref keep their values and WriteChild still uses Size.
  void Release() {
    if (Block) FRelease(Block);
    Block = nullptr;
    Data = nullptr;
  }
  uint8_t Type() const { return Data[0]; }
  // Resizes in place; false (nothing changed) when the block cannot hold the new size.
  bool Resize(uint32_t aNewSize) {
    if (aNewSize == Size) return true;
    // Segment sizes are 16-bit; without this test the cast below would cut a larger size to a
    // small one.
    if (aNewSize > 0xFFFF) return false;
    PzfByteArray p = FEngine.BlockHeap().ReAllocSegment(Block, uint16_t(aNewSize), zfHeapRefSegment(Ref));
    if (!p) return false;
    // The heap may return another address for the resized segment, so pointers taken from Data
    // before a resize are stale.
    Data = p;
    Size = uint16_t(aNewSize);
    return true;
  }

  uint8_t* Data = nullptr;
  uint16_t Size = 0;
  PzfBlock Block = nullptr;
  int64_t Ref;

 private:
  TzfSegmentedBlobEngine& FEngine;
  TzfReleaseMethod FRelease;
};

// Bytes to be stored, in spans; consumed from the front.
struct TzfSegmentedBlobEngine::TPieces {
  std::vector<std::pair<const uint8_t*, uint32_t>> Spans;

  // The sum is cut to 32 bits; callers keep it within that range, as Write refuses a BLOB that
  // would end past 0xFFFFFFFF.
  uint32_t Total() const {
    uint64_t n = 0;
    for (const auto& s : Spans) n += s.second;
    return uint32_t(n);
  }
  // Spans of 5 and 10 bytes advanced by 7 leave one span of 8: the first is used up and dropped,
  // the second starts 2 bytes further on.
  void Advance(uint32_t aCount) {
    for (auto& s : Spans) {
      const uint32_t k = std::min(aCount, s.second);
      s.first += k;
      s.second -= k;
      aCount -= k;
    }
    std::erase_if(Spans, [](const auto& s) { return s.second == 0; });
  }
};

// ---- engine ----

TzfSegmentedBlobEngine::TzfSegmentedBlobEngine(TzfBaseBlobDescriptor* aDescriptor, TzfBaseTransaction* aTrans,
                                               const TzfBlockAccessList& aFiles)
    : TzfBaseBlobEngine(aDescriptor, aTrans, aFiles) {
  // The engine needs the heap descriptor that only this descriptor class carries, so another class
  // is refused before the file is touched.
  auto* heapBlob = dynamic_cast<TzfHeapBlobDescriptor*>(aDescriptor);
  if (!heapBlob) throw EzfSegmentedBlobEngineException(zfErrInvalidDesc, u"TzfHeapBlobDescriptor is required");
  {
    std::unique_ptr<TzfBaseFileHeaderAccess> ha(bbeBlobFile->HeaderAccess(aTrans, aTrans != nullptr));
    // The section must be registered before the heap engine is created, because
    // CreateHeaderHandler passes its offset on. The inner scope ends the header access before
    // that.
    beHeaderSection = ha->RegisterHeaderSection(aDescriptor->bbdHeaderSection, 4, aTrans != nullptr, false);
    if (aTrans) zfPutLE32(ha->Header + beHeaderSection, 0);
  }
  beHeapEngine = TzfBaseHeapEngine::CreateEngine(heapBlob->hbdHeapDescriptor.get(), bbeBlobFile, CreateHeaderHandler());
  if (!beHeapEngine || !beHeapEngine->bheBlockHeapEngine)
    throw EzfSegmentedBlobEngineException(zfErrInvalidDesc, u"A HeapDescriptor is required");
}

TzfSegmentedBlobEngine::~TzfSegmentedBlobEngine() = default;

const TzfBlobEngineClass& TzfSegmentedBlobEngine::ClassInfo() {
  static const TzfBlobEngineClass info(
      u"TzfSegmentedBlobEngine", &TzfBaseBlobEngine::ClassInfo(), nullptr, nullptr,
      [](TzfBaseBlobDescriptor* d, TzfBaseTransaction* t,
         const TzfBlockAccessList& f) -> std::unique_ptr<TzfBaseBlobEngine> {
        return std::make_unique<TzfSegmentedBlobEngine>(d, t, f);
      },
      &TzfSegmentedBlobEngine::CheckValidEngineDescriptor);
  return info;
}

// Makes the constructor's descriptor checks without an engine or a file, and lets the heap
// engine's own check judge the nested descriptor.
void TzfSegmentedBlobEngine::CheckValidEngineDescriptor(TzfBaseBlobDescriptor* aDescriptor) {
  auto* heapBlob = dynamic_cast<TzfHeapBlobDescriptor*>(aDescriptor);
  if (!heapBlob)
    throw EzfSegmentedBlobEngineException(zfErrInvalidDesc,
                                          u"Blob descriptor must be a TzfHeapBlobDescriptor is required");
  if (!heapBlob->hbdHeapDescriptor)
    throw EzfSegmentedBlobEngineException(zfErrInvalidDesc, u"A HeapDescriptor is required");
  TzfBaseHeapEngine::CheckValidBaseFromDescriptor(heapBlob->hbdHeapDescriptor.get());
}

std::unique_ptr<TzfHeapHeaderHandler> TzfSegmentedBlobEngine::CreateHeaderHandler() {
  return std::make_unique<TzfSegmentedBlobHeapHeaderHandler>(beHeaderSection);
}

void TzfSegmentedBlobEngine::RaiseDamaged(int64_t aBlobNr, const char16_t* aWhat) const {
  throw EzfSegmentedBlobEngineException(zfErrBlobGeneral, u"General BLOB error. [%s, (%d), %s]",
                                        {bbeBlobFile->TableFileName(), aBlobNr, aWhat});
}

// Gives the length from the root alone, without visiting children. It takes only the four types
// that hold data; a file or link root ends in the damaged case, so callers sort those out first.
uint32_t TzfSegmentedBlobEngine::TreeLength(const TSegment& aRoot, int64_t aBlobNr) const {
  if (aRoot.Size < kRootMin) RaiseDamaged(aBlobNr, u"a root shorter than 13 bytes");
  switch (aRoot.Type()) {
    case kzfBlobSegEmpty:
      return 0;
    case kzfBlobSegSmall:
      if (aRoot.Data[12] > 12) RaiseDamaged(aBlobNr, u"a small root longer than its room");
      return aRoot.Data[12];
    case kzfBlobSegData:
      // A data root has no length field: its size less the type byte is the length, so a 101-byte
      // segment holds 100 bytes.
      return aRoot.Size - 1u;
    case kzfBlobSegIndex:
      return ItemsOf(aRoot, aBlobNr, 0, -1).back().End;
    default:
      RaiseDamaged(aBlobNr, u"an unknown segment type");
  }
}

// Decodes and checks an index segment. Ends are offsets in the whole BLOB, so an item covers from
// the end of the one before it, or from aStart for the first. With aStart 100, ends 150 and 230
// mean bytes 100 to 149 and 150 to 229, and aEnd must be 230. A root has no parent item to compare
// with and passes -1. The result has at least one item, so callers may use back().
std::vector<TzfSegmentedBlobEngine::TItem> TzfSegmentedBlobEngine::ItemsOf(const TSegment& aSegment, int64_t aBlobNr,
                                                                           uint32_t aStart, int64_t aEnd) const {
  if (aSegment.Size < 1 + kItemSize || (aSegment.Size - 1u) % kItemSize != 0)
    RaiseDamaged(aBlobNr, u"an index segment of a wrong size");
  const uint32_t n = (aSegment.Size - 1u) / kItemSize;
  std::vector<TItem> items(n);
  uint32_t previous = aStart;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = aSegment.Data + 1 + i * kItemSize;
    items[i] = {int64_t(zfGetLE64(p)), zfGetLE32(p + 8)};
    // Every item spans at least one byte: this bounds any walk by the bytes it covers.
    if (items[i].End <= previous) RaiseDamaged(aBlobNr, u"end offsets that do not ascend");
    previous = items[i].End;
  }
  if (aEnd >= 0 && int64_t(previous) != aEnd) RaiseDamaged(aBlobNr, u"an index segment that ends off its item");
  return items;
}

// Writes the items only; the caller sets the type byte in front of them and provides 12 bytes for
// each item.
void TzfSegmentedBlobEngine::PutItems(uint8_t* aData, const std::vector<TItem>& aItems) const {
  for (size_t i = 0; i < aItems.size(); ++i) {
    zfPutLE64(aData + i * kItemSize, uint64_t(aItems[i].Ref));
    zfPutLE32(aData + i * kItemSize + 8, aItems[i].End);
  }
}

// A name ends at the first zero, because AddFileBlob pads short names with zeros, or at the end of
// the segment when there is none. An odd last byte of a wide name is ignored.
UnicodeString TzfSegmentedBlobEngine::FileNameOf(const TSegment& aRoot) const {
  const uint8_t* p = aRoot.Data + 1;
  const uint32_t n = aRoot.Size - 1u;
  if (aRoot.Type() == kzfBlobSegFileAnsi) {
    const uint32_t len = uint32_t(std::find(p, p + n, 0) - p);
    return rtl::AnsiToUnicode(rtl::AnsiString(std::string(reinterpret_cast<const char*>(p), len)));
  }
  UnicodeString name;
  for (uint32_t i = 0; i + 1 < n; i += 2) {
    const char16_t c = char16_t(zfGetLE16(p + i));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

// The name takes all bytes after the type and the 8-byte number. Unlike a file name it is stored
// without padding, so the segment's size alone tells where it ends.
void TzfSegmentedBlobEngine::LinkOf(const TSegment& aRoot, int64_t aBlobNr, UnicodeString& aTable,
                                    int64_t& aSourceNr) const {
  if (aRoot.Size < 9) RaiseDamaged(aBlobNr, u"a link root shorter than its number");
  aSourceNr = int64_t(zfGetLE64(aRoot.Data + 1));
  const uint8_t* p = aRoot.Data + 9;
  const uint32_t n = aRoot.Size - 9u;
  aTable.clear();
  if (aRoot.Type() == kzfBlobSegLinkAnsi) {
    aTable = rtl::AnsiToUnicode(rtl::AnsiString(std::string(reinterpret_cast<const char*>(p), n)));
  } else {
    for (uint32_t i = 0; i + 1 < n; i += 2) aTable.push_back(char16_t(zfGetLE16(p + i)));
  }
}

// The largest size the root could reach in its present block, as far as the free space tells. It
// is an estimate: callers still have to test what Resize returns.
uint32_t TzfSegmentedBlobEngine::RootRoom(const TSegment& aRoot) {
  return std::min<uint32_t>(0xFFFF, uint32_t(aRoot.Size) + BlockHeap().GetFreespace(aRoot.Block));
}

// Takes its own hold on the segment, and callers let go of theirs first. No BLOB number is known
// here, so an error message shows the segment's reference in its place.
void TzfSegmentedBlobEngine::FreeSegment(TzfBaseTransaction* aTrans, int64_t aRef) {
  TSegment s(*this, aTrans, aRef, true, aRef);
  BlockHeap().FreeSegment(s.Block, zfHeapRefSegment(aRef));
}

// ---- creating ----

void TzfSegmentedBlobEngine::AddBlob(TzfBaseTransaction* aTrans, int64_t& aBlobNr) {
  // Even an empty BLOB gets the full 13 bytes, so a first write of up to 11 bytes needs no resize.
  // The reference becomes the BLOB number that records store, which is why a root is resized in
  // place but not moved.
  const uint8_t type = kzfBlobSegEmpty;
  aBlobNr = beHeapEngine->AllocSegment(aTrans, {&type, nullptr}, {1, 12});
}

void TzfSegmentedBlobEngine::AddFileBlob(TzfBaseTransaction* aTrans, const UnicodeString& aFileName,
                                         int64_t& aBlobNr) {
  std::string bytes;
  uint8_t type;
  if (bseTableVersion >= kWideNameVersion) {
    type = kzfBlobSegFileWide;
    // Low byte first, the order in which FileNameOf reads the characters back.
    for (char16_t c : aFileName) {
      bytes.push_back(char(c & 0xFF));
      bytes.push_back(char(c >> 8));
    }
  } else {
    type = kzfBlobSegFileAnsi;
    bytes = rtl::UnicodeToAnsi(aFileName).Bytes();
  }
  // Brings the root to 13 bytes; \"a.txt\" in ANSI is followed by 7 zeros. A name of 12 bytes or
  // more gets no terminator.
  if (bytes.size() < 12) bytes.resize(12, '\0');
  // 0xFFFE is the 16-bit segment size limit less the type byte.
  if (bytes.size() > 0xFFFE) rtl::RaiseRangeError();
  aBlobNr = beHeapEngine->AllocSegment(aTrans, {&type, bytes.data()}, {1, uint16_t(bytes.size())});
}

void TzfSegmentedBlobEngine::AddBlobLink(TzfBaseTransaction* aTrans, const UnicodeString& aTableName,
                                         int64_t aTableBlobNr, int64_t& aBlobNr) {
  std::string bytes;
  uint8_t type;
  if (bseTableVersion >= kWideNameVersion) {
    type = kzfBlobSegLinkWide;
    for (char16_t c : aTableName) {
      bytes.push_back(char(c & 0xFF));
      bytes.push_back(char(c >> 8));
    }
  } else {
    type = kzfBlobSegLinkAnsi;
    bytes = rtl::UnicodeToAnsi(aTableName).Bytes();
  }
  // The type byte and the 8-byte number leave at most 65526 bytes for the name.
  if (bytes.size() > 0xFFFF - 9) rtl::RaiseRangeError();
  uint8_t number[8];
  zfPutLE64(number, uint64_t(aTableBlobNr));
  aBlobNr = beHeapEngine->AllocSegment(aTrans, {&type, number, bytes.data()}, {1, 8, uint16_t(bytes.size())});
}

// ---- reading ----

bool TzfSegmentedBlobEngine::IsFileBlob(TzfBaseTransaction* aTrans, int64_t aBlobNr, UnicodeString& aFileName) {
  // The name is cleared before the type is tested, so a BLOB of another kind returns False with an
  // empty name.
  TSegment root(*this, aTrans, aBlobNr, false, aBlobNr);
  aFileName.clear();
  if (root.Type() != kzfBlobSegFileAnsi && root.Type() != kzfBlobSegFileWide) return false;
  aFileName = FileNameOf(root);
  return true;
}

bool TzfSegmentedBlobEngine::IsBlobLink(TzfBaseTransaction* aTrans, int64_t aBlobNr, UnicodeString& aSrcTableName,
                                        int64_t& aSrcTableBlobNr) {
  TSegment root(*this, aTrans, aBlobNr, false, aBlobNr);
  aSrcTableName.clear();
  aSrcTableBlobNr = 0;
  if (root.Type() != kzfBlobSegLinkAnsi && root.Type() != kzfBlobSegLinkWide) return false;
  LinkOf(root, aBlobNr, aSrcTableName, aSrcTableBlobNr);
  return true;
}

uint32_t TzfSegmentedBlobEngine::GetBlobLength(TzfBaseTransaction* aTrans, int64_t aBlobNr,
                                               const TzfBlobLinkGetLength& aLengthMethod, uint32_t& aLength) {
  // Known types with damaged contents raise, while an unknown root type comes back as an error
  // code. Callers have to deal with both.
  TSegment root(*this, aTrans, aBlobNr, false, aBlobNr);
  aLength = 0;
  switch (root.Type()) {
    case kzfBlobSegEmpty:
    case kzfBlobSegSmall:
    case kzfBlobSegData:
    case kzfBlobSegIndex:
      aLength = TreeLength(root, aBlobNr);
      return 0;
    case kzfBlobSegFileAnsi:
    case kzfBlobSegFileWide: {
      const UnicodeString name = FileNameOf(root);
      // The name has been copied out, so the block need not be held while the file system is
      // asked.
      root.Release();
      return ExternalFileLength(name, aLength);
    }
    case kzfBlobSegLinkAnsi:
    case kzfBlobSegLinkWide: {
      UnicodeString table;
      int64_t source = 0;
      LinkOf(root, aBlobNr, table, source);
      // Let go before the call, so that the method looking up the other table runs without a block
      // of this one being held.
      root.Release();
      ZF_ASSERT(bool(aLengthMethod), kUnit);
      return aLengthMethod(table, source, aLength);
    }
    default:
      return EzfBaseException::zfSetMessage(zfErrBlobGeneral, u"General BLOB error. [%s, (%d), %s]",
                                            {bbeBlobFile->TableFileName(), aBlobNr, u"an unknown root type"});
  }
}

void TzfSegmentedBlobEngine::ReadItems(TzfBaseTransaction* aTrans, int64_t aBlobNr, const std::vector<TItem>& aItems,
                                       uint32_t aStart, uint32_t& aPos, uint32_t& aRemaining, int aDepth,
                                       rtl::TStream* aStream, std::unordered_set<int64_t>& aSeen) {
  // Recursion depth depends on data read from the file, so a damaged tree must be stopped before
  // it exhausts the stack.
  if (aDepth > kzfMaxBlobTreeDepth) RaiseDamaged(aBlobNr, u"a tree deeper than any the engine builds");
  // The first item that ends past the position (ends ascend, as ItemsOf checked).
  size_t i = size_t(std::upper_bound(aItems.begin(), aItems.end(), aPos,
                                     [](uint32_t v, const TItem& it) { return v < it.End; }) -
                    aItems.begin());
  // Copies from aPos on, item by item, and moves aPos and aRemaining along by reference, so a
  // parent level continues where its child stopped. With ends 100, 250 and 400, position 250
  // starts at the third item, since ends are exclusive. Without a stream the same walk only checks
  // the tree and collects aSeen.
  for (; aRemaining > 0 && i < aItems.size(); ++i) {
    const uint32_t start = i == 0 ? aStart : aItems[i - 1].End;
    const uint32_t end = aItems[i].End;
    if (aPos < start || aPos >= end) RaiseDamaged(aBlobNr, u"a position outside its item");
    // A tree never shares a segment: one reached twice is a loop or a copy that would repeat bytes.
    if (!aSeen.insert(aItems[i].Ref).second) RaiseDamaged(aBlobNr, u"a segment reached twice");
    TSegment child(*this, aTrans, aItems[i].Ref, false, aBlobNr);
    if (child.Type() == kzfBlobSegData) {
      // Tested before copying, because the copy's range is taken from the item and would run past
      // a shorter segment.
      if (uint32_t(child.Size - 1u) != end - start) RaiseDamaged(aBlobNr, u"a data segment that differs from its item");
      // For an item covering 100 to 249, position 120 and 500 bytes remaining, this copies 130
      // bytes starting at Data + 21; position 250 and 370 bytes go on to the next item.
      const uint32_t k = std::min(aRemaining, end - aPos);
      if (aStream) aStream->WriteBuffer(child.Data + 1 + (aPos - start), k);
      aPos += k;
      aRemaining -= k;
    } else if (child.Type() == kzfBlobSegIndex) {
      const std::vector<TItem> items = ItemsOf(child, aBlobNr, start, end);
      // Let go before going down, so the walk holds one segment at a time however deep the tree
      // is.
      child.Release();
      ReadItems(aTrans, aBlobNr, items, start, aPos, aRemaining, aDepth + 1, aStream, aSeen);
    } else {
      RaiseDamaged(aBlobNr, u"a child that is neither data nor index");
    }
  }
}

uint32_t TzfSegmentedBlobEngine::Read(TzfBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                      const TzfBlobLinkRead& aReadMethod, rtl::TStream& aStream) {
  // Reading at or past the end writes nothing to the stream and returns 0, and a length past the
  // end is cut to what is there. For file and link roots the result is whatever the external read
  // or the link method returns.
  TSegment root(*this, aTrans, aBlobNr, false, aBlobNr);
  switch (root.Type()) {
    case kzfBlobSegEmpty:
      // Called for its check of the root's size; the length itself is 0.
      TreeLength(root, aBlobNr);
      return 0;
    case kzfBlobSegSmall:
    case kzfBlobSegData: {
      const uint32_t length = TreeLength(root, aBlobNr);
      // With length 100, offset 10 and aLen 500 this writes 90 bytes. The offset test comes first
      // because the subtraction would wrap for a larger offset.
      if (aOffset < length) aStream.WriteBuffer(root.Data + 1 + aOffset, std::min(length - aOffset, aLen));
      return 0;
    }
    case kzfBlobSegFileAnsi:
    case kzfBlobSegFileWide: {
      const UnicodeString name = FileNameOf(root);
      root.Release();
      return ReadExternalFile(name, aOffset, aStream, aLen);
    }
    case kzfBlobSegLinkAnsi:
    case kzfBlobSegLinkWide: {
      UnicodeString table;
      int64_t source = 0;
      LinkOf(root, aBlobNr, table, source);
      root.Release();
      ZF_ASSERT(bool(aReadMethod), kUnit);
      return aReadMethod(table, source, aOffset, aLen, aStream);
    }
    case kzfBlobSegIndex: {
      const std::vector<TItem> items = ItemsOf(root, aBlobNr, 0, -1);
      root.Release();
      const uint32_t length = items.back().End;
      if (aOffset >= length) return 0;
      uint32_t pos = aOffset;
      uint32_t remaining = std::min(aLen, length - aOffset);
      // The root counts as reached from the start, so an item that points back to it is found as a
      // loop.
      std::unordered_set<int64_t> seen{aBlobNr};
      ReadItems(aTrans, aBlobNr, items, 0, pos, remaining, 1, &aStream, seen);
      return 0;
    }
    default:
      // An unknown root is a damaged BLOB, never an empty one.
      return EzfBaseException::zfSetMessage(zfErrBlobGeneral, u"General BLOB error. [%s, (%d), %s]",
                                            {bbeBlobFile->TableFileName(), aBlobNr, u"an unknown root type"});
  }
}

int64_t TzfSegmentedBlobEngine::RootBlockLSN(TzfBaseTransaction* aTrans, int64_t aBlobNr) {
  // The number belongs to the whole block, which the root may share with other segments.
  const TSegment root(*this, aTrans, aBlobNr, false, aBlobNr);
  return zfGetBlockLSN(root.Block);
}

void TzfSegmentedBlobEngine::TreeSegments(TzfBaseTransaction* aTrans, int64_t aBlobNr,
                                          std::unordered_set<int64_t>& aSegments) {
  TSegment root(*this, aTrans, aBlobNr, false, aBlobNr);
  // Only an index root has segments below it; for the other types the set is left as it was.
  if (root.Type() != kzfBlobSegIndex) return;
  const std::vector<TItem> items = ItemsOf(root, aBlobNr, 0, -1);
  root.Release();
  // The walk asks for the whole length, so it reaches each segment of the tree and not just those
  // of a range.
  uint32_t pos = 0;
  uint32_t remaining = items.back().End;
  // The walk's own set holds the root too; what it reached goes to aSegments also when the walk
  // breaks half-way (it raises then).
  std::unordered_set<int64_t> seen{aBlobNr};
  const auto give = [&] {
    // The caller gets the segments below the root, not the root itself, which it already knows as
    // aBlobNr.
    seen.erase(aBlobNr);
    aSegments.insert(seen.begin(), seen.end());
  };
  try {
    ReadItems(aTrans, aBlobNr, items, 0, pos, remaining, 1, nullptr, seen);
  } catch (...) {
    give();
    throw;
  }
  give();
}

bool TzfSegmentedBlobEngine::LiveSegmentsOfBlock(const uint8_t* aBlock, TzfBlockNumber aBlockNr,
                                                 std::vector<int64_t>& aSegments) {
  // Accepts only a data block of this very heap: signature, the block's own number, and below that
  // the engine ID and the heap layout must all agree. Until then nothing is added to aSegments, so
  // False leaves the list unchanged.
  if (!aBlock || !bbeBlobFile || !beHeapEngine || zfGetBlockSignature(aBlock) != beHeapEngine->SigDataBlock() ||
      zfGetThisBlock(aBlock) != aBlockNr)
    return false;
  TzfBaseFileHeaderAccessFactory* factory =
      bbeBlobFile->baFile ? bbeBlobFile->baFile->fiHeaderAccessFactory.get() : nullptr;
  if (!factory || factory->GetID(aBlock) != beHeapEngine->bseID) return false;
  const uint32_t u = bbeBlobFile->BlockSizeBytes();
  const uint32_t h = zfHeapDataStart(BlockHeap().bbheHeaderSize);
  const TzfHeapBlockCheck check = zfCheckHeapBlock(aBlock, u, h);
  if (!check.Valid) return false;
  // Slots are numbered from 1. A slot without a sound segment is skipped and does not make the
  // block invalid.
  for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
    uint16_t size = 0;
    if (zfHeapSoundSegment(aBlock, u, h, check.SlotCount, slot, size)) aSegments.push_back(zfMakeHeapRef(aBlockNr, slot));
  }
  return true;
}

UnicodeString TzfSegmentedBlobEngine::CheckBlob(TzfBaseTransaction* aTrans, int64_t aBlobNr) {
  // An empty string means no damage was found. Only the engine's own exceptions become text;
  // others, such as a lack of memory, pass on to the caller.
  try {
    TSegment root(*this, aTrans, aBlobNr, false, aBlobNr);
    const uint8_t type = root.Type();
    // Relies on kzfBlobSegLinkWide being the highest type number in use. A new type above it would
    // have to change this test here and in Write, Truncate and DeleteBlob.
    if (type > kzfBlobSegLinkWide) RaiseDamaged(aBlobNr, u"an unknown root type");
    if (type == kzfBlobSegIndex) {
      const std::vector<TItem> items = ItemsOf(root, aBlobNr, 0, -1);
      root.Release();
      uint32_t pos = 0;
      uint32_t remaining = items.back().End;
      std::unordered_set<int64_t> seen{aBlobNr};
      ReadItems(aTrans, aBlobNr, items, 0, pos, remaining, 1, nullptr, seen);
      // File and link roots get no check beyond their type. For a tree, a rest above 0 means the
      // items ran out before the length the root states.
      if (remaining != 0) RaiseDamaged(aBlobNr, u"a tree shorter than its length");
    } else if (type != kzfBlobSegFileAnsi && type != kzfBlobSegFileWide && type != kzfBlobSegLinkAnsi &&
               type != kzfBlobSegLinkWide) {
      TreeLength(root, aBlobNr);
    }
    return {};
  } catch (const EzfBaseException& e) {
    return e.Message();
  }
}

// ---- writing ----

std::vector<TzfSegmentedBlobEngine::TItem> TzfSegmentedBlobEngine::AllocDataSegments(TzfBaseTransaction* aTrans,
                                                                                     TPieces& aPieces,
                                                                                     uint32_t aStart) {
  // Each round offers the heap the type byte and all bytes still waiting, and the heap takes as
  // many as it finds room for. Of 10000 bytes a segment of 4001 takes 4000, gives an item ending
  // at aStart + 4000 and leaves 6000 for the next round. The pieces are used up on return.
  static const uint8_t type = kzfBlobSegData;
  std::vector<TItem> out;
  uint32_t end = aStart;
  while (aPieces.Total() > 0) {
    std::vector<const void*> items{&type};
    std::vector<uint32_t> sizes{1};
    for (const auto& s : aPieces.Spans) {
      items.push_back(s.first);
      sizes.push_back(s.second);
    }
    uint16_t got = 0;
    const int64_t ref = beHeapEngine->AllocSegmentEx(aTrans, items, sizes, 2, got, 0, 1, false);
    // At least 2 bytes must have been granted, the type and one data byte; otherwise the loop
    // would not advance.
    ZF_ASSERT(ref != 0 && got >= 2 && got - 1u <= aPieces.Total(), kUnit);
    aPieces.Advance(got - 1u);
    end += got - 1u;
    out.push_back({ref, end});
  }
  return out;
}

std::vector<TzfSegmentedBlobEngine::TItem> TzfSegmentedBlobEngine::BuildIndexLevel(TzfBaseTransaction* aTrans,
                                                                                   const std::vector<TItem>& aItems) {
  // Packs a list of items into as many index segments as the heap's room asks for and returns one
  // item for each, ending where its last item ends. A segment of 4081 bytes takes 340 items; the
  // remaining ones go to the next segment. An empty list gives an empty result.
  static const uint8_t type = kzfBlobSegIndex;
  std::vector<uint8_t> bytes(aItems.size() * kItemSize);
  PutItems(bytes.data(), aItems);
  std::vector<TItem> out;
  size_t pos = 0;
  while (pos < aItems.size()) {
    uint16_t got = 0;
    const int64_t ref =
        beHeapEngine->AllocSegmentEx(aTrans, {&type, bytes.data() + pos * kItemSize},
                                     {1, uint32_t((aItems.size() - pos) * kItemSize)}, 1 + kItemSize, got, 1,
                                     kItemSize, true);
    // Each segment must hold whole items, since ItemsOf refuses a size that is not 1 plus a
    // multiple of 12.
    const size_t k = (got - 1u) / kItemSize;
    ZF_ASSERT(ref != 0 && k >= 1 && k <= aItems.size() - pos, kUnit);
    pos += k;
    out.push_back({ref, aItems[pos - 1].End});
  }
  return out;
}

void TzfSegmentedBlobEngine::StoreRootItems(TzfBaseTransaction* aTrans, int64_t aBlobNr, std::vector<TItem> aItems) {
  // Overwrites the root with an index of these items. If they do not fit, they move into new index
  // segments one level down and the loop tries again with the shorter list: 30 items need 361
  // bytes, but a single item pointing to a segment with all 30 needs 13. Whatever the root held
  // must have been copied before.
  for (;;) {
    TSegment root(*this, aTrans, aBlobNr, true, aBlobNr);
    const uint32_t need = 1 + kItemSize * uint32_t(aItems.size());
    if (need <= RootRoom(root) && root.Resize(need)) {
      root.Data[0] = kzfBlobSegIndex;
      PutItems(root.Data + 1, aItems);
      return;
    }
    root.Release();
    // One item always fits: a root is at least 13 bytes.
    ZF_ASSERT(aItems.size() > 1, kUnit);
    aItems = BuildIndexLevel(aTrans, aItems);
  }
}

void TzfSegmentedBlobEngine::WriteItems(TzfBaseTransaction* aTrans, int64_t aBlobNr, std::vector<TItem>& aItems,
                                        uint32_t aStart, uint32_t aPos, const uint8_t*& aSrc, uint32_t& aRemaining,
                                        bool aGrow, int aDepth) {
  if (aDepth > kzfMaxBlobTreeDepth) RaiseDamaged(aBlobNr, u"a tree deeper than any the engine builds");
  // Taken before the loop, so the items that the last child adds are not visited; they already
  // hold their bytes.
  const size_t n = aItems.size();
  size_t i = size_t(std::upper_bound(aItems.begin(), aItems.end(), aPos,
                                     [](uint32_t v, const TItem& it) { return v < it.End; }) -
                    aItems.begin());
  if (i == n) i = n - 1;  // an append goes to the last item
  while (aRemaining > 0 && i < n) {
    // Changes the list in memory only: a child's item may get a new end or reference, and new
    // siblings go to its end. The caller has to store the list afterwards.
    const uint32_t start = i == 0 ? aStart : aItems[i - 1].End;
    if (aPos < start || aPos > aItems[i].End) RaiseDamaged(aBlobNr, u"a position outside its item");
    // Only the last item of the last path may grow the BLOB.
    const bool last = aGrow && i == n - 1;
    std::vector<TItem> added;
    const uint32_t before = aRemaining;
    aItems[i].End = WriteChild(aTrans, aBlobNr, aItems[i], start, aPos, aSrc, aRemaining, last, aDepth, added);
    // The child moves aSrc and aRemaining along, so the difference is the number of bytes it took.
    aPos += before - aRemaining;
    if (last) aItems.insert(aItems.end(), added.begin(), added.end());
    ++i;
  }
}

uint32_t TzfSegmentedBlobEngine::WriteChild(TzfBaseTransaction* aTrans, int64_t aBlobNr, TItem& aItem,
                                            uint32_t aStart, uint32_t aPos, const uint8_t*& aSrc,
                                            uint32_t& aRemaining, bool aGrow, int aDepth, std::vector<TItem>& aNew) {
  // Writes into one child, returns the item's new end and puts whatever the child cannot hold into
  // aNew as siblings for the parent. aItem.Ref may change too. Without aGrow the child's range
  // stays as it is, and only bytes inside it are overwritten.
  TSegment child(*this, aTrans, aItem.Ref, true, aBlobNr);
  if (child.Type() == kzfBlobSegData) {
    const uint32_t d = child.Size - 1u;
    if (d != aItem.End - aStart) RaiseDamaged(aBlobNr, u"a data segment that differs from its item");
    // For item 100 to 249, position 200 and 120 bytes, 50 are overwritten here and 70 remain. If
    // the segment can then grow from 151 to 181 bytes it takes 30 more and ends at 280, and new
    // segments take the last 40, up to 320. A pure append starts with a count of 0.
    const uint32_t k = std::min(aRemaining, aItem.End - aPos);
    std::memcpy(child.Data + 1 + (aPos - aStart), aSrc, k);
    aSrc += k;
    aRemaining -= k;
    uint32_t end = aItem.End;
    if (!aGrow || aRemaining == 0) return end;
    child.Release();
    // The last data segment grows in place first, then new segments follow it.
    const uint32_t wanted = std::min<uint64_t>(0xFFFF, uint64_t(child.Size) + aRemaining);
    const uint16_t size = beHeapEngine->GrowSegmentInPlace(aTrans, aItem.Ref, wanted, 0, 1);
    if (size > d + 1) {
      // Fetched anew, because the hold was let go before growing and the bytes may lie elsewhere
      // now.
      TSegment grown(*this, aTrans, aItem.Ref, true, aBlobNr);
      const uint32_t g = size - 1u - d;
      ZF_ASSERT(g <= aRemaining && grown.Size == size, kUnit);
      std::memcpy(grown.Data + 1 + d, aSrc, g);
      aSrc += g;
      aRemaining -= g;
      end += g;
    }
    if (aRemaining > 0) {
      TPieces pieces{{{aSrc, aRemaining}}};
      aNew = AllocDataSegments(aTrans, pieces, end);
      aSrc += aRemaining;
      aRemaining = 0;
    }
    return end;
  }
  if (child.Type() != kzfBlobSegIndex) RaiseDamaged(aBlobNr, u"a child that is neither data nor index");
  std::vector<TItem> items = ItemsOf(child, aBlobNr, aStart, aItem.End);
  const size_t oldCount = items.size();
  // The items are a copy, so the segment can be let go while the lower levels change; it is
  // written again further down.
  child.Release();
  WriteItems(aTrans, aBlobNr, items, aStart, aPos, aSrc, aRemaining, aGrow, aDepth + 1);
  size_t keep = items.size();
  bool stored = false;
  if (items.size() != oldCount) {
    // Grows only when the level below added items. The heap returns the size it reached, which may
    // take all of the new items, some or none; the rest is dealt with below.
    const uint16_t size =
        beHeapEngine->GrowSegmentInPlace(aTrans, aItem.Ref, uint32_t(1 + kItemSize * items.size()), 1, kItemSize);
    keep = std::min<size_t>(items.size(), (size - 1u) / kItemSize);
    ZF_ASSERT(keep >= oldCount, kUnit);
    if (keep < items.size()) {
      // Where its block is too small, the segment moves to a place that takes more of its items
      // (its parent's item follows it), so the tree grows in width before it grows in depth.
      static const uint8_t type = kzfBlobSegIndex;
      std::vector<uint8_t> bytes(items.size() * kItemSize);
      PutItems(bytes.data(), items);
      uint16_t got = 0;
      const int64_t moved = beHeapEngine->AllocSegmentEx(aTrans, {&type, bytes.data()}, {1, uint32_t(bytes.size())},
                                                         1 + kItemSize, got, 1, kItemSize, true);
      const size_t movedKeep = std::min<size_t>(items.size(), (got - 1u) / kItemSize);
      // The old segment goes only when the new one takes more items; otherwise the new one is
      // given back and nothing has changed. With 14 items, of which 12 fit in place, a new place
      // for 13 or 14 is used, one for 12 is not.
      if (movedKeep > keep) {
        FreeSegment(aTrans, aItem.Ref);
        aItem.Ref = moved;
        keep = movedKeep;
        // The allocation has already written the items, so the store below must not run again.
        stored = true;
      } else {
        FreeSegment(aTrans, moved);
      }
    }
  }
  // Runs also when the number of items is unchanged, because a child may have a new end or a new
  // reference.
  if (!stored) {
    TSegment segment(*this, aTrans, aItem.Ref, true, aBlobNr);
    ZF_ASSERT(segment.Size == 1 + kItemSize * keep, kUnit);
    PutItems(segment.Data + 1, std::vector<TItem>(items.begin(), items.begin() + ptrdiff_t(keep)));
  }
  // Items that still do not fit go into sibling index segments. This segment ends at its last kept
  // item, which is where the first sibling begins, so the parent's ends stay ascending.
  if (keep < items.size()) aNew = BuildIndexLevel(aTrans, std::vector<TItem>(items.begin() + ptrdiff_t(keep), items.end()));
  return items[keep - 1].End;
}

void TzfSegmentedBlobEngine::Write(TzfBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                   const void* aBlob) {
  TSegment root(*this, aTrans, aBlobNr, true, aBlobNr);
  const uint8_t type = root.Type();
  if (type > kzfBlobSegLinkWide) RaiseDamaged(aBlobNr, u"an unknown root type");
  if (type == kzfBlobSegFileAnsi || type == kzfBlobSegFileWide || type == kzfBlobSegLinkAnsi ||
      type == kzfBlobSegLinkWide)
    throw EzfSegmentedBlobEngineException(zfErrReadOnlyField, u"Trying to modify read-only field.");
  const uint32_t length = TreeLength(root, aBlobNr);
  // Writing exactly at the end appends; further on would leave a gap of undefined bytes. The
  // offset is checked even when aLen is 0.
  if (aOffset > length)
    throw EzfSegmentedBlobEngineException(
        zfErrInvalidBlobOffset, u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile->TableFileName(), aBlobNr, aOffset, length});
  if (aLen == 0) return;
  // Offsets and ends in the tree are 32-bit, so the BLOB must not end past 0xFFFFFFFF.
  if (uint64_t(aOffset) + aLen > 0xFFFFFFFFu) rtl::RaiseRangeError();
  const uint8_t* src = static_cast<const uint8_t*>(aBlob);
  // A write inside the BLOB keeps its length: offset 10 and 5 bytes in a BLOB of 100 leave 100.
  const uint32_t newLength = std::max(aOffset + aLen, length);

  if (type == kzfBlobSegIndex) {
    std::vector<TItem> items = ItemsOf(root, aBlobNr, 0, -1);
    root.Release();
    uint32_t remaining = aLen;
    WriteItems(aTrans, aBlobNr, items, 0, aOffset, src, remaining, true, 1);
    // Needed after each write to a tree, since items may have been added and child segments may
    // have moved.
    StoreRootItems(aTrans, aBlobNr, std::move(items));
    return;
  }
  // The root is an empty or small one here, as a data root holds at least 12 bytes. Data goes to
  // bytes 1 to 11 and the length to byte 12: 4 bytes at offset 5 of a 5-byte BLOB set it to 9.
  if (newLength <= 11) {
    std::memcpy(root.Data + 1 + aOffset, src, aLen);
    root.Data[12] = uint8_t(newLength);
    root.Data[0] = kzfBlobSegSmall;
    return;
  }
  // The old bytes already start at byte 1 in a small root, so changing to a data root needs only
  // the new bytes. For 12 bytes the root stays at 13, and byte 12 turns from length into data.
  // Overwriting without growth passes the test without asking for room.
  if ((newLength == length || newLength + 1 <= RootRoom(root)) && root.Resize(newLength + 1)) {
    std::memcpy(root.Data + 1 + aOffset, src, aLen);
    root.Data[0] = kzfBlobSegData;
    return;
  }
  // The root cannot hold it: the old leading bytes and the new ones go into data segments.
  std::vector<uint8_t> old(root.Data + 1, root.Data + 1 + aOffset);
  // Only a BLOB that grows gets here, and then the new bytes reach its new end, so just the
  // aOffset bytes before them had to be saved. The copy must be made before the root is
  // overwritten as an index.
  root.Release();
  TPieces pieces{{{old.data(), aOffset}, {src, aLen}}};
  StoreRootItems(aTrans, aBlobNr, AllocDataSegments(aTrans, pieces, 0));
}

// ---- truncating and deleting ----

bool TzfSegmentedBlobEngine::TruncateChild(TzfBaseTransaction* aTrans, int64_t aBlobNr, TItem& aItem, uint32_t aStart,
                                           uint32_t aLen, int aDepth) {
  if (aDepth > kzfMaxBlobTreeDepth) RaiseDamaged(aBlobNr, u"a tree deeper than any the engine builds");
  TSegment child(*this, aTrans, aItem.Ref, true, aBlobNr);
  // Returns True when part of the child stays, with the item's end adjusted, and False when its
  // segment has been freed and the caller must drop the item.
  if (child.Type() == kzfBlobSegData) {
    if (uint32_t(child.Size - 1u) != aItem.End - aStart)
      RaiseDamaged(aBlobNr, u"a data segment that differs from its item");
    if (aLen > aStart) {
      // For item 100 to 249 and a new length of 180 the segment shrinks to 81 bytes and the item
      // ends at 180.
      if (!child.Resize(aLen - aStart + 1)) RaiseDamaged(aBlobNr, u"a segment that cannot shrink");
      aItem.End = aLen;
      return true;
    }
    BlockHeap().FreeSegment(child.Block, zfHeapRefSegment(aItem.Ref));
    return false;
  }
  if (child.Type() != kzfBlobSegIndex) RaiseDamaged(aBlobNr, u"a child that is neither data nor index");
  std::vector<TItem> items = ItemsOf(child, aBlobNr, aStart, aItem.End);
  child.Release();
  // The children are freed before the index that refers to them; afterwards this level shrinks to
  // the items left or goes itself.
  TruncateItems(aTrans, aBlobNr, items, aStart, aLen, aDepth + 1);
  TSegment again(*this, aTrans, aItem.Ref, true, aBlobNr);
  if (items.empty()) {
    BlockHeap().FreeSegment(again.Block, zfHeapRefSegment(aItem.Ref));
    return false;
  }
  if (!again.Resize(1 + kItemSize * uint32_t(items.size()))) RaiseDamaged(aBlobNr, u"a segment that cannot shrink");
  PutItems(again.Data + 1, items);
  aItem.End = items.back().End;
  return true;
}

void TzfSegmentedBlobEngine::TruncateItems(TzfBaseTransaction* aTrans, int64_t aBlobNr, std::vector<TItem>& aItems,
                                           uint32_t aStart, uint32_t aLen, int aDepth) {
  // Works from the back. With ends 100, 250 and 400 and a new length of 180, the last child is
  // freed and the middle one cut, leaving 100 and 180. A child that survives now ends at aLen, and
  // the ones before it end earlier, so the loop can stop. Length 0 frees everything below.
  while (!aItems.empty() && aItems.back().End > aLen) {
    const uint32_t start = aItems.size() >= 2 ? aItems[aItems.size() - 2].End : aStart;
    if (TruncateChild(aTrans, aBlobNr, aItems.back(), start, aLen, aDepth)) break;
    aItems.pop_back();
  }
}

void TzfSegmentedBlobEngine::Truncate(TzfBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aLen) {
  // Only shortens; a length above the present one raises and an equal one changes nothing.
  TSegment root(*this, aTrans, aBlobNr, true, aBlobNr);
  const uint8_t type = root.Type();
  if (type > kzfBlobSegLinkWide) RaiseDamaged(aBlobNr, u"an unknown root type");
  uint32_t length;
  if (type == kzfBlobSegFileAnsi || type == kzfBlobSegFileWide || type == kzfBlobSegLinkAnsi ||
      type == kzfBlobSegLinkWide) {
    // A file or link root can only be cut to 0, which turns it into an ordinary empty BLOB that
    // can be written again.
    if (aLen != 0) throw EzfSegmentedBlobEngineException(zfErrReadOnlyField, u"Trying to modify read-only field.");
    length = root.Size - 1u;
  } else {
    length = TreeLength(root, aBlobNr);
  }
  if (aLen > length)
    throw EzfSegmentedBlobEngineException(
        zfErrInvalidBlobLen, u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile->TableFileName(), aBlobNr, aLen, length});
  if (aLen == length) return;
  if (type != kzfBlobSegIndex) {
    // Cutting a 50-byte data root to 11 resizes it to 13 bytes; the first 11 stay where they are
    // and byte 12 becomes the length. An empty root needs no length byte, as its type says it all.
    const bool ok = root.Resize(aLen > 11 ? aLen + 1 : kRootMin);
    ZF_ASSERT(ok, kUnit);
    if (aLen > 11) {
      root.Data[0] = kzfBlobSegData;
    } else {
      root.Data[0] = aLen ? kzfBlobSegSmall : kzfBlobSegEmpty;
      if (aLen) root.Data[12] = uint8_t(aLen);
    }
    return;
  }
  std::vector<TItem> items = ItemsOf(root, aBlobNr, 0, -1);
  root.Release();
  TruncateItems(aTrans, aBlobNr, items, 0, aLen, 1);
  // The whole tree is gone, so the root still holds references to freed segments until it is made
  // an empty one here.
  if (items.empty()) {
    TSegment r(*this, aTrans, aBlobNr, true, aBlobNr);
    const bool ok = r.Resize(kRootMin);
    ZF_ASSERT(ok, kUnit);
    r.Data[0] = kzfBlobSegEmpty;
    return;
  }
  // Levels of a single item collapse into the root while it can take them in place.
  for (int depth = 0; items.size() == 1 && depth < kzfMaxBlobTreeDepth; ++depth) {
    TSegment child(*this, aTrans, items[0].Ref, false, aBlobNr);
    if (child.Type() != kzfBlobSegIndex) break;
    // A single item starts at offset 0, so its own items do as well.
    std::vector<TItem> inner = ItemsOf(child, aBlobNr, 0, items[0].End);
    const uint32_t size = child.Size;
    child.Release();
    TSegment root2(*this, aTrans, aBlobNr, true, aBlobNr);
    // Asked before the child is freed, since the child must stay as it is when the root cannot
    // take its items.
    if (size > RootRoom(root2)) break;
    root2.Release();
    FreeSegment(aTrans, items[0].Ref);
    TSegment r2(*this, aTrans, aBlobNr, true, aBlobNr);
    if (!r2.Resize(size)) {
      // Keep the tree whole: the freed child's items go into a new segment again.
      r2.Release();
      inner = BuildIndexLevel(aTrans, inner);
    }
    // From here the list in memory is the only valid description of the tree: the root may have
    // been resized, but its items are written only by the steps after the loop.
    items = std::move(inner);
  }
  if (items.size() == 1 && aLen <= BlockHeap().bbheMaxSegmentSize) {
    // What is left may fit the root itself.
    TSegment r(*this, aTrans, aBlobNr, true, aBlobNr);
    // Up to 11 bytes go into a small root of 13 bytes, more need one byte besides the data.
    const uint32_t want = std::max(aLen + 1, kRootMin);
    uint32_t room = RootRoom(r);
    // A data child in the root's own block gives its room back when it goes (less the margin the
    // block heap keeps).
    if (zfHeapRefBlock(items[0].Ref) == zfHeapRefBlock(aBlobNr)) {
      TSegment only(*this, aTrans, items[0].Ref, false, aBlobNr);
      // With 20 bytes of room and a child of 50 the root may count on 62. The test for more than 8
      // keeps the subtraction from wrapping.
      if (only.Type() == kzfBlobSegData && only.Size > 8) room = std::min<uint32_t>(0xFFFF, room + only.Size - 8u);
    }
    r.Release();
    if (want <= room) {
      TzfMemoryStream content;
      uint32_t pos = 0;
      uint32_t remaining = aLen;
      std::unordered_set<int64_t> seen{aBlobNr};
      ReadItems(aTrans, aBlobNr, items, 0, pos, remaining, 1, &content, seen);
      // Frees all segments of the tree. It must come after the bytes have been read into content
      // and before the resize, which may need the room they give back.
      TruncateItems(aTrans, aBlobNr, items, 0, 0, 1);
      TSegment again(*this, aTrans, aBlobNr, true, aBlobNr);
      if (again.Resize(want)) {
        std::memcpy(again.Data + 1, content.Memory(), aLen);
        // aLen is above 0 here, because a cut to 0 has left no items and returned earlier; the
        // empty type is therefore not needed.
        again.Data[0] = aLen > 11 ? kzfBlobSegData : kzfBlobSegSmall;
        if (aLen <= 11) again.Data[12] = uint8_t(aLen);
        return;
      }
      // The room went elsewhere: store the bytes as a tree again.
      again.Release();
      TPieces pieces{{{static_cast<const uint8_t*>(content.Memory()), aLen}}};
      items = AllocDataSegments(aTrans, pieces, 0);
    }
  }
  // Writes the shortened list into the root. Until then the root still shows the old items, whose
  // segments may be freed.
  StoreRootItems(aTrans, aBlobNr, std::move(items));
}

void TzfSegmentedBlobEngine::DeleteBlob(TzfBaseTransaction* aTrans, int64_t aBlobNr) {
  uint8_t type;
  {
    // The inner scope ends this hold before Truncate and FreeSegment take the root again.
    TSegment root(*this, aTrans, aBlobNr, true, aBlobNr);
    type = root.Type();
  }
  // With an unknown type nothing is known about what the root refers to, so nothing is freed and
  // no error is raised.
  if (type > kzfBlobSegLinkWide) return;
  // An index root has its tree freed first; freeing the root alone would leave segments nothing
  // refers to. For a file or link BLOB only the root goes; the file or the other table's BLOB is
  // not touched.
  if (type == kzfBlobSegIndex) Truncate(aTrans, aBlobNr, 0);
  FreeSegment(aTrans, aBlobNr);
}

bool TzfSegmentedBlobEngine::FreeBlob(TzfBaseTransaction* aTrans, int64_t aBlobNr) {
  if (!aTrans) return false;
  // Frees the root only when the BLOB is already empty. False, with nothing changed, tells the
  // caller that it has content of some kind or that there is no transaction.
  TSegment root(*this, aTrans, aBlobNr, true, aBlobNr);
  if (root.Type() != kzfBlobSegEmpty) return false;
  BlockHeap().FreeSegment(root.Block, zfHeapRefSegment(aBlobNr));
  return true;
}

void TzfSegmentedBlobEngine::Rollback(TzfBaseTransaction* aTrans) {
  // The heap engine was created by this engine's constructor, so the rollback is passed on to it
  // from here.
  beHeapEngine->Rollback(aTrans);
  TzfBaseBlobEngine::Rollback(aTrans);
}

namespace {
void Init() { TzfBaseSubEngine::RegisterEngine(TzfSegmentedBlobEngine::ClassInfo(), zfDefaultEngineName); }
void Fini() { TzfBaseSubEngine::UnregisterEngine(TzfSegmentedBlobEngine::ClassInfo()); }
}  // namespace

rtl::TUnitInit& zfseBlobEngineSegmentedUnit() {
  static rtl::TUnitInit unit("zfseBlobEngineSegmented", &Init, &Fini);
  return unit;
}

}  // namespace zf

#include "server/zfsrServerRecover.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "dictionary/zfsdNativeVariantConverter.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllStreams.h"
#include "mapping/zfsdTableMapperDescriptor.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlStringList.h"
#include "platform/rtl/rtlText.h"
#include "server/zfsrServerDatabase.h"
#include "server/zfsrServerEngineComponent.h"
#include "server/zfsrServerFolder.h"
#include "server/zfsrServerSession.h"
#include "server/zfsrServerTable.h"
#include "server/zfsrServerTransaction.h"
#include "storage/zfseAutoIncEngineSimple.h"
#include "storage/zfseBlockHeapEngineNonfragmenting.h"
#include "storage/zfseRecordEngineStatic.h"
#include "storage/zfseRecordEngineVariable.h"
#include "storage/zfsrBlobEngineBase.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrHeapEngineBase.h"
#include "storage/zfsrRecordEngineBase.h"
#include "storage/zfsrStreamEngineBase.h"
#include "storage/zfsrTimeoutHandling.h"

namespace zf {

namespace {

constexpr uint32_t kRecoverDeadlineMs = 86400000;  // the walk's own deadline: 24 hours
constexpr uint32_t kUnknownServerCode = 15520;      // a level still counted after the closing commit
// Owner IDs and file numbers come from a damaged file's dictionary: the map never grows past
// these, so a wild value cannot make it allocate without bound.
constexpr int32_t kMaxRecoverID = 65535;
constexpr int32_t kMaxRecoverFiles = 255;
// Blocks salvaged in one nested level: each level costs a copy of every block it changes (the
// index header, the tree's path, the heap's block), so a group of blocks shares them.
constexpr size_t kGroupBlocks = 32;
// What a device writes or loses at once: damage replaces a block's bytes sector by sector.
constexpr uint32_t kSectorBytes = 512;

void FreeCursor(TzfServerTableCursor*& aCursor) {
  if (aCursor) aCursor->Free();
  aCursor = nullptr;
}

// Every committed, unreferenced block of the table's files leaves the database's cache.
void DropCommittedBlocksOf(TzfServerDatabase& aDatabase, TzfServerRootTable& aTable) {
  TzfBufferManager& cache = *aDatabase.sdFolder->sfServerEngine->seBufferManager;
  for (auto& file : aTable.srtFiles)
    if (file) cache.DropCommittedBlocks(file.get());
}

// Whether the table's counter may have handed out 0: a counter that starts at 0 does, and of an
// engine other than the simple one nothing is known.
bool CounterMayHandOutZero(const TzfServerBaseTable& aTable) {
  const auto* simple = dynamic_cast<const TzfSimpleAutoIncEngine*>(aTable.sbtAutoIncEngine.get());
  return !simple || simple->aieInitialValue == 0;
}

}  // namespace

// ---- TzfServerRecoverNode ---------------------------------------------------------------------

TzfServerRecoverNode::TzfServerRecoverNode(TzfServerRecoverContainer* aOwner, TzfServerTableCursor* aSourceCursor,
                                           TzfServerTableCursor* aTargetCursor, TzfServerTableCursor* aFailedCursor)
    : srnOwner(aOwner), srnSourceCursor(aSourceCursor), srnTargetCursor(aTargetCursor), srnFailedCursor(aFailedCursor) {
  try {
    TzfServerBaseTable* source = srnSourceCursor->Table();
    srnID = source->sbtRecordEngine->GetRecoverID();
    srnFileNumber = source->sbtTableDescriptor->tdRecordDescriptor
                        ? source->sbtTableDescriptor->tdRecordDescriptor->brdFileNumber
                        : 0;
    TzfList blobs;
    srnTargetCursor->Table()->sbtFieldsDescriptor->HasSameFields(source->sbtFieldsDescriptor, &blobs);
    for (int32_t i = 0; i < blobs.Count(); ++i)
      srnBlobFields.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(blobs[i])));
    TzfFieldsDescriptor& fields = *source->sbtFieldsDescriptor;
    const uint32_t length = source->sbtRecordEngine->breRecordLength;
    for (int32_t i = 0; i < fields.FieldCount; ++i) {
      const TzfFieldDescriptor& f = *fields.Field(i);
      const uint64_t nullByte = uint64_t(std::max(fields.GetLogRecLenAlign(), 0)) + uint64_t(i >> 3);
      if (f.fdOffset < 0 || f.fdLength <= 0 || uint64_t(f.fdOffset) + uint64_t(f.fdLength) > length ||
          nullByte >= length)
        continue;
      TCheckKind kind = TCheckKind::ckPlain;
      if (zfStoredValueCanBeUnreadable(f.fdType)) kind = TCheckKind::ckValue;
      else if (f.fdType == zftBoolean) kind = TCheckKind::ckBoolean;
      else if (zfIsBlobType(f.fdType) && f.fdLength >= 8) kind = TCheckKind::ckBlob;
      else if (i == source->sbtAutoIncField && f.fdLength >= 4 && !CounterMayHandOutZero(*source))
        kind = TCheckKind::ckAutoInc;
      srnValueChecks.push_back({i, uint32_t(f.fdOffset), f.fdLength, f.fdType, uint32_t(nullByte),
                                static_cast<uint8_t>(1u << (i & 7)), kind});
    }
    srnUnreadable.assign(srnValueChecks.size(), 0);
    // The bytes around the null bitmap, as every record buffer of the layout holds them (a layout
    // whose bitmap does not lie where the fields end, rounded up to 4, has none checked).
    const uint32_t fieldsEnd = uint32_t(std::max(fields.fsdLogRecLen, 0));
    const uint32_t bitmapAt = uint32_t(std::max(fields.GetLogRecLenAlign(), 0));
    const uint32_t bitmapBytes = 4 * ((uint32_t(fields.FieldCount) + 31) / 32);
    if (fields.FieldCount > 0 && bitmapAt == ((fieldsEnd + 3) & ~3u) && uint64_t(bitmapAt) + bitmapBytes <= length) {
      srnFillerFrom = fieldsEnd;
      srnFillerTo = bitmapAt;
      srnLastBitmapByte = bitmapAt + uint32_t(fields.FieldCount - 1) / 8;
      srnSpareBits = fields.FieldCount % 8 == 0 ? 0 : static_cast<uint8_t>(0xFFu << (fields.FieldCount % 8));
      srnSpareFrom = bitmapAt + (uint32_t(fields.FieldCount) + 7) / 8;
      srnSpareTo = bitmapAt + bitmapBytes;
    }
    if (TzfBlockAccess* data = source->sbtRecordEngine->breDataFile; data && data->baFile)
      srnBlockBytes = data->baFile->PhysicalBlockBytes();
    srnSlotsLayout = dynamic_cast<const TzfStaticRecordEngine*>(source->sbtRecordEngine.get()) != nullptr;
    if (TzfBlockAccess* data = source->sbtRecordEngine->breDataFile) srnUsableBytes = data->BlockSizeBytes();
    srnTargetBuffer.assign(static_cast<size_t>(srnTargetCursor->Table()->sbtFieldsDescriptor->GetRecordLength()), 0);
    srnFailedBuffer.assign(static_cast<size_t>(srnFailedCursor->Table()->sbtFieldsDescriptor->GetRecordLength()), 0);
    TzfServerTableCursor* self = srnSourceCursor;
    srnIterator = [self](void* aCookie, int64_t aRefNr, const uint8_t* aRecord) {
      return self->stcRecoverRecord(aCookie, aRefNr, aRecord);
    };
    // The new tables continue the source's counter; 12289 (no auto-increment engine) is fine.
    uint32_t value = 0;
    uint32_t code = srnSourceCursor->AutoIncGet(value);
    if (code == 0) {
      code = srnTargetCursor->AutoIncSet(value);
      if (code == zfErrNotSupported) code = 0;
      if (code == 0) code = srnFailedCursor->AutoIncSet(value);
      if (code == zfErrNotSupported) code = 0;
    }
    if (code != 0) throw EzfServerEngineException(code);
  } catch (...) {
    FreeCursor(srnFailedCursor);
    FreeCursor(srnTargetCursor);
    FreeCursor(srnSourceCursor);
    throw;
  }
}

TzfServerRecoverNode::~TzfServerRecoverNode() {
  FreeCursor(srnFailedCursor);
  FreeCursor(srnTargetCursor);
  FreeCursor(srnSourceCursor);
}

namespace {
bool AllZero(const uint8_t* aBytes, size_t aCount) {
  size_t i = 0;
  for (; i + 8 <= aCount; i += 8) {
    uint64_t w;
    std::memcpy(&w, aBytes + i, 8);
    if (w != 0) return false;
  }
  for (; i < aCount; ++i)
    if (aBytes[i] != 0) return false;
  return true;
}
}  // namespace

size_t TzfServerRecoverNode::FindUnreadableValues(const uint8_t* aRecord, uint32_t aLength, bool& aTrusted) {
  size_t n = 0;
  aTrusted = true;
  // Every writer's record buffer starts as InitRecord makes it, zeroed with the bitmap's bytes of
  // the fields set (every field NULL): the filler stays zero, the bits past the last field stay
  // set and the bitmap's spare bytes stay zero (or all set, where a writer set the bitmap whole).
  if (srnSpareTo != 0 && srnSpareTo <= aLength) {
    for (uint32_t i = srnFillerFrom; i < srnFillerTo; ++i)
      if (aRecord[i] != 0) aTrusted = false;
    const uint8_t spare = aRecord[srnLastBitmapByte] & srnSpareBits;
    bool zero = true, set = true;
    for (uint32_t i = srnSpareFrom; i < srnSpareTo; ++i) {
      zero = zero && aRecord[i] == 0;
      set = set && aRecord[i] == 0xFF;
    }
    if (spare != srnSpareBits || !(zero || set)) aTrusted = false;
  }
  // The offsets were checked against the record length once. Every writer zeroes a NULL value's
  // bytes and posts a memo or BLOB without a number as NULL; an auto-increment value is 0 only from
  // a counter that starts at 0; a Boolean is stored as 0, 1 or $FF.
  for (const TValueCheck& v : srnValueChecks) {
    if (v.Offset + uint32_t(v.Length) > aLength || v.NullByte >= aLength) continue;
    const uint8_t* value = aRecord + v.Offset;
    if ((aRecord[v.NullByte] & v.NullMask) != 0) {
      if (!AllZero(value, size_t(v.Length))) aTrusted = false;
      continue;
    }
    switch (v.Kind) {
      case TCheckKind::ckValue:
        if (!zfStoredValueReadable(v.Type, value, v.Length)) {
          srnUnreadable[n++] = v.Field;
          aTrusted = false;
        }
        break;
      case TCheckKind::ckBlob:
        if (AllZero(value, 8)) aTrusted = false;
        break;
      case TCheckKind::ckAutoInc:
        if (AllZero(value, 4)) aTrusted = false;
        break;
      case TCheckKind::ckBoolean:
        if (value[0] != 0 && value[0] != 1 && value[0] != 0xFF) aTrusted = false;
        break;
      case TCheckKind::ckPlain:
        break;
    }
  }
  return n;
}

void TzfServerRecoverNode::JudgeSectors(const uint8_t* aBlock, TzfBlockNumber aBlockNr) {
  const uint32_t sectors = (srnBlockBytes + kSectorBytes - 1) / kSectorBytes;
  srnZeroSectors.assign(sectors, 0);
  srnDamagedSectors.assign(sectors, 0);
  for (uint32_t s = 0; s < sectors; ++s)
    srnZeroSectors[s] = AllZero(aBlock + size_t(s) * kSectorBytes, std::min(kSectorBytes, srnBlockBytes - s * kSectorBytes));
  TzfBaseRecordEngine& engine = *srnSourceCursor->Table()->sbtRecordEngine;
  const uint32_t length = engine.breRecordLength;
  TzfRecoverStats stats;
  // Per record: its first and last sector; the last sector where a record starts.
  std::vector<uint8_t>& zeroTouched = srnZeroTouched;
  zeroTouched.assign(sectors, 0);
  uint32_t lastStart = 0;
  srnHandedOffsets.clear();
  engine.RecoverIterate(
      aBlock, aBlockNr, nullptr,
      [&](void*, int64_t, const uint8_t* aRecord) {
        // A slot the block cannot tell from a free one may hold a deleted record's bytes behind a
        // link: it says nothing of the sector's damage.
        if (stats.Doubted) return TzfRecordIteratorResult::rirContinue;
        bool trusted = true;
        FindUnreadableValues(aRecord, length, trusted);
        if (stats.Bytes == 0 || stats.Offset >= srnBlockBytes) return TzfRecordIteratorResult::rirContinue;
        srnHandedOffsets.push_back(stats.Offset);
        const uint32_t first = stats.Offset / kSectorBytes;
        const uint32_t last = std::min(stats.Offset + stats.Bytes - 1, srnBlockBytes - 1) / kSectorBytes;
        lastStart = std::max(lastStart, first);
        for (uint32_t s = first; s <= last; ++s) {
          if (!trusted) srnDamagedSectors[s] = 1;
          if (srnZeroSectors[s]) zeroTouched[s] = 1;
        }
        return TzfRecordIteratorResult::rirContinue;
      },
      nullptr, &stats);
  // A heap block's live segment that the engine could not hand on (its entry or size points
  // outside the data area, or it does not decode) lies where damage replaced the bytes too.
  if (!srnSlotsLayout && srnUsableBytes > 0 && srnUsableBytes <= srnBlockBytes &&
      zfGetBlockSignature(aBlock) == kzfHeapDataBlockSignature) {
    std::sort(srnHandedOffsets.begin(), srnHandedOffsets.end());
    const uint32_t h = zfHeapDataStart(kzfVariableOwnerHeaderSize);
    const TzfHeapBlockCheck check = zfCheckHeapBlock(aBlock, srnUsableBytes, h);
    const auto mark = [&](uint32_t aOffset, uint32_t aBytes) {
      if (aOffset >= srnBlockBytes) return;
      const uint32_t last = std::min<uint64_t>(uint64_t(aOffset) + std::max<uint32_t>(aBytes, 1) - 1, srnBlockBytes - 1) /
                            kSectorBytes;
      for (uint32_t s = aOffset / kSectorBytes; s <= last; ++s) srnDamagedSectors[s] = 1;
    };
    for (uint32_t slot = 1; slot <= check.SlotCount; ++slot) {
      const uint32_t entry = zfGetLE16(aBlock + srnUsableBytes - 6 - 2 * slot);
      if ((entry & 3) != 0) continue;
      uint16_t size = 0;
      const uint8_t* seg = zfHeapSoundSegment(aBlock, srnUsableBytes, h, check.SlotCount, slot, size);
      if (!seg) {
        mark(entry, 2);
        continue;
      }
      if (size >= 1 && (seg[0] & kzfSegForward) != 0 && (seg[0] & 0xF0) == 0) continue;  // its record is elsewhere
      const uint32_t offset = uint32_t(seg - aBlock);
      if (!std::binary_search(srnHandedOffsets.begin(), srnHandedOffsets.end(), offset)) mark(offset, size);
    }
  }
  // A sector of zeros where a record lies: in a block of slots every free slot carries its link, so
  // no sector of a sound block is all zero there but inside records of zero values filling it;
  // a heap block's free room after its last record is zero, so there only a sector with records
  // after it counts.
  for (uint32_t s = 0; s < sectors; ++s)
    if (zeroTouched[s] && (srnSlotsLayout || s < lastStart)) srnDamagedSectors[s] = 1;
}

bool TzfServerRecoverNode::InDamagedSector(uint32_t aOffset, uint32_t aBytes) const {
  if (aBytes == 0 || srnDamagedSectors.empty()) return false;
  const uint32_t last = std::min<uint64_t>(uint64_t(aOffset) + aBytes - 1, srnBlockBytes - 1) / kSectorBytes;
  for (uint32_t s = aOffset / kSectorBytes; s <= last && s < srnDamagedSectors.size(); ++s)
    if (srnDamagedSectors[s]) return true;
  return false;
}

bool TzfServerRecoverNode::MayHoldTwoVersions(uint32_t aOffset, uint32_t aBytes) const {
  if (!srnTornSectors || aBytes == 0) return false;
  // A heap segment begins with its 16-bit size word; a slot is the record alone.
  const uint32_t first = srnSlotsLayout || aOffset < 2 ? aOffset : aOffset - 2;
  const uint64_t last = uint64_t(aOffset) + aBytes - 1;
  return first / kSectorBytes != last / kSectorBytes;
}

void TzfServerRecoverNode::NoteBlobRoots(const uint8_t* aBlock, TzfBlockNumber aBlockNr) {
  if (srnBlobFields.empty()) return;
  TzfServerBaseTable* source = srnSourceCursor->Table();
  TzfBaseRecordEngine& engine = *source->sbtRecordEngine;
  const TzfFieldsDescriptor& fields = *source->sbtFieldsDescriptor;
  const uint32_t length = engine.breRecordLength;
  const auto roots = [&](const uint8_t* aRecord, const std::function<void(int64_t)>& aNote) {
    for (const int32_t field : srnBlobFields) {
      if (fields.IsRecordFieldNullFast(field, aRecord)) continue;
      const TzfFieldDescriptor& f = *fields.Field(field);
      if (f.fdLength < 8 || f.fdOffset < 0 || uint32_t(f.fdOffset) + 8 > length) continue;
      if (const int64_t root = static_cast<int64_t>(zfGetLE64(aRecord + f.fdOffset)); root != 0) aNote(root);
    }
  };
  try {
    // A slot the block cannot tell from a free one (it may be a deleted record's) names no root
    // that another record shares.
    TzfRecoverStats stats;
    const int64_t lsn = zfGetBlockLSN(aBlock);
    engine.RecoverIterate(
        aBlock, aBlockNr, nullptr,
        [&](void*, int64_t, const uint8_t* aRecord) {
          if (aRecord)
            roots(aRecord, [&](int64_t aRoot) {
              if (stats.Doubted) {
                srnUnvouchedRoots.push_back(aRoot);
              } else {
                srnSharedRoots.push_back(aRoot);
                srnRootRecordLSNs.push_back({aRoot, lsn});
              }
            });
          return TzfRecordIteratorResult::rirContinue;
        },
        nullptr, &stats);
    engine.RecoverDeletedIterate(aBlock, aBlockNr, [&](void*, int64_t, const uint8_t* aRecord) {
      if (aRecord) roots(aRecord, [&](int64_t aRoot) { srnDeletedRoots.push_back({aRoot, lsn}); });
      return TzfRecordIteratorResult::rirContinue;
    });
  } catch (const std::exception&) {
    // A block the engine cannot take: the walk logs it; the roots found before count.
  }
}

void TzfServerRecoverNode::KeepSharedRoots() {
  std::sort(srnSharedRoots.begin(), srnSharedRoots.end());
  // Every segment a record's tree reaches, with the root of the tree (a root named more than once
  // counts once per record; the other segments once per tree). Any segment counted twice is one
  // that two records' memos or BLOBs share, which the engine never lets happen: each tree that
  // reaches it is doubted.
  std::vector<std::pair<int64_t, int64_t>> reached;  // (segment, root)
  reached.reserve(srnSharedRoots.size());
  TzfBaseBlobEngine* blobs = srnSourceCursor->Table()->sbtBlobEngine.get();
  std::unordered_set<int64_t> parts;
  for (size_t i = 0; i < srnSharedRoots.size(); ++i) {
    const int64_t root = srnSharedRoots[i];
    reached.push_back({root, root});
    if (!blobs || (i > 0 && srnSharedRoots[i - 1] == root)) continue;
    parts.clear();
    try {
      blobs->TreeSegments(nullptr, root, parts);
    } catch (const std::exception&) {
      // A tree that cannot be walked whole: the segments reached count; its read fails later.
    }
    for (const int64_t part : parts) reached.push_back({part, root});
  }
  std::sort(reached.begin(), reached.end());
  std::vector<int64_t> doubted;
  for (size_t i = 0; i < reached.size();) {
    size_t j = i + 1;
    while (j < reached.size() && reached[j].first == reached[i].first) ++j;
    if (j - i > 1)
      for (size_t k = i; k < j; ++k) doubted.push_back(reached[k].second);
    i = j;
  }
  std::sort(doubted.begin(), doubted.end());
  doubted.erase(std::unique(doubted.begin(), doubted.end()), doubted.end());
  srnSharedRoots = std::move(doubted);
  // What the slots the walk cannot vouch for reach counts as reached, for no root of theirs.
  std::sort(srnUnvouchedRoots.begin(), srnUnvouchedRoots.end());
  srnUnvouchedRoots.erase(std::unique(srnUnvouchedRoots.begin(), srnUnvouchedRoots.end()), srnUnvouchedRoots.end());
  for (const int64_t root : srnUnvouchedRoots) {
    reached.push_back({root, 0});
    if (!blobs) continue;
    parts.clear();
    try {
      blobs->TreeSegments(nullptr, root, parts);
    } catch (const std::exception&) {
      // The parts reached count.
    }
    for (const int64_t part : parts) reached.push_back({part, 0});
  }
  srnUnvouchedRoots = {};
  srnReachedParts = std::move(reached);
  // One entry per root, with the newest LSN: of a block of records that names it; of a block that
  // holds it deleted.
  const auto keepNewest = [](std::vector<std::pair<int64_t, int64_t>>& aRoots) {
    std::sort(aRoots.begin(), aRoots.end());
    size_t kept = 0;
    for (size_t i = 0; i < aRoots.size(); ++i) {
      if (kept > 0 && aRoots[kept - 1].first == aRoots[i].first) --kept;
      aRoots[kept++] = aRoots[i];
    }
    aRoots.resize(kept);
  };
  keepNewest(srnRootRecordLSNs);
  keepNewest(srnDeletedRoots);
  // The parts of the deleted records' trees count as their roots: a commit that gives one of them to
  // another record's root writes its place as well (a data segment of a deleted BLOB read as a
  // whole one otherwise).
  if (blobs) {
    const size_t roots = srnDeletedRoots.size();
    for (size_t i = 0; i < roots; ++i) {
      parts.clear();
      try {
        blobs->TreeSegments(nullptr, srnDeletedRoots[i].first, parts);
      } catch (const std::exception&) {
        // A deleted record's tree whose places were given since: the parts reached count.
      }
      for (const int64_t part : parts) srnDeletedRoots.push_back({part, srnDeletedRoots[i].second});
    }
    if (srnDeletedRoots.size() > roots) keepNewest(srnDeletedRoots);
  }
  srnDeletedRoots.shrink_to_fit();
}

TzfRecordIteratorResult TzfServerRecoverNode::SalvageBlock(TzfRecoverCookie& aCookie, TzfBlockNumber aBlockNr,
                                                             const uint8_t* aBlock, int32_t aBaseLevel) {
  aCookie.rcTargetCursor = srnTargetCursor;
  aCookie.rcFailedCursor = srnFailedCursor;
  aCookie.rcBlobFields = &srnBlobFields;
  aCookie.rcBlockNr = aBlockNr;
  aCookie.rcTargetBuffer = &srnTargetBuffer;
  aCookie.rcFailedBuffer = &srnFailedBuffer;
  aCookie.rcAutoIncField = srnSourceCursor->Table()->sbtAutoIncField;
  aCookie.rcRecord = nullptr;  // the engine points it at each record in the block: no copy
  aCookie.rcBaseLevel = aBaseLevel;
  aCookie.rcRedo = false;
  aCookie.rcMaxAutoInc = 0;
  aCookie.rcNode = this;
  TzfBaseRecordEngine& engine = *srnSourceCursor->Table()->sbtRecordEngine;
  TzfRecordIteratorResult r = TzfRecordIteratorResult::rirContinue;
  TzfRecoverStats stats;
  aCookie.rcStats = &stats;
  srnSalvagedBlockLSN = aBlock ? zfGetBlockLSN(aBlock) : 0;
  srnTornSectors = srnSalvagedBlockLSN > srnTornAfterLSN;
  try {
    JudgeSectors(aBlock, aBlockNr);
    r = engine.RecoverIterate(aBlock, aBlockNr, &aCookie.rcRecord, srnIterator, &aCookie, &stats);
    // A pass over the whole block: what its header counts and it did not give is lost (a count
    // read from a record block only).
    if (r != TzfRecordIteratorResult::rirStop && !aCookie.rcRedo && aCookie.rcErrorCode == 0 && stats.Recognised &&
        stats.Held > int64_t(stats.Records) && engine.IsOwnRecordBlock(aBlock, aBlockNr))
      srnOwner->LogLostRecords(aCookie.rcFileIndex, aBlockNr, stats.Held - int64_t(stats.Records), stats.Held);
  } catch (const std::exception& e) {
    const uint32_t code = srnSourceCursor->asoConvertException(e);
    if (aBaseLevel == 2) {
      aCookie.rcRedo = true;  // whatever the group's level holds is doubtful: once more, record by record
    } else if (aCookie.rcErrorCode == 0) {
      // The salvage of this block failed; the walk goes on unless the walk itself must stop.
      srnOwner->LogBlock(aCookie.rcFileIndex, aBlockNr, code, u"could not be salvaged");
    }
  }
  aCookie.rcBaseLevel = 1;
  aCookie.rcStats = nullptr;
  srnDamagedSectors.clear();
  return r;
}

// ---- TzfServerRecoverContainer ----------------------------------------------------------------

TzfServerRecoverContainer::TzfServerRecoverContainer(TzfServerTableCursor* aSourceCursor,
                                                     TzfServerTableCursor* aTargetCursor,
                                                     TzfServerTableCursor* aFailedCursor, TzfServerDatabase* aDatabase)
    : srcSourceDatabase(aDatabase), srcTargetDatabase(aDatabase) {
  try {
    srcNodes.push_back(std::make_unique<TzfServerRecoverNode>(this, aSourceCursor, aTargetCursor, aFailedCursor));
    srcSourceRootTable = aSourceCursor->Table()->sbtRoot;
    srcPassword = srcSourceRootTable->srtExtractPassword();
    srcSourceName = srcSourceRootTable->sbtNameInScope;
    srcTargetName = aTargetCursor->Table()->sbtRoot->sbtNameInScope;
    srcFailedName = aFailedCursor->Table()->sbtRoot->sbtNameInScope;

    TzfTableMapperDescriptor mapper;
    mapper.MapAllTablesAndFieldsByName(*srcSourceRootTable->srtDictionary,
                                       *aTargetCursor->Table()->sbtRoot->srtDictionary, TzfDataLossAction::dlaFail);
    AddNestedNodes(UnicodeString(), mapper);

    for (auto& node : srcNodes) {
      const int32_t f = node->srnFileNumber;
      const int32_t id = node->srnID;
      if (f < 0 || f >= kMaxRecoverFiles || f >= static_cast<int32_t>(srcSourceRootTable->srtFiles.size()) || id < 0 ||
          id > kMaxRecoverID)
        continue;  // a record file or owner no walk can reach
      if (srcIDMap.size() <= static_cast<size_t>(f)) srcIDMap.resize(static_cast<size_t>(f) + 1);
      auto& ids = srcIDMap[static_cast<size_t>(f)];
      if (ids.size() <= static_cast<size_t>(id)) ids.resize(static_cast<size_t>(id) + 1, nullptr);
      ids[static_cast<size_t>(id)] = node.get();
    }
    srcFiles.assign(srcIDMap.size(), nullptr);
    for (size_t f = 0; f < srcIDMap.size(); ++f)
      if (!srcIDMap[f].empty()) srcFiles[f] = srcSourceRootTable->srtFiles[f].get();

    // The salvaged records reach the disk at each commit, not with a deferred flush; each file
    // is opened once more for reading, for StartWriteBack.
    for (TzfServerRootTable* root : {aTargetCursor->Table()->sbtRoot, aFailedCursor->Table()->sbtRoot}) {
      if (root->srtFiles.empty() || !root->srtFiles[0]) continue;
      const TzfBaseFile& first = *root->srtFiles[0];
      if (first.HasAttribute(zffaTemporary) || first.HasAttribute(zffaMemTable)) continue;
      for (auto& file : root->srtFiles) {
        if (!file) continue;
        file->fiAttributes |= zfFileAttr(zffaTransWriteThrough);
        const int fd = ::open(rtl::u8(file->FileName()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) srcWriteBackFds.push_back(fd);
      }
    }
  } catch (...) {
    FreeAll();
    throw;
  }
}

TzfServerRecoverContainer::~TzfServerRecoverContainer() { FreeAll(); }

void TzfServerRecoverContainer::FreeAll() {
  for (const int fd : srcWriteBackFds) ::close(fd);
  srcWriteBackFds.clear();
  srcFiles.clear();
  srcIDMap.clear();
  srcNodes.clear();
  TzfServerDatabase* db = srcTargetDatabase;
  srcSourceDatabase = srcTargetDatabase = nullptr;
  if (db) {
    TzfServerFolder* folder = db->sdFolder;
    db->Free();
    // The recover's tables are closed with it.
    if (folder) folder->sfCloseInactiveTables();
  }
}

void TzfServerRecoverContainer::AddNestedNodes(const UnicodeString& aPath, TzfBaseTableMapperDescriptor& aMapper) {
  for (int32_t i = 0; i < aMapper.TableCount(); ++i) {
    TzfBaseTableMapperDescriptor& child = *aMapper.TableDescriptor(i);
    const UnicodeString path = aPath + u":" + child.btmdName;
    UnicodeString mapTo = child.btmdMapTo.empty() ? UnicodeString(u".") : child.btmdMapTo;
    const bool relative = mapTo[0] == u'.';
    const UnicodeString targetName = relative ? srcTargetName + path + u":" + mapTo : srcTargetName + u":" + mapTo;
    const UnicodeString failedName = relative ? srcFailedName + path + u":" + mapTo : srcFailedName + u":" + mapTo;
    TzfServerTableCursor* source = nullptr;
    TzfServerTableCursor* target = nullptr;
    TzfServerTableCursor* failed = nullptr;
    const uint32_t timeout = srcSourceDatabase->atoGetTimeout();
    uint32_t code = zfOpenTableCursor(srcSourceDatabase, srcSourceName + path, srcPassword, omReadOnly, smExclusive,
                                      timeout, source);
    if (code == 0)
      code = zfOpenTableCursor(srcTargetDatabase, targetName, srcPassword, omWriteOnly, smExclusive, timeout, target);
    if (code == 0)
      code = zfOpenTableCursor(srcTargetDatabase, failedName, srcPassword, omWriteOnly, smExclusive, timeout, failed);
    if (code != 0) {
      FreeCursor(failed);
      FreeCursor(target);
      FreeCursor(source);
      throw EzfServerEngineException(code);
    }
    srcNodes.push_back(std::make_unique<TzfServerRecoverNode>(this, source, target, failed));
    AddNestedNodes(path, child);
  }
}

TzfServerSession* TzfServerRecoverContainer::GetSession() { return srcSourceDatabase->sdSession; }

uint32_t TzfServerRecoverContainer::GetTotalBlockCount() {
  uint64_t total = 0;
  for (TzfBaseFile* f : srcFiles)
    if (f) total += f->PhysicalBlockCount();
  if (total > UINT32_MAX) throw rtl::EIntOverflow(u"Integer overflow");
  return static_cast<uint32_t>(total);
}

TzfServerRecoverNode* TzfServerRecoverContainer::NodeFor(int32_t aFile, int32_t aID) const {
  if (aFile < 0 || aID < 0 || static_cast<size_t>(aFile) >= srcIDMap.size()) return nullptr;
  const auto& ids = srcIDMap[static_cast<size_t>(aFile)];
  return static_cast<size_t>(aID) < ids.size() ? ids[static_cast<size_t>(aID)] : nullptr;
}

void TzfServerRecoverContainer::LogBlock(int32_t aFile, TzfBlockNumber aBlock, uint32_t aCode,
                                         const UnicodeString& aWhat) {
  try {
    TzfBaseFile* file =
        aFile >= 0 && static_cast<size_t>(aFile) < srcFiles.size() ? srcFiles[static_cast<size_t>(aFile)] : nullptr;
    const UnicodeString name = file ? file->FileName() : rtl::IntToStr(aFile);
    srcSourceDatabase->sdFolder->sfServerEngine->seLogWarning(u"Recover of \"" + srcSourceName + u"\": file \"" + name +
                                                              u"\", block " + rtl::IntToStr(int64_t(aBlock)) + u" " +
                                                              aWhat + u" (" + rtl::IntToStr(int64_t(aCode)) + u")");
  } catch (...) {
  }
}

void TzfServerRecoverContainer::LogLostRecords(int32_t aFile, TzfBlockNumber aBlock, int64_t aLost, int64_t aHeld) {
  if (aFile < srcLossLoggedFile || (aFile == srcLossLoggedFile && aBlock <= srcLossLoggedBlock)) return;
  srcLossLoggedFile = aFile;
  srcLossLoggedBlock = aBlock;
  LogBlock(aFile, aBlock, zfErrFileCorrupt,
           u"is a record block the walk could not read whole: " + rtl::IntToStr(aLost) + u" of the " +
               rtl::IntToStr(aHeld) + u" records it held could not be read");
}

TzfServerRecoverNode* TzfServerRecoverContainer::NodeByLayout(int32_t aFile, TzfBlockNumber aBlockNr,
                                                              const uint8_t* aBlock, bool aSoundOnly) {
  TzfServerRecoverNode* found = nullptr;
  for (auto& node : srcNodes) {
    if (node->srnFileNumber != aFile) continue;
    TzfBaseRecordEngine* engine = node->srnSourceCursor->Table()->sbtRecordEngine.get();
    if (!engine || !engine->IsOwnRecordBlock(aBlock, aBlockNr, aSoundOnly)) continue;
    if (found) {
      LogBlock(aFile, aBlockNr, zfErrFileCorrupt,
               u"is a record block whose owner word names no table, and more than one table could own it: it "
               u"could not be read");
      return nullptr;
    }
    found = node.get();
  }
  return found;
}

bool TzfServerRecoverContainer::MakeSnapshot(uint32_t aBlocksRead, uint32_t aBlocksWritten, uint32_t aErrorCode) {
  const uint64_t read = uint64_t(aBlocksRead) + srcBaseBlocksRead;
  const uint64_t written = uint64_t(aBlocksWritten) + srcBaseBlocksWritten;
  if (read > UINT32_MAX || written > UINT32_MAX) throw rtl::EIntOverflow(u"Integer overflow");
  srcCurrentBlocksRead = static_cast<uint32_t>(read);
  srcCurrentBlocksWritten = static_cast<uint32_t>(written);
  return srcOwner->MakeSnapshot(srcCurrentBlocksRead, srcCurrentBlocksWritten, aErrorCode);
}

void TzfServerRecoverContainer::CopyNamedStreams() {
  // Whatever can be copied is; a failure never fails the task.
  try {
    TzfServerRootTable* target = srcNodes[0]->srnTargetCursor->Table()->sbtRoot;
    TzfBaseStreamEngine* from = srcSourceRootTable->srtStreamEngine.get();
    TzfBaseStreamEngine* to = target->srtStreamEngine.get();
    if (!from || !to) return;
    rtl::TStringList names;
    if (from->GetNamedStreamList(nullptr, names) != 0) return;
    TzfServerTransaction trans(srcTargetDatabase->sdFolder->sfServerEngine->seBufferManager.get(), nullptr, nullptr,
                               false, false);
    bool any = false;
    for (int32_t i = 0; i < names.Count(); ++i) {
      const UnicodeString name = names[i];
      if (zfIsTableOwnStream(name)) continue;
      try {
        TzfMemoryStream ms;
        if (from->ReadNamedStream(nullptr, name, ms) != 0) continue;
        ms.SetPosition(0);
        if (to->WriteNamedStream(&trans, name, ms) == 0) any = true;
      } catch (...) {
      }
    }
    if (any)
      trans.Commit();
    else
      trans.Rollback();
  } catch (...) {
  }
}

std::atomic<bool> TzfServerRecoverContainer::BulkKeys{true};
// The walk's memory stays within this, whatever the file's size, as it does when the cache budget
// makes the cache write the blocks through. The blocks written through leave the cache as spares
// for the next ones, so a bound well below the cache budget costs little more than the writes of
// the blocks a level changes again after its write-through (the heap's and the indexes' few).
std::atomic<int64_t> TzfServerRecoverContainer::HeldBytes{int64_t(64) << 20};
std::atomic<int64_t> TzfServerRecoverContainer::PlacedKeyBytes{-1};
// The BLOB blocks a group's records name lie about where the walk is, one after another.
std::atomic<uint32_t> TzfServerRecoverContainer::ReadAheadBytes{64 * 1024};

void TzfServerRecoverContainer::DeferKeys() {
  if (!BulkKeys.load()) return;
  // The unique indexes' placed keys live outside the cache: a node defers them only while the keys
  // of the records its source's header counts (where its file could hold that many; else as many
  // as the file could hold) fit in a quarter of the cache budget; should more records come, the
  // walk builds their trees once their placed keys outgrow that (BoundPlacedKeys). The bulk build
  // itself holds a bounded part of its keys in memory whatever the count.
  const int64_t budget =
      PlacedKeyBytes.load() >= 0
          ? PlacedKeyBytes.load()
          : int64_t(std::max<int32_t>(srcTargetDatabase->sdFolder->sfServerEngine->seBufferManager->bmMaxRAM, 0)) << 18;
  for (auto& node : srcNodes) {
    const int32_t f = node->srnFileNumber;
    TzfBaseFile* file = f >= 0 && size_t(f) < srcFiles.size() ? srcFiles[size_t(f)] : nullptr;
    TzfServerBaseTable* source = node->srnSourceCursor->Table();
    const int64_t length = source->sbtFieldsDescriptor->GetRecordLength();
    int64_t records = -1, expected = -1;  // unknown: no deferral of the unique indexes
    try {
      if (file && length > 0) {
        const int64_t size = file->FileSize();
        records = size / length;
        // Compressed records take less than their length: the count the source's header gives
        // stands when the file could hold that many; it also sizes the placed keys' memory.
        if (TzfBaseRecordEngine* engine = source->sbtRecordEngine.get()) {
          const int64_t stated = engine->GetRecordCount(nullptr);
          if (stated <= size / std::max<int64_t>(engine->MinStoredRecordBytes(), 1)) {
            records = std::max(records, stated);
            expected = stated;
          }
        }
      }
    } catch (const std::exception&) {
    }
    node->srnTargetCursor->stcDeferKeys(records, budget, expected);
  }
}

uint32_t TzfServerRecoverContainer::BuildDeferredKeys() {
  uint32_t result = 0;
  for (auto& node : srcNodes) {
    // The records are read back from the files the walk's commits wrote them to: those blocks
    // leave the cache as the build goes, so its memory does not grow with the table.
    const uint32_t r = node->srnTargetCursor->stcBuildDeferredKeys([&] { DropWrittenBlocks(*node); });
    if (r != 0 && result == 0) result = r;
  }
  return result;
}

void TzfServerRecoverContainer::BoundPlacedKeys(TzfRecoverCookie& aCookie, TzfServerRecoverNode& aNode) {
  TzfServerTableCursor& target = *aNode.srnTargetCursor;
  if (!target.stcPlacedKeysPastBound()) return;
  ++srcPlacedKeyBuilds;
  const uint32_t r = target.stcBuildPlacedKeys([&] { DropWrittenBlocks(aNode); });
  if (r == 0) return;
  // Part of a tree may stand in the walk's level: nothing of the walk can be committed now.
  srcKeysBroken = true;
  if (aCookie.rcErrorCode == 0) aCookie.rcErrorCode = r;
}

void TzfServerRecoverContainer::EndDeferral() {
  for (auto& node : srcNodes) node->srnTargetCursor->stcEndDeferral();
}

TzfBlockIteratorResult TzfServerRecoverContainer::GroupBlock(TzfRecoverCookie& aCookie, TzfServerRecoverNode* aNode,
                                                             TzfBlockNumber aBlockNr, const uint8_t* aBlock,
                                                             uint32_t aBytes) {
  if (srcGroupNode != aNode && CloseGroup(aCookie) != 0) return birStop;
  TzfServerTransContext* context = aNode->srnTargetCursor->stcTransContext();
  if (!srcGroupNode) {
    aCookie.rcErrorCode = context->stcTransactionStart(false, false, false, false, false);
    if (aCookie.rcErrorCode != 0) return birStop;
    aCookie.rcTransLevel = 2;
    srcGroupNode = aNode;
    srcGroupMaxAutoInc = 0;
    srcGroupLostBlobRefs = aNode->srnLostBlobRefs.size();
    srcGroupDoubtedBlobs = aNode->srnDoubtedBlobs.size();
    srcGroupUntrustedRefs = aNode->srnUntrustedRefs.size();
    srcGroupNulledRecords = aNode->srnNulledRecords;
    srcGroupTwoVersionRecords = aNode->srnTwoVersionRecords;
    srcGroupBlocks.clear();
    srcGroupData.clear();
  }
  // The block is kept for a pass record by record, should the group's level be rolled back.
  srcGroupBlocks.push_back({aBlockNr, static_cast<uint32_t>(srcGroupData.size()), aBytes});
  srcGroupData.insert(srcGroupData.end(), aBlock, aBlock + aBytes);
  aNode->SalvageBlock(aCookie, aBlockNr, aBlock, 2);
  srcGroupMaxAutoInc = std::max(srcGroupMaxAutoInc, aCookie.rcMaxAutoInc);
  if (aCookie.rcRedo || srcGroupBlocks.size() >= kGroupBlocks) {
    if (CloseGroup(aCookie) != 0) return birStop;
  }
  return birContinue;
}

bool TzfServerRecoverContainer::WriteThroughPastBound(TzfServerTransContext& aContext, TzfServerRecoverNode& aNode) {
  TzfServerTransaction* trans = aContext.Transaction();
  TzfBaseTransactionLevel* group = trans ? trans->CurrentLevel() : nullptr;
  TzfBaseTransactionLevel* walk = group ? group->tlPrev : nullptr;
  if (!walk || walk->tlPrev) return false;  // only on the walk's own level, the outermost
  const auto& files = aNode.srnTargetCursor->Table()->sbtRoot->srtFiles;
  const int64_t blockBytes = !files.empty() && files[0] ? int64_t(files[0]->PhysicalBlockBytes()) : 0;
  const int64_t held = int64_t(walk->tlBlockCount) + group->tlBlockCount;
  if (blockBytes <= 0 || held <= HeldBytes.load() / blockBytes) return false;
  trans->btWriteThroughCommit = true;  // the group's commit writes the walk's level out
  return true;
}

void TzfServerRecoverContainer::DropWrittenBlocks(TzfServerRecoverNode& aNode) {
  try {
    DropCommittedBlocksOf(*srcTargetDatabase, *aNode.srnTargetCursor->Table()->sbtRoot);
  } catch (...) {  // the blocks stay cached; the walk goes on
  }
}

void TzfServerRecoverContainer::StartWriteBack() {
  // Only started, never waited for; a file whose write-back cannot start is synced as it is.
  for (const int fd : srcWriteBackFds) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void TzfServerRecoverContainer::DropSourceBlocks() { DropCommittedBlocksOf(*srcSourceDatabase, *srcSourceRootTable); }

uint32_t TzfServerRecoverContainer::CloseGroup(TzfRecoverCookie& aCookie) {
  TzfServerRecoverNode* node = srcGroupNode;
  if (!node) return 0;
  srcGroupNode = nullptr;
  struct TDrop {
    TzfServerRecoverContainer* Self;
    ~TDrop() {
      try {
        Self->DropSourceBlocks();
      } catch (...) {  // the blocks stay cached; the walk goes on
      }
    }
  } drop{this};
  TzfServerTransContext* context = node->srnTargetCursor->stcTransContext();
  const bool redo = aCookie.rcRedo;
  uint32_t code = 0;
  if (!redo) {
    const bool writeThrough = WriteThroughPastBound(*context, *node);
    code = context->stcTransactionCommit();
    if (code == 0 && writeThrough) {
      DropWrittenBlocks(*node);
      StartWriteBack();
    }
    if (code == 0) {
      aCookie.rcTransLevel = 1;
      node->srnMaxAutoInc = std::max(node->srnMaxAutoInc, srcGroupMaxAutoInc);
    }
  }
  while (aCookie.rcTransLevel > 1) {
    context->stcTransactionRollback();
    --aCookie.rcTransLevel;
  }
  if (redo || code != 0) {
    // The group's records are gone with its level, and what they counted with them.
    node->srnLostBlobRefs.resize(std::min(node->srnLostBlobRefs.size(), srcGroupLostBlobRefs));
    node->srnDoubtedBlobs.resize(std::min(node->srnDoubtedBlobs.size(), srcGroupDoubtedBlobs));
    node->srnUntrustedRefs.resize(std::min(node->srnUntrustedRefs.size(), srcGroupUntrustedRefs));
    node->srnNulledRecords = srcGroupNulledRecords;
    node->srnTwoVersionRecords = srcGroupTwoVersionRecords;
  }
  if (code != 0) {
    if (aCookie.rcErrorCode == 0) aCookie.rcErrorCode = code;
    return code;
  }
  if (redo && aCookie.rcErrorCode == 0) {
    // Every block of the group once more, in walk order, each record in a level of its own.
    for (const TGroupBlock& b : srcGroupBlocks) {
      const TzfRecordIteratorResult r = node->SalvageBlock(aCookie, b.BlockNr, srcGroupData.data() + b.Offset, 1);
      node->srnMaxAutoInc = std::max(node->srnMaxAutoInc, aCookie.rcMaxAutoInc);
      if (aCookie.rcErrorCode != 0) break;
      if (r == TzfRecordIteratorResult::rirStop) {
        aCookie.rcErrorCode = zfErrRecoveryFailed;
        break;
      }
    }
  }
  aCookie.rcRedo = false;
  srcGroupBlocks.clear();
  srcGroupData.clear();
  if (aCookie.rcErrorCode == 0 && aCookie.rcTransLevel == 1) BoundPlacedKeys(aCookie, *node);
  return aCookie.rcErrorCode;
}

void TzfServerRecoverContainer::NoteNewestRecordLSNs() {
  bool halfWritten = false;
  for (auto& file : srcSourceRootTable->srtFiles)
    if (file && file->fiHalfWritten) halfWritten = true;
  // Files taken at different commits (a data file restored alone, a copy taken while commits
  // wrote): the file of a node's records and the file of its memos and BLOBs may each be the
  // newer one.
  bool oneCommit = true;
  if (!halfWritten) try {
      oneCommit = srcSourceRootTable->srtFilesOfOneCommit(nullptr);
    } catch (const std::exception&) {
      // A block 0 that cannot be read: the walk logs what it cannot read.
    }
  if (!halfWritten && oneCommit) return;
  const auto blobFile = [&](const TzfServerRecoverNode& aNode) -> TzfBaseFile* {
    if (aNode.srnBlobFields.empty()) return nullptr;
    TzfBaseBlobEngine* blobs = aNode.srnSourceCursor->Table()->sbtBlobEngine.get();
    return blobs && blobs->bbeBlobFile ? blobs->bbeBlobFile->baFile : nullptr;
  };
  const auto judged = [&](const TzfServerRecoverNode& aNode) {
    if (halfWritten) return true;
    TzfBaseFile* blobs = blobFile(aNode);
    const int32_t f = aNode.srnFileNumber;
    return blobs && f >= 0 && size_t(f) < srcFiles.size() && srcFiles[size_t(f)] && blobs != srcFiles[size_t(f)];
  };
  // The walked files, then each file of a judged node's memos and BLOBs that holds no records.
  std::vector<TzfBaseFile*> files(srcFiles.begin(), srcFiles.end());
  for (auto& node : srcNodes)
    if (TzfBaseFile* file = blobFile(*node);
        file && judged(*node) && std::find(files.begin(), files.end(), file) == files.end())
      files.push_back(file);
  std::vector<int64_t> parts;
  try {
    for (size_t f = 0; f < files.size(); ++f) {
      TzfBaseFile* file = files[f];
      if (!file) continue;
      TzfBaseFileHeaderAccessFactory* factory = file->fiHeaderAccessFactory.get();
      file->IterateBlocks(nullptr, [&](void*, TzfBlockNumber aBlockNr, PzfBlock aBlock, const TzfBlockReadFailure*) {
        if (!aBlock) return birContinue;
        if (aBlockNr == 0) {
          // A mark beside the running boot's identity was set on the device in this boot: no power
          // loss came since, and what the write-outs under it wrote is whole in the system's cache.
          // A fail-safe commit's mark (its journal holds block 0 of every file it writes) carries no
          // boot: a kill in its write-out cannot be told from a power loss, and its files are taken
          // as the kill left them (the journal is their remedy).
          const int32_t at = factory ? factory->HalfWrittenOffset() : -1;
          const bool journalled = at >= 0 && uint32_t(at) < file->PhysicalBlockBytes() && aBlock[at] == kzfMarkJournalled;
          if (f < srcFiles.size() && file->fiHalfWritten && !journalled && !file->MarkOfThisBoot(aBlock))
            for (auto& node : srcNodes)
              if (node->srnFileNumber == static_cast<int32_t>(f)) node->srnTornAfterLSN = zfGetBlockLSN(aBlock);
          return birContinue;
        }
        if (f < srcFiles.size() && factory)
          if (TzfServerRecoverNode* node = NodeFor(static_cast<int32_t>(f), factory->GetID(aBlock)); node && judged(*node)) {
            node->srnNewestRecordLSN = std::max<int64_t>(node->srnNewestRecordLSN, zfGetBlockLSN(aBlock));
            node->NoteBlobRoots(aBlock, aBlockNr);
          }
        // The live parts of memos and BLOBs the block holds (NoteStaleBlobBlocks).
        for (auto& node : srcNodes)
          if (blobFile(*node) == file && judged(*node)) {
            parts.clear();
            try {
              if (!node->srnSourceCursor->Table()->sbtBlobEngine->LiveSegmentsOfBlock(aBlock, aBlockNr, parts)) continue;
            } catch (const std::exception&) {
              continue;  // a block whose parts cannot be told says nothing
            }
            const int64_t lsn = zfGetBlockLSN(aBlock);
            for (const int64_t part : parts) node->srnLiveBlobParts.push_back({part, lsn});
            node->srnBlobBlocks.push_back({aBlockNr, lsn});
          }
        return birContinue;
      });
    }
  } catch (const std::exception&) {
    // A newest LSN that misses blocks would take sound BLOBs for another record's: none is judged.
    // A root two of the records read so far name is shared all the same.
    // Nor is a part that no record reaches told from one whose record was not read.
    for (auto& node : srcNodes) {
      node->srnNewestRecordLSN = 0;
      node->srnLiveBlobParts = {};
      node->srnBlobBlocks = {};
    }
  }
  for (auto& node : srcNodes) node->KeepSharedRoots();
  NoteStaleBlobBlocks();
  if (oneCommit) return;
  // The newest block of each file that holds a judged node's memos and BLOBs.
  std::unordered_map<TzfBaseFile*, int64_t> newest;
  for (auto& node : srcNodes) {
    if (!judged(*node)) continue;
    TzfBaseFile* file = blobFile(*node);
    const auto added = newest.emplace(file, 0);
    int64_t& lsn = added.first->second;
    if (added.second) try {
        file->IterateBlocks(nullptr, [&](void*, TzfBlockNumber aBlockNr, PzfBlock aBlock, const TzfBlockReadFailure*) {
          if (aBlock && aBlockNr != 0) lsn = std::max<int64_t>(lsn, zfGetBlockLSN(aBlock));
          return birContinue;
        });
      } catch (const std::exception&) {
        // A newest LSN that misses blocks would take sound records for doubtful ones: none is judged.
        lsn = 0;
      }
    node->srnNewestBlobFileLSN = lsn;
    node->srnFilesOfOtherCommits = true;
  }
}

void TzfServerRecoverContainer::NoteStaleBlobBlocks() {
  const auto blobFile = [](const TzfServerRecoverNode& aNode) -> TzfBaseFile* {
    TzfBaseBlobEngine* blobs = aNode.srnSourceCursor->Table()->sbtBlobEngine.get();
    return blobs && blobs->bbeBlobFile ? blobs->bbeBlobFile->baFile : nullptr;
  };
  // Every part of each BLOB file that some node's records (or slots) reach, or a deleted record
  // still names where it lies: the commit that deleted that record shows, and a record given one
  // of its places is doubted by that (DeletedRootLSN).
  std::unordered_map<TzfBaseFile*, std::unordered_set<int64_t>> reached;
  for (auto& node : srcNodes)
    if (TzfBaseFile* file = blobFile(*node); file && !node->srnBlobBlocks.empty()) {
      std::unordered_set<int64_t>& parts = reached[file];
      for (const auto& part : node->srnReachedParts) parts.insert(part.first);
      for (const auto& part : node->srnDeletedRoots) parts.insert(part.first);
    }
  for (auto& node : srcNodes) {
    TzfBaseFile* file = blobFile(*node);
    if (file && !node->srnBlobBlocks.empty()) {
      // The blocks holding a live part that nothing reaches, with their LSNs.
      const std::unordered_set<int64_t>& named = reached[file];
      std::unordered_map<TzfBlockNumber, int64_t> stale;
      for (const auto& [part, lsn] : node->srnLiveBlobParts)
        if (!named.count(part)) stale.emplace(zfHeapRefBlock(part), lsn);
      // Where a deleted record may leave nothing behind, the blocks that miss a part a record of a
      // newer block of records names (see srnStaleBlockRoots).
      if (node->srnSourceCursor->Table()->sbtRecordEngine->DeletedPlacesTakenAtOnce())
        StaleBlocksOfMissingParts(*node, stale);
      if (!stale.empty()) {
        for (const auto& [part, root] : node->srnReachedParts)
          if (root != 0)
            if (const auto it = stale.find(zfHeapRefBlock(part)); it != stale.end())
              node->srnStaleBlockRoots.push_back({root, it->second});
        // One entry per root, with the oldest LSN.
        std::sort(node->srnStaleBlockRoots.begin(), node->srnStaleBlockRoots.end());
        node->srnStaleBlockRoots.erase(
            std::unique(node->srnStaleBlockRoots.begin(), node->srnStaleBlockRoots.end(),
                        [](const auto& a, const auto& b) { return a.first == b.first; }),
            node->srnStaleBlockRoots.end());
        node->srnStaleBlockRoots.shrink_to_fit();
      }
    }
    node->srnLiveBlobParts = {};
    node->srnReachedParts = {};
    node->srnBlobBlocks = {};
    node->srnRootRecordLSNs = {};
  }
}

void TzfServerRecoverContainer::StaleBlocksOfMissingParts(const TzfServerRecoverNode& aNode,
                                                          std::unordered_map<TzfBlockNumber, int64_t>& aStale) {
  std::unordered_map<TzfBlockNumber, int64_t> blocks(aNode.srnBlobBlocks.begin(), aNode.srnBlobBlocks.end());
  std::unordered_set<int64_t> live;
  live.reserve(aNode.srnLiveBlobParts.size());
  for (const auto& part : aNode.srnLiveBlobParts) live.insert(part.first);
  for (const auto& [part, root] : aNode.srnReachedParts) {
    if (root == 0 || live.count(part)) continue;  // a slot the walk cannot vouch for says nothing
    const auto block = blocks.find(zfHeapRefBlock(part));
    if (block == blocks.end()) continue;  // a block whose layout does not check says nothing either
    const auto named = std::lower_bound(aNode.srnRootRecordLSNs.begin(), aNode.srnRootRecordLSNs.end(),
                                        std::pair<int64_t, int64_t>{root, INT64_MIN});
    // A record of an older block than the BLOB block may name a place a later commit freed there
    // (its write of that record lost): the BLOB block is the newer one then.
    if (named != aNode.srnRootRecordLSNs.end() && named->first == root && named->second > block->second)
      aStale.emplace(block->first, block->second);
  }
}

uint32_t TzfServerRecoverContainer::Walk(TzfRecoverCookie& aCookie) {
  // The source's cache misses read ahead while the walk runs; the blocks left over after a group
  // leave the cache with the others (DropSourceBlocks). The memos and BLOBs of the records the
  // walk finds are read wherever the file holds them: a commit cut short may have written them
  // past the used-block count of the block 0 it left (fiSalvageReads).
  struct TReadAhead {
    std::vector<TzfBaseFile*> Files;
    ~TReadAhead() {
      for (TzfBaseFile* file : Files) {
        file->fiReadAheadBlocks = 0;
        file->fiSalvageReads = false;
      }
    }
  } readAhead;
  for (auto& file : srcSourceRootTable->srtFiles) {
    if (!file || file->HasAttribute(zffaTemporary)) continue;
    readAhead.Files.push_back(file.get());
    file->fiReadAheadBlocks = ReadAheadBytes.load() / file->PhysicalBlockBytes();
    file->fiSalvageReads = true;
  }
  NoteNewestRecordLSNs();
  for (size_t f = 0; f < srcFiles.size(); ++f) {
    TzfBaseFile* file = srcFiles[f];
    if (!file) continue;
    srcBlocksRead = srcBlocksWritten = 0;
    aCookie.rcFileIndex = static_cast<int32_t>(f);
    TzfBaseFileHeaderAccessFactory* factory = file->fiHeaderAccessFactory.get();
    const uint32_t bytes = file->PhysicalBlockBytes();
    TzfBlockIteratorResult r = birContinue;
    try {
      r = file->IterateBlocks(
          &aCookie, [&](void*, TzfBlockNumber aBlockNr, PzfBlock aBlock, const TzfBlockReadFailure* aFailure) {
            ++srcBlocksRead;
            TzfBlockIteratorResult answer = birContinue;
            if (aBlock) {
              ++srcBlocksWritten;
              const int32_t id = factory ? factory->GetID(aBlock) : -1;
              TzfServerRecoverNode* node = NodeFor(static_cast<int32_t>(f), id);
              // An owner word that names none of the walked tables (damaged, or naming another
              // owner of the file): the block's own bytes may still say it is a record block of
              // one of them. Where the word names an owner the file can hold, a block signed as
              // other owners sign theirs counts only when it is sound as a record block.
              if (!node)
                node = NodeByLayout(static_cast<int32_t>(f), aBlockNr, aBlock, id > 0 && id <= file->fiMaxID);
              if (node) answer = GroupBlock(aCookie, node, aBlockNr, aBlock, bytes);
            } else {
              LogBlock(static_cast<int32_t>(f), aBlockNr, aFailure ? aFailure->ErrorCode : 0,
                       u"could not be read" + (aFailure && !aFailure->Message.empty() ? u": " + aFailure->Message
                                                                                    : UnicodeString()));
            }
            if (MakeSnapshot(srcBlocksRead, srcBlocksWritten, 0)) {
              aCookie.rcErrorCode = zfErrUpdateAborted;
              answer = birStop;
            }
            return answer;
          });
    } catch (...) {
      try {
        CloseGroup(aCookie);
      } catch (...) {
      }
      throw;
    }
    // The last group of the file is closed also when the walk stopped: what it placed is kept.
    if (CloseGroup(aCookie) != 0) r = birStop;
    if (r == birStop) {
      if (aCookie.rcErrorCode == 0) aCookie.rcErrorCode = zfErrRecoveryFailed;
      break;
    }
    srcBaseBlocksRead = srcCurrentBlocksRead;
    srcBaseBlocksWritten = srcCurrentBlocksWritten;
  }
  return aCookie.rcErrorCode;
}

void TzfServerRecoverContainer::Execute() {
  CopyNamedStreams();
  zfSetTimeout(kRecoverDeadlineMs, true);
  zfSuspendTimeout();
  uint32_t result = 0;
  TzfRecoverCookie cookie;
  cookie.rcContainer = this;
  TzfServerTransContext* context = srcNodes[0]->srnTargetCursor->stcTransContext();
  try {
    result = context->stcTransactionStart(false, false, false, false, false);
    if (result == 0) {
      cookie.rcTransLevel = 1;
      srcBaseBlocksRead = srcBaseBlocksWritten = 0;
      bool keysBuilt = true;
      try {
        DeferKeys();
        Walk(cookie);
      } catch (const std::exception& e) {
        if (cookie.rcErrorCode == 0) cookie.rcErrorCode = srcOwner->asoConvertException(e);
      }
      // The deferred indexes take the keys of whatever records the walk placed, also when it
      // stopped early; with levels still open nothing is committed and no build is needed, nor
      // after a failed build of the unique indexes' trees during the walk.
      if (srcKeysBroken) {
        keysBuilt = false;
      } else if (cookie.rcTransLevel == 1) {
        if (const uint32_t r = BuildDeferredKeys()) {
          keysBuilt = false;
          if (cookie.rcErrorCode == 0) cookie.rcErrorCode = r;
        }
      }
      EndDeferral();
      if (!keysBuilt) {
        // Records whose index is incomplete are not committed; those a group's commit wrote
        // through before (past HeldBytes) are on disk already, and the task's code says it failed.
        for (; cookie.rcTransLevel > 0; --cookie.rcTransLevel) context->stcTransactionRollback();
      }
      // Later inserts never reuse a salvaged auto-increment value, whatever the source's counter said.
      if (keysBuilt && cookie.rcTransLevel == 1)
        for (auto& node : srcNodes)
          if (node->srnMaxAutoInc != 0) {
            const uint32_t r = node->srnTargetCursor->stcRaiseAutoInc(node->srnMaxAutoInc);
            if (r != 0 && cookie.rcErrorCode == 0) cookie.rcErrorCode = r;
          }
      // The records salvaged so far are committed also when the walk stopped early; the walk's
      // own code stands as the result, the commit's when the walk ended clean.
      if (keysBuilt) {
        const uint32_t commit = context->stcTransactionCommit();
        if (commit == 0) --cookie.rcTransLevel;
        if (commit == 0) StartWriteBack();
        result = cookie.rcErrorCode != 0 ? cookie.rcErrorCode : commit;
        if (commit == 0 && cookie.rcTransLevel > 0 && result == 0) result = kUnknownServerCode;
      } else {
        result = cookie.rcErrorCode;
      }
      for (; cookie.rcTransLevel > 0; --cookie.rcTransLevel) context->stcTransactionRollback();
    }
  } catch (const std::exception& e) {
    if (result == 0) result = srcOwner->asoConvertException(e);
  }
  EndDeferral();
  zfResumeTimeout();
  if (result == 0) {
    // A line in the engine log per table for each kind of record the recover changed or set apart.
    const auto logEach = [this](int64_t TzfServerRecoverNode::*aCount, const char16_t* aWhat) {
      for (auto& node : srcNodes)
        if ((*node).*aCount > 0) {
          try {
            srcSourceDatabase->sdFolder->sfServerEngine->seLogWarning(
                u"Recover of \"" + node->srnSourceCursor->Table()->sbtNameInScope + u"\": " +
                rtl::IntToStr((*node).*aCount) + aWhat);
          } catch (...) {
          }
        }
    };
    logEach(&TzfServerRecoverNode::srnNulledRecords,
            u" records held values that could not be read back; those values were set to NULL");
    logEach(&TzfServerRecoverNode::srnTwoVersionRecords,
            u" records of its half-written file crossed the edge of a sector whose write may have been lost; "
            u"they were placed in the failed table");
    srcLostBlobRecords = srcNodes[0]->srnLostBlobRefs;
    std::sort(srcLostBlobRecords.begin(), srcLostBlobRecords.end());
    srcDoubtedBlobs = srcNodes[0]->srnDoubtedBlobs;
    std::sort(srcDoubtedBlobs.begin(), srcDoubtedBlobs.end());
    srcUntrustedRecords = srcNodes[0]->srnUntrustedRefs;
    std::sort(srcUntrustedRecords.begin(), srcUntrustedRecords.end());
  }
  MakeSnapshot(0, 0, result);
}

// ---- TzfServerRecoverTaskInfo -----------------------------------------------------------------

TzfServerRecoverTaskInfo::TzfServerRecoverTaskInfo(TzfServerRecoverContainer* aContainer)
    : TzfServerTaskInfo(aContainer->GetSession(), aContainer->GetTotalBlockCount(), zftpNormal),
      rtiContainer(aContainer) {
  rtiContainer->srcOwner = this;
}

TzfServerRecoverTaskInfo::~TzfServerRecoverTaskInfo() {
  delete rtiContainer;
  rtiContainer = nullptr;
}

const rtl::TClassInfo& TzfServerRecoverTaskInfo::ClassInfo() {
  static const rtl::TClassInfo info{u"TzfServerRecoverTaskInfo", &TzfServerTaskInfo::ClassInfo()};
  return info;
}

void TzfServerRecoverTaskInfo::Execute() { rtiContainer->Execute(); }

// ---- TzfServerDatabase::TableRecover ----------------------------------------------------------

uint32_t TzfServerDatabase::TableRecover(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                         TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (const uint32_t r = zfCheckTableName(aTableName, true, false)) return r;
  // The tables a recovery built stay when its task does not start: the caller sees the code and may
  // delete them.
  return LaunchTask([&](TzfAbstractTaskInfo*& aTask) { return sdTableRecover(aTableName, aPassword, aTask); },
                    aTaskInfo);
}

uint32_t TzfServerDatabase::sdTableRecover(const UnicodeString& aTableName, const UnicodeString& aPassword,
                                           TzfAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  if (aTableName.find(u':') != UnicodeString::npos) return zfErrInvalidParam;
  if (const uint32_t refused = sdRefuseWrite()) return refused;
  if (const uint32_t veto = NotifyExtenders(eaTableRecover, true, {aTableName})) return veto;

  TzfServerDatabase* privateDb = nullptr;
  TzfServerTableCursor* source = nullptr;
  TzfServerTableCursor* recovered = nullptr;
  TzfServerTableCursor* failed = nullptr;
  bool builtRecovered = false, builtFailed = false;
  UnicodeString password;
  const UnicodeString recoveredName = aTableName + u"_Recovered";
  const UnicodeString failedName = aTableName + u"_Failed";
  const uint32_t timeout = atoGetTimeout();
  uint32_t code = 0;
  try {
    code = sdOpenPrivate(nullptr, true, privateDb);
    if (code == 0) {
      TzfIndexTolerantOpen tolerant;  // the walk needs no index: a damaged one does not stop it
      TzfHalfWrittenOpen halfWritten;  // a table a failed commit left half-written is what it salvages
      code = zfOpenTableCursor(privateDb, aTableName, aPassword, omReadOnly, smExclusive, timeout, source);
    }
    if (code == 0) {
      TzfServerRootTable* root = source->Table()->sbtRoot;
      password = root->srtExtractPassword();
      if (root->srtMainFile) root->srtMainFile->fiBufMgr->FreeRetiredViews();
      if (root->srtSnapshotBlockCount > 0) code = zfErrTableOpen;
    }
    if (code == 0) {
      TzfServerRootTable* root = source->Table()->sbtRoot;
      TzfPadlockGuard tables(sdFolder->sfTablesPadlock);
      code = privateDb->sdTableBuild(true, recoveredName, password, root->srtDictionary.get(), root->srtTableScope);
      builtRecovered = code == 0;
      if (code == 0)
        code = zfOpenTableCursor(privateDb, recoveredName, password, omReadWrite, smExclusive, timeout, recovered);
      if (code == 0) {
        TzfDataDictionary fields;
        // Only the fields are taken over, but the failed records are the source's data: they are
        // enciphered as the source and the recovered table are.
        zfAssignFieldsAndEncryption(fields, *root->srtDictionary);
        code = privateDb->sdTableBuild(true, failedName, password, &fields, root->srtTableScope);
        builtFailed = code == 0;
      }
      if (code == 0)
        code = zfOpenTableCursor(privateDb, failedName, password, omReadWrite, smExclusive, timeout, failed);
      if (code == 0) {
        // The container takes the cursors and the private database, also when it raises.
        TzfServerTableCursor *s = source, *r = recovered, *f = failed;
        TzfServerDatabase* p = privateDb;
        source = recovered = failed = nullptr;
        privateDb = nullptr;
        auto* container = new TzfServerRecoverContainer(s, r, f, p);
        try {
          aTaskInfo = zfCreateServerObject<TzfServerRecoverTaskInfo>(container);
        } catch (...) {
          delete container;
          throw;
        }
      }
    }
  } catch (const std::exception& e) {
    code = asoConvertException(e);
    if (code == 0) code = zfErrRecoveryFailed;
  }
  if (code != 0) {
    // Inside out; only the tables this call built are deleted.
    FreeCursor(failed);
    if (builtFailed) sdTableDelete(failedName, password);
    FreeCursor(recovered);
    if (builtRecovered) sdTableDelete(recoveredName, password);
    FreeCursor(source);
    if (privateDb) privateDb->Free();
    if (aTaskInfo) {
      aTaskInfo->Free();
      aTaskInfo = nullptr;
    }
    return code;
  }
  return NotifyExtenders(eaTableRecover, false, {aTableName});
}

}  // namespace zf

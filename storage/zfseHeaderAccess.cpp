/*
 * Formats, reads and checks block 0 of a table file and gives access to its fields and named
 * sections. A factory runs Initialize first: it writes a fresh header or copies the checked fields
 * into the TzfBaseFile, and the other routines rely on the usable block size set there. In a
 * version 2 header the section directory grows upward while sections are carved downward from an
 * upper end, with the encryption area above them; find, create and check go through WalkDirectory.
 * Access objects work on a fetched header block, and those of nested tables send counts and
 * password changes to the root table's header.
 */
#include "storage/zfseHeaderAccess.h"

#include <cstring>

#include "foundation/zfllConst.h"
#include "foundation/zfllErrors.h"
#include "platform/rtl/rtlException.h"

namespace zf {

namespace {

constexpr const char* kUnit = "zfseHeaderAccess";
// Both must match what GetHeaderBlockForID and DeleteBlock write into overflow and map blocks,
// because ValidateBlock holds them against the block's owner ID.
constexpr TzfBlockSignature kSigCHOF{'C', 'H', 'O', 'F'};
constexpr TzfBlockSignature kSigFBMH{'F', 'B', 'M', 'H'};

// Reports damage in the version 2 header layout; a block with the wrong owner or kind raises
// zfErrFileCorrupt instead.
[[noreturn]] void RaiseCorrupt() { throw Ezf2xFileHeaderAccessException(zfErrHeaderCorrupt); }

// An engine name field: a length byte and up to 31 bytes (one character each).
void PutNameField(uint8_t* aField, const rtl::UnicodeString& aName) {
  // A longer name is cut, not refused, and code units from 0x100 up are stored as '?', so only
  // names within these limits read back unchanged.
  const size_t n = aName.size() < kzfHdrNameFieldSize - 1 ? aName.size() : kzfHdrNameFieldSize - 1;
  aField[0] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) aField[1 + i] = aName[i] < 0x100 ? static_cast<uint8_t>(aName[i]) : uint8_t('?');
}

rtl::UnicodeString GetNameField(const uint8_t* aField) {
  const uint8_t n = aField[0];
  // The length byte comes from the file; without this test a damaged one would make the loop read
  // beyond the field into its neighbours.
  if (n > kzfHdrNameFieldSize - 1) throw EzfFileHeaderAccessException(zfErrHeaderCorrupt);
  rtl::UnicodeString s;
  for (uint8_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(aField[1 + i]));
  return s;
}

bool SameNameIC(const uint8_t* aStored, size_t aLen, std::string_view aName) {
  if (aLen != aName.size()) return false;
  for (size_t i = 0; i < aLen; ++i) {
    // Folds ASCII letters only, so the result does not depend on a locale and bytes from 0x80 up
    // must match exactly.
    uint8_t a = aStored[i], b = static_cast<uint8_t>(aName[i]);
    if (a >= 'a' && a <= 'z') a = static_cast<uint8_t>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The section area of a v2 header block: [directory start, upper end). Raises 8961 when the
// encryption header size or the upper end do not fit the usable size.
uint32_t SectionUpper(const uint8_t* aHeader, uint32_t aUsable) {
  const uint32_t e = zfGetLE16(aHeader + kzfHdrEncryptionHeaderSize);
  const uint32_t upper = zfGetLE16(aHeader + kzfHdrSectionUpper);
  // The first test keeps the unsigned subtraction in the second from wrapping. Together they
  // ensure that aUsable - e - 1 lies above the directory start, which the next line depends on.
  if (aUsable < kzfHdrDirectory + 2 || e + 1 > aUsable - kzfHdrDirectory - 1) RaiseCorrupt();
  // The sections may reach up to the encryption area but not into it. With 4076 usable bytes and
  // an area of 48, the largest upper end accepted is 4027.
  if (upper <= kzfHdrDirectory || upper > aUsable - e - 1) RaiseCorrupt();
  return upper;
}

// One walk of the directory. Calls aVisit(pos, nameLen, offset, previous) for every entry until it
// answers true; answers the position of the ending zero byte (or of the entry visited last) and
// the previous section offset there. Every entry must lie before the upper end and point between
// the directory's end and the previous section.
template <typename F>
uint32_t WalkDirectory(const uint8_t* aHeader, uint32_t aUsable, uint32_t& aPrev, F&& aVisit) {
  const uint32_t upper = SectionUpper(aHeader, aUsable);
  // Sections are stored without a size: a section ends where the one registered before it begins,
  // and the first ends at the upper end. That is why the previous offset travels along with the
  // walk.
  aPrev = upper;
  uint32_t pos = kzfHdrDirectory;
  // The walk ends even on damaged data: a non-empty entry moves pos by at least 4 bytes, while
  // aPrev can only stay or fall, so the two must meet.
  for (;;) {
    // The directory, its ending zero byte included, stays in front of every section.
    if (pos >= aPrev) RaiseCorrupt();
    const uint32_t len = aHeader[pos];
    if (len == 0) return pos;
    const uint32_t entryEnd = pos + 1 + len + 2;
    // Tested before the offset is read, so that its two bytes are known to lie in front of the
    // sections.
    if (entryEnd >= aPrev) RaiseCorrupt();
    const uint32_t off = zfGetLE16(aHeader + pos + 1 + len);
    // An offset equal to entryEnd is refused too, because that byte must stay free for the next
    // length byte or the ending zero.
    if (off > aPrev || off <= entryEnd) RaiseCorrupt();
    // Stopping here leaves aPrev at the end of the visited section; a full walk leaves it at the
    // lowest section offset, the top of the free gap.
    if (aVisit(pos, len, off, aPrev)) return pos;
    aPrev = off;
    pos = entryEnd;
  }
}

template <class T>
std::unique_ptr<TzfBaseFileHeaderAccessFactory> MakeFactory(const TzfBlockSignature& aSignature, TzfBaseFile& aFile,
                                                            PzfBlock aHeader) {
  // Initialize can raise; the factory is then destroyed and the caller receives nothing half set
  // up.
  auto f = std::make_unique<T>(aFile);
  f->Initialize(aSignature, aHeader);
  return f;
}

template <class T>
std::unique_ptr<TzfBaseFileHeaderAccess> MakeAccess(TzfBaseFile& aFile, TzfBaseTransaction* aTrans, bool aMarkDirty,
                                                    TzfBlockAccess* aBlockAccess) {
  // Init is called on the finished object, so its ReadHeaderBlock call reaches the override of T;
  // during base construction it would not. The version 2 override looks up a nested table's header
  // block first.
  std::unique_ptr<TzfBaseFileHeaderAccess> a = std::make_unique<T>(aFile, aMarkDirty, aBlockAccess);
  a->Init(aTrans);
  return a;
}

[[noreturn]] void RaiseNotSupported(const char16_t* aOperation, const char16_t* aClass) {
  throw EzfFileHeaderAccessException(zfErrNotSupported, u"%s not supported by %s", {aOperation, aClass});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Section directory

uint16_t zf2xFindHeaderSection(const uint8_t* aHeader, uint32_t aUsable, std::string_view aName, uint8_t aSize) {
  uint32_t prev = 0;
  uint16_t found = 0;
  bool hit = false;
  WalkDirectory(aHeader, aUsable, prev, [&](uint32_t pos, uint32_t len, uint32_t off, uint32_t previous) {
    if (!SameNameIC(aHeader + pos + 1, len, aName)) return false;
    // The size is derived from the neighbouring offset, so a caller asking with a different size
    // than the section was created with gets a corruption error, not a section of unexpected
    // length.
    if (previous - off != aSize) RaiseCorrupt();
    found = static_cast<uint16_t>(off);
    hit = true;
    return true;
  });
  if (!hit) throw Ezf2xFileHeaderAccessException(zfErrObjNotFound);
  return found;
}

uint16_t zf2xCreateHeaderSection(uint8_t* aHeader, uint32_t aUsable, std::string_view aName, uint8_t aSize,
                                 bool aOverwrite) {
  // The length is stored in one byte, and a length of 0 marks the end of the directory, so an
  // empty name would cut off whatever follows it.
  if (aName.empty() || aName.size() > 255) throw Ezf2xFileHeaderAccessException(zfErrInvalidParam);
  uint32_t prev = 0;
  bool exists = false;
  const uint32_t end = WalkDirectory(aHeader, aUsable, prev, [&](uint32_t pos, uint32_t len, uint32_t, uint32_t) {
    exists = SameNameIC(aHeader + pos + 1, len, aName);
    return exists;
  });
  if (exists) {
    if (!aOverwrite) throw Ezf2xFileHeaderAccessException(zfErrNameNotUnique);
    // Overwriting means reusing: the section keeps its place and contents, and the lookup raises
    // if its size differs from aSize.
    return zf2xFindHeaderSection(aHeader, aUsable, aName, aSize);
  }
  const uint32_t len = static_cast<uint32_t>(aName.size());
  // The entry takes len + 3 bytes and the new ending zero one more. For "SubHeaders" with 253
  // bytes, 253 + 10 + 4 = 267 bytes must be free between the ending zero and the lowest section.
  if (prev - end < aSize + len + 4) throw Ezf2xFileHeaderAccessException(zfErrNoMemory, u"File header is full");
  // With the lowest section at 4095, a 253-byte section starts at 3842. Its bytes are not cleared
  // here; GetHeaderBlockForID reads its pair count from them at once and so counts on the zeros of
  // a freshly formatted header.
  const uint16_t offset = static_cast<uint16_t>(prev - aSize);
  aHeader[end] = static_cast<uint8_t>(len);
  std::memcpy(aHeader + end + 1, aName.data(), len);
  zfPutLE16(aHeader + end + 1 + len, offset);
  // The old ending zero has become the length byte of the new entry, so the directory needs a new
  // end; the space test above reserved this byte.
  aHeader[end + 3 + len] = 0;
  return offset;
}

void zf2xCheckSectionDirectory(const uint8_t* aHeader, uint32_t aUsable) {
  uint32_t prev = 0;
  // A visitor that never stops the walk makes it test every entry up to the ending zero; damage
  // surfaces as the exception.
  WalkDirectory(aHeader, aUsable, prev, [](uint32_t, uint32_t, uint32_t, uint32_t) { return false; });
}

uint16_t zf1xHeaderSectionOffset(std::string_view aName) {
  static constexpr struct {
    const char* Name;
    uint16_t Offset;
  } kSections[] = {{"Encryption", 256}, {"Stream", 512}, {"AutoInc", 768},
                   {"Record", 1024},    {"Blob", 1280},  {"Indices", 1536}};
  // Version 1 sections have fixed places and no directory, so a name outside the table cannot be
  // given one and raises.
  for (const auto& s : kSections)
    if (SameNameIC(reinterpret_cast<const uint8_t*>(s.Name), std::strlen(s.Name), aName)) return s.Offset;
  throw Ezf1xFileHeaderAccessException(zfErrNotSupported, u"Custom HeaderSections are not supported in a v1 header");
}

// ---------------------------------------------------------------------------------------------
// Factories

const TzfFileHeaderAccessFactoryClass& TzfCommonFileHeaderAccessFactory::ClassInfo() {
  // Bundles what must be callable before a factory object exists: how to create it, its reserved
  // space per block and its validity check.
  static const TzfFileHeaderAccessFactoryClass info{u"TzfCommonFileHeaderAccessFactory",
                                                    &MakeFactory<TzfCommonFileHeaderAccessFactory>,
                                                    &TzfCommonFileHeaderAccessFactory::ClassAdditionalReservedSpace,
                                                    &TzfCommonFileHeaderAccessFactory::ClassCheckValid};
  return info;
}

const TzfFileHeaderAccessClass& TzfCommonFileHeaderAccessFactory::GetFileHeaderAccessClass() const {
  return TzfCommonFileHeaderAccess::ClassInfo();
}

void TzfCommonFileHeaderAccessFactory::Initialize(const TzfBlockSignature& aSignature, PzfBlock aHeader) {
  TzfBaseFile& file = *bfhafFile;
  // A non-zero signature asks for a new header; an all-zero one means that aHeader already holds a
  // header to be read.
  if (!zfIsZeroSignature(aSignature)) {
    // Must come before the memset: the version 1 factory raises here, and the block then still has
    // its contents.
    CheckHeaderCreation(aHeader, true);
    const uint32_t physical = file.PhysicalBlockBytes();
    std::memset(aHeader, 0, physical);
    zfWriteBlockCommonHeader(aHeader, {aSignature, 0, 0});
    aHeader[kzfHdrBlockSizeCode] = static_cast<uint8_t>(file.fiBlockSize);
    uint32_t usable = physical;
    // The per-block reserve of the engine from the file's own list (server or client).
    if (!file.fiEncryptionEngineName.empty())
      usable -= TzfBaseEncryptionEngine::ReservedSpacePerBlock(file.fiEncryptionEngineName, file.fiForServer,
                                                               file.fiBlockSize);
    // What remains is the part of a block open to data. A 4096-byte block under an engine that
    // reserves 16 bytes leaves 4080, less this format's own reserve.
    usable -= static_cast<uint32_t>(AdditionalReserve());
    zfPutLE32(aHeader + kzfHdrUsableSize, usable);
    file.fiBlockSizeBytes = usable;
    PutNameField(aHeader + kzfHdrEncryptionName, file.fiEncryptionEngineName);
    PutNameField(aHeader + kzfHdrStreamName, file.fiStreamEngineName);
    // Block 0 counts as used, so with an empty free list the first block handed out gets number 1.
    zfPutLE32(aHeader + kzfHdrUsedBlocks, 1);
    file.fiUsedBlocks = 1;
    zfPutLE32(aHeader + kzfHdrFreeCount, 0);
    zfPutLE32(aHeader + kzfHdrFreeHead, kzfNoBlock);
    zfPutLE32(aHeader + kzfHdrEngineVersion, static_cast<uint32_t>(file.fiZofrinVersion));
    return;
  }
  // Reading: every field is checked before the file takes it.
  const uint8_t code = aHeader[kzfHdrBlockSizeCode];
  // Has to precede zfBlockBytes, which needs a valid code; the size checks below build on its
  // result.
  if (!zfIsValidBlockSizeCode(code)) throw EzfFileHeaderAccessException(zfErrHeaderCorrupt);
  const TzfBlockSize blockSize = static_cast<TzfBlockSize>(code);
  const uint32_t physical = zfBlockBytes(blockSize);
  const uint32_t usable = zfGetLE32(aHeader + kzfHdrUsableSize);
  const rtl::UnicodeString encryption = GetNameField(aHeader + kzfHdrEncryptionName);
  const rtl::UnicodeString stream = GetNameField(aHeader + kzfHdrStreamName);
  const uint32_t used = zfGetLE32(aHeader + kzfHdrUsedBlocks);
  const uint32_t formatUsable = physical - static_cast<uint32_t>(AdditionalReserve());
  if (encryption.empty()) {
    if (usable != formatUsable) throw EzfFileHeaderAccessException(zfErrHeaderCorrupt);
  } else {
    // An engine's reserve is small; the exact figure is checked when the engine is known.
    const TzfEncryptionEngineClass* engine = TzfBaseEncryptionEngine::FindEngineClass(encryption, file.fiForServer);
    // With an unknown engine only a window can be tested: for a format size of 4092, values from
    // 3068 to 4092 pass. Testing the upper bound first also keeps usable + 1024 from wrapping.
    if (engine ? usable != formatUsable - engine->ReservedSpacePerBlock(blockSize)
               : (usable > formatUsable || usable + 1024 < formatUsable))
      throw EzfFileHeaderAccessException(zfErrHeaderCorrupt);
  }
  // Block 0 itself is in the count, so zero cannot occur in an intact file.
  if (used < 1) throw EzfFileHeaderAccessException(zfErrHeaderCorrupt);
  // From here on nothing is refused in this method, so a header that fails a check above leaves
  // the file's fields as they were.
  file.fiBlockSize = blockSize;
  file.fiBlockSizeBytes = usable;
  file.fiUsedBlocks = used;
  file.fiEncryptionEngineName = encryption;
  file.fiStreamEngineName = stream;
  file.fiZofrinVersion = static_cast<int32_t>(zfGetLE32(aHeader + kzfHdrEngineVersion));
}

const TzfFileHeaderAccessFactoryClass& Tzf1xFileHeaderAccessFactory::ClassInfo() {
  static const TzfFileHeaderAccessFactoryClass info{u"Tzf1xFileHeaderAccessFactory",
                                                    &MakeFactory<Tzf1xFileHeaderAccessFactory>,
                                                    &Tzf1xFileHeaderAccessFactory::ClassAdditionalReservedSpace,
                                                    &Tzf1xFileHeaderAccessFactory::ClassCheckValid};
  return info;
}

const TzfFileHeaderAccessClass& Tzf1xFileHeaderAccessFactory::GetFileHeaderAccessClass() const {
  return Tzf1xFileHeaderAccess::ClassInfo();
}

void Tzf1xFileHeaderAccessFactory::CheckHeaderCreation(PzfBlock, bool aCreating) {
  // Reached from Initialize before it touches the block. Reading an existing version 1 header does
  // not pass here with aCreating set.
  if (aCreating) throw Ezf1xFileHeaderAccessException(zfErrNotSupported, u"Can't create new files with v1 header");
}

void Tzf1xFileHeaderAccessFactory::ClassCheckValid(TzfDataDictionary&, bool aForBuild) {
  if (aForBuild) throw Ezf1xFileHeaderAccessException(zfErrNotSupported, u"Can't create new files with v1 header");
}

const TzfFileHeaderAccessFactoryClass& Tzf2xFileHeaderAccessFactory::ClassInfo() {
  static const TzfFileHeaderAccessFactoryClass info{u"Tzf2xFileHeaderAccessFactory",
                                                    &MakeFactory<Tzf2xFileHeaderAccessFactory>,
                                                    &Tzf2xFileHeaderAccessFactory::ClassAdditionalReservedSpace,
                                                    &Tzf2xFileHeaderAccessFactory::ClassCheckValid};
  return info;
}

const TzfFileHeaderAccessClass& Tzf2xFileHeaderAccessFactory::GetFileHeaderAccessClass() const {
  return Tzf2xFileHeaderAccess::ClassInfo();
}

void Tzf2xFileHeaderAccessFactory::Initialize(const TzfBlockSignature& aSignature, PzfBlock aHeader) {
  // Runs first because it clears the whole block when creating, which would wipe the fields
  // written below, and because it sets fiBlockSizeBytes.
  TzfCommonFileHeaderAccessFactory::Initialize(aSignature, aHeader);
  TzfBaseFile& file = *bfhafFile;
  const uint32_t usable = file.fiBlockSizeBytes;
  if (!zfIsZeroSignature(aSignature)) {
    const uint32_t e = TzfBaseEncryptionEngine::ReservedHeaderSpace(file.fiEncryptionEngineName, file.fiForServer);
    // The first limit comes from the 16-bit size field, the second keeps at least one byte for the
    // directory's ending zero below the encryption area.
    if (e > 0xFFFF || e + 1 > usable - kzfHdrDirectory - 1)
      throw Ezf2xFileHeaderAccessException(zfErrNoMemory, u"File header is full");
    zfPutLE16(aHeader + kzfHdrEncryptionHeaderSize, static_cast<uint16_t>(e));
    // The sections start out empty, directly below the encryption area. With 4076 usable bytes and
    // e = 48 the upper end is 4027, the area fills 4027 to 4074, and byte 4075 stays outside it.
    zfPutLE16(aHeader + kzfHdrSectionUpper, static_cast<uint16_t>(usable - e - 1));
    zfPutWriterId(aHeader + kzfHdrWriterId, file.fiBufMgr);
    aHeader[kzfHdrDirectory] = 0;
    return;
  }
  // The encryption header and the free-block cache must fit; the directory is checked once the
  // whole block is read (CheckHeader).
  const uint32_t e = zfGetLE16(aHeader + kzfHdrEncryptionHeaderSize);
  if (e + 1 > usable - kzfHdrDirectory - 1) RaiseCorrupt();
  // An engine's area smaller than the engine works on would let it read and write past the area.
  if (e != 0 && !file.fiEncryptionEngineName.empty())
    if (const TzfEncryptionEngineClass* engine =
            TzfBaseEncryptionEngine::FindEngineClass(file.fiEncryptionEngineName, file.fiForServer))
      if (e < engine->ReservedHeaderSpace() + engine->ChecksumSize()) RaiseCorrupt();
  // GetNewBlock and DeleteBlock use this count as an index into the cache, so a larger one would
  // lead them past its last entry.
  if (zfGetLE32(aHeader + kzfHdrFreeCount) > kzfHdrFreeCacheEntries) RaiseCorrupt();
}

void Tzf2xFileHeaderAccessFactory::CheckHeader(const uint8_t* aHeader) {
  zf2xCheckSectionDirectory(aHeader, bfhafFile->fiBlockSizeBytes);
}

void Tzf2xFileHeaderAccessFactory::InitTableChecksum(PzfBlock aHeader, bool aCreating) {
  TzfBaseFile& file = *bfhafFile;
  if (!file.fiEncryptionEngine) {
    file.fiCheckSumSize = 0;
    file.fiChecksum.clear();
    return;
  }
  file.fiCheckSumSize = file.fiEncryptionEngine->ClassType().ChecksumSize();
  // Tested before GetTableChecksum, whose assertion takes the fit for granted. When creating, a
  // misfit is a programming error, because the area was sized from the engine; when opening, it is
  // damage in the file.
  if (file.fiCheckSumSize > zfGetLE16(aHeader + kzfHdrEncryptionHeaderSize)) {
    if (aCreating) rtl::AssertionFailure(kUnit, __LINE__);
    RaiseCorrupt();
  }
  PzfByteArray area = GetTableChecksum(aHeader);
  if (!area) return;
  // A new file's running checksum starts at zero beside its zeroed area, so that every block
  // written from the start is folded into it.
  if (aCreating) std::memset(area, 0, file.fiCheckSumSize);
  // The file's running value continues from the stored one, or from the zeros just written for a
  // new file.
  file.fiChecksum.assign(area, area + file.fiCheckSumSize);
}

int32_t Tzf2xFileHeaderAccessFactory::GetID(const uint8_t* aBlock) {
  // The owner ID lies directly behind the usable part, where GetNewBlock and DeleteBlock of
  // version 2 write it; sections and data must therefore stay below fiBlockSizeBytes.
  return static_cast<int32_t>(zfGetLE32(aBlock + bfhafFile->fiBlockSizeBytes));
}

PzfByteArray Tzf2xFileHeaderAccessFactory::GetEncryptionEngineHeader(PzfBlock aHeader) {
  const uint32_t e = zfGetLE16(aHeader + kzfHdrEncryptionHeaderSize);
  // Callers must expect null: a size of 0 means that the header has no encryption area at all.
  if (e == 0) return nullptr;
  return aHeader + bfhafFile->fiBlockSizeBytes - e - 1;
}

PzfByteArray Tzf2xFileHeaderAccessFactory::GetTableChecksum(PzfBlock aHeader) {
  const uint32_t cs = bfhafFile->fiCheckSumSize;
  if (cs == 0) return nullptr;
  ZF_ASSERT(zfGetLE16(aHeader + kzfHdrEncryptionHeaderSize) >= cs, kUnit);
  // The checksum occupies the tail of the encryption area and the engine's own data the front.
  // With 4076 usable bytes, an area of 64 and a checksum of 16, the area starts at 4011 and the
  // checksum at 4059.
  return aHeader + bfhafFile->fiBlockSizeBytes - cs - 1;
}

void Tzf2xFileHeaderAccessFactory::VerifyID(const uint8_t* aBlock, TzfBlockNumber aBlockNum, int32_t aID) {
  TzfBaseFileHeaderAccessFactory::VerifyID(aBlock, aBlockNum, aID);
  // An expected ID of 0 means that any owner is accepted, so the comparison is skipped.
  if (aID == 0) return;
  const int32_t found = GetID(aBlock);
  if (found != aID)
    throw Ezf2xFileHeaderAccessException(zfErrFileCorrupt, u"Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
                                         {aID, found, bfhafFile->FileName(), zfGetThisBlock(aBlock)});
}

bool Tzf2xFileHeaderAccessFactory::Belongs(const uint8_t* aBlock, TzfBlockNumber aBlockNum, int32_t aID) {
  // The same rule as in VerifyID, 0 matching any owner, but a mismatch is answered with false and
  // not raised.
  return TzfBaseFileHeaderAccessFactory::Belongs(aBlock, aBlockNum, aID) && (aID == 0 || GetID(aBlock) == aID);
}

void Tzf2xFileHeaderAccessFactory::ValidateBlock(const uint8_t* aBlock, TzfBlockNumber aBlockNum) {
  TzfBaseFileHeaderAccessFactory::ValidateBlock(aBlock, aBlockNum);
  const TzfBlockSignature sig = zfGetBlockSignature(aBlock);
  // Block 0 is judged by its signature alone; the owner rules below apply to the other blocks.
  if (zfGetThisBlock(aBlock) == 0) {
    if (sig != zfHeaderSignature2)
      throw Ezf2xFileHeaderAccessException(zfErrFileCorrupt, u"Block 0 has not the correct signature");
    return;
  }
  const int32_t id = GetID(aBlock);
  // The name only for a message: every written block passes here.
  auto name = [this] { return bfhafFile->FileName(); };
  // The two reserved owners are tested before the range, as they sit at the top of the 32-bit
  // range and are not table IDs. Owner 0 passes the range test, which freed blocks need:
  // DeleteBlock leaves them with owner 0.
  if (id == kzfOwnerHeaderOverflow) {
    if (sig != kSigCHOF)
      throw Ezf2xFileHeaderAccessException(
          zfErrFileCorrupt,
          u"Block %d in file \"%s\" has the BlockOwnerID of a child header overflow block but has a signature of \"%s\"",
          {aBlockNum, name(), zfSignatureText(sig)});
  } else if (id == kzfOwnerFreeBlockMap) {
    if (sig != kSigFBMH)
      throw Ezf2xFileHeaderAccessException(
          zfErrFileCorrupt,
          u"Block %d in file \"%s\" has the BlockOwnerID of the free block map but has a signature of \"%s\"",
          {aBlockNum, name(), zfSignatureText(sig)});
  } else if (id < 0 || id > bfhafFile->fiMaxID) {
    throw Ezf2xFileHeaderAccessException(
        zfErrFileCorrupt,
        u"Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. The header "
        u"signature is \"%s\"",
        {bfhafFile->fiMaxID, id, name(), aBlockNum, zfSignatureText(sig)});
  }
}

// ---------------------------------------------------------------------------------------------
// Access classes

const TzfFileHeaderAccessClass& TzfCommonFileHeaderAccess::ClassInfo() {
  static const TzfFileHeaderAccessClass info{u"TzfCommonFileHeaderAccess", &MakeAccess<TzfCommonFileHeaderAccess>};
  return info;
}

uint32_t TzfCommonFileHeaderAccess::UsedBlockCount() {
  // The block counts are kept once per file, in block 0. The header block of a nested table has
  // none of its own, so its access object asks the root's.
  return bfhaMainHeader ? bfhaMainHeader->UsedBlockCount() : zfGetLE32(Header + kzfHdrUsedBlocks);
}

uint32_t TzfCommonFileHeaderAccess::FreeBlockCount() {
  return bfhaMainHeader ? bfhaMainHeader->FreeBlockCount() : zfGetLE32(Header + kzfHdrFreeCount);
}

PzfBlock TzfCommonFileHeaderAccess::GetNewBlock(TzfBaseTransaction*, int32_t, TzfReleaseMethod&) {
  // The common layout does not say how free blocks are recorded; the version 1 and version 2
  // classes replace this with their own scheme.
  RaiseNotSupported(u"GetNewBlock", ClassName());
}

void TzfCommonFileHeaderAccess::DeleteBlock(TzfBaseTransaction*, PzfBlock) { RaiseNotSupported(u"DeleteBlock", ClassName()); }

uint16_t TzfCommonFileHeaderAccess::RegisterHeaderSection(std::string_view, uint8_t, bool, bool) {
  RaiseNotSupported(u"RegisterHeaderSection", ClassName());
}

const TzfFileHeaderAccessClass& Tzf1xFileHeaderAccess::ClassInfo() {
  static const TzfFileHeaderAccessClass info{u"Tzf1xFileHeaderAccess", &MakeAccess<Tzf1xFileHeaderAccess>};
  return info;
}

uint16_t Tzf1xFileHeaderAccess::RegisterHeaderSection(std::string_view aName, uint8_t, bool aCreate, bool) {
  // Nothing is created in version 1, since the sections have fixed places, but asking to create
  // still requires a header fetched for writing. Size and overwrite flag play no part.
  if (aCreate && !bfhaIsDirty) throw Ezf1xFileHeaderAccessException(zfErrWriteErr);
  return zf1xHeaderSectionOffset(aName);
}

const TzfFileHeaderAccessClass& Tzf2xFileHeaderAccess::ClassInfo() {
  static const TzfFileHeaderAccessClass info{u"Tzf2xFileHeaderAccess", &MakeAccess<Tzf2xFileHeaderAccess>};
  return info;
}

uint16_t Tzf2xFileHeaderAccess::RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                                      bool aOverwrite) {
  const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
  // Uses this object's own header block, so a nested table has a directory separate from the
  // root's. The answer is an offset because MarkDirty may replace Header; callers add it to the
  // current pointer.
  if (!aCreate) return zf2xFindHeaderSection(Header, usable, aName, aSize);
  // Creating changes the directory in the block, so the header must have been fetched for writing,
  // through MarkDirty or at construction.
  if (!bfhaIsDirty) throw Ezf2xFileHeaderAccessException(zfErrWriteErr);
  return zf2xCreateHeaderSection(Header, usable, aName, aSize, aOverwrite);
}

void Tzf2xFileHeaderAccess::ChangePassword(const rtl::UnicodeString& aNewPassword) {
  TzfBaseFile& file = *bfhaHeaderFile;
  if (!file.fiEncryptionEngine || !file.fiHeaderAccessFactory) TzfBaseFileHeaderAccess::ChangePassword(aNewPassword);
  // The engine's area lies in block 0: the root table's header for a nested table.
  PzfBlock block0 = bfhaMainHeader ? bfhaMainHeader->Header : Header;
  file.fiEncryptionEngine->ChangePassword(file.fiHeaderAccessFactory->GetEncryptionEngineHeader(block0), aNewPassword);
}

rtl::TUnitInit& zfseHeaderAccessUnit() {
  static rtl::TUnitInit unit(
      "zfseHeaderAccess",
      [] {
        // Ties each header signature to the factory that understands it. The common factory is not
        // registered; it serves as the shared base.
        TzfBaseFileHeaderAccessFactory::Register(Tzf1xFileHeaderAccessFactory::ClassInfo(), zfHeaderSignature1);
        TzfBaseFileHeaderAccessFactory::Register(Tzf2xFileHeaderAccessFactory::ClassInfo(), zfHeaderSignature2);
      },
      [] {
        // Undoes the registrations in reverse order.
        TzfBaseFileHeaderAccessFactory::UnRegister(Tzf2xFileHeaderAccessFactory::ClassInfo());
        TzfBaseFileHeaderAccessFactory::UnRegister(Tzf1xFileHeaderAccessFactory::ClassInfo());
      });
  return unit;
}

}  // namespace zf

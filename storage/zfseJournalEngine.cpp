#include "storage/zfseJournalEngine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/rtl/rtlAnsi.h"
#include "platform/rtl/rtlRegistry.h"
#include "storage/zfsrBlockObjects.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfsrFileHandling.h"
#include "storage/zfsrFileImpl.h"

namespace zf {

const TzfJournalEngineClass* zfJournalEngineClassSetting = nullptr;
TzfJournalCheckCallback zfJournalCheckCallback;
TzfJournalCrashHook zfJournalCrashHook;

namespace {

constexpr uint8_t kBeforeImage = 0xFF;
// Byte 10 of a record: 1 a block new in its commit (zeros follow), 2 a file record (no image).
constexpr uint8_t kNoImage = 1;
constexpr uint8_t kFileRecord = 2;
constexpr uint32_t kNameField = 12;
constexpr uint32_t kRecordLSN = 268;
constexpr uint32_t kRecordCheck = 276;
// A flag in the kind word above the kind (an older build takes such a header for damaged and never
// replays the journal): written in one call, header first, and synced (a fail-safe journal) or not
// (a plain commit's, on files the write-out marks half-written) before any table file is written; a
// call cut short is judged by the files.
constexpr uint32_t kKindOneWrite = 1u << 8;
// A flag of a plain commit's journal: each image is checked in four interleaved lanes (WideSum),
// not in one chain (an older build takes such a header for damaged and never replays it).
constexpr uint32_t kKindWideCheck = 1u << 9;
// A flag of any journal: each file record is followed by kFileFacts bytes that name the states of
// its file the commit found and leaves (an older build takes such a header for damaged and never
// replays the journal; a journal without it is judged by the LSNs alone).
constexpr uint32_t kKindFileFacts = kzfJournalKindFileFacts;
constexpr uint32_t kKindFlags = kKindOneWrite | kKindWideCheck | kKindFileFacts;
// The kind of a header's kind word (its flags aside), and whether the word is one this build writes.
uint32_t KindOf(uint32_t aWord) { return aWord & ~kKindFlags; }
bool KnownKind(uint32_t aWord) {
  return KindOf(aWord) <= 2 && (KindOf(aWord) == 2 || (aWord & kKindWideCheck) == 0);
}
// What follows a file record under kKindFileFacts: the writer identity its block 0 held before the
// commit (zeros: none, an older build's file or a version 1 file), the one the commit's block 0
// carries, and flags.
constexpr uint32_t kFileFacts = kzfJournalFileFactsSize;
constexpr uint32_t kFactFoundId = 0;
constexpr uint32_t kFactLeftId = 16;
constexpr uint32_t kFactFlags = 32;
// The file carried the unsynced mark on the device through the commit's write-out (it was set
// before, and only a sync of the file after the write-out clears it): a block 0 that holds the
// LSN the commit left without the mark was synced since.
constexpr uint8_t kFactUnsyncedMark = 1;
// The file carried the unsynced mark on the device when the commit read the state it found (a
// fail-safe commit's record, written before its write-out): writes of earlier commits may not be on
// the device, which may hold an older state of the file, by whichever writer left it, marked.
constexpr uint8_t kFactFoundUnsynced = 2;
// With kFactFoundUnsynced: the writer identity block 0 held when the unsynced mark was set (the last
// state known on the device) follows the flags, its first kFactSyncedIdBytes bytes. Only a file under
// that identity can be an older state of the commit's own files.
constexpr uint8_t kFactSyncedIdNoted = 4;
constexpr uint32_t kFactSyncedId = 33;
constexpr uint32_t kFactSyncedIdBytes = kFileFacts - kFactSyncedId;
// Header fields after the signature.
constexpr uint32_t kHdrCount = 4;
constexpr uint32_t kHdrKind = 8;
constexpr uint32_t kHdrLayout = 12;
constexpr uint32_t kHdrNonce = 16;
constexpr uint32_t kHdrCheck = 20;
constexpr uint32_t kHdrLSN = 24;
constexpr uint32_t kLayout = 2;
// The layout before the header carried a check: a 12-byte header, 268-byte record headers.
constexpr uint32_t kOldHeaderSize = 12;
constexpr uint32_t kOldRecordHeaderSize = 268;

rtl::TNameRegistry<const TzfJournalEngineClass*>& Registry() {
  static rtl::TNameRegistry<const TzfJournalEngineClass*> r;
  return r;
}

bool HasSig(const uint8_t* aBytes, const char* aSig) { return std::memcmp(aBytes, aSig, 4) == 0; }

[[noreturn]] void RaiseBadRecord(const UnicodeString& aFile, int64_t aOffset, const char16_t* aWhy) {
  throw Ezf1xJournalEngineException(zfErrReadErr, u"The journal \"%s\" holds a damaged record at offset %d: %s",
                                    {aFile, aOffset, UnicodeString(aWhy)});
}

// The check of aCount bytes, seeded by aSeed (chained: the check of a record header seeds that of
// its image).
uint32_t Sum(uint64_t aSeed, const uint8_t* aBytes, size_t aCount) {
  uint64_t h = (aSeed + aCount) * 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; i + 8 <= aCount; i += 8) {
    h = (h ^ zfGetLE64(aBytes + i)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  for (size_t k = 0; i + k < aCount; ++k) tail |= uint64_t(aBytes[i + k]) << (8 * k);
  h = (h ^ tail ^ (aCount - i)) * 0xC4CEB9FE1A85EC53ull;
  return uint32_t(h ^ (h >> 32));
}

// Sum's mix in four lanes over interleaved 8-byte words (each lane its own seed), folded into the
// check of the tail: as strong a check, about four times the speed over an image (the lanes do not
// wait on one another's multiply).
uint32_t WideSum(uint64_t aSeed, const uint8_t* aBytes, size_t aCount) {
  constexpr uint64_t kSpread = 0x9E3779B97F4A7C15ull, kMix = 0xFF51AFD7ED558CCDull;
  // Four variables, not an array: the compiler keeps each chain in a register of its own.
  uint64_t a = (aSeed + aCount) * kSpread, b = (aSeed + aCount + 1) * kSpread, c = (aSeed + aCount + 2) * kSpread,
           d = (aSeed + aCount + 3) * kSpread;
  size_t i = 0;
  for (; i + 32 <= aCount; i += 32) {
    a = (a ^ zfGetLE64(aBytes + i)) * kMix;
    b = (b ^ zfGetLE64(aBytes + i + 8)) * kMix;
    c = (c ^ zfGetLE64(aBytes + i + 16)) * kMix;
    d = (d ^ zfGetLE64(aBytes + i + 24)) * kMix;
    a ^= a >> 29;
    b ^= b >> 29;
    c ^= c >> 29;
    d ^= d >> 29;
  }
  uint64_t g = a;
  for (const uint64_t lane : {b, c, d}) {
    g = (g ^ lane) * kMix;
    g ^= g >> 29;
  }
  return Sum(g, aBytes + i, aCount - i);
}

uint32_t HeaderSum(const uint8_t* aHeader) {
  uint8_t copy[kzfJournalHeaderSize];
  std::memcpy(copy, aHeader, sizeof copy);
  zfPutLE32(copy + kHdrCheck, 0);
  return Sum(zfGetLE32(aHeader + kHdrNonce), copy, sizeof copy);
}

// The check of a record: its header's first bytes, then its image (aWide: an image in lanes; a
// file record, without image, is checked alike either way).
uint32_t RecordSum(uint32_t aNonce, const uint8_t* aHeader, const uint8_t* aImage, uint32_t aImageBytes,
                   bool aWide = false) {
  const uint32_t head = Sum(aNonce, aHeader, kRecordCheck);
  return aWide && aImageBytes > 0 ? WideSum(head, aImage, aImageBytes) : Sum(head, aImage, aImageBytes);
}

// A random value per commit: records of another commit (a journal file reused, or bytes that
// never reached the device) never check under it.
uint32_t NewNonce() {
  static std::atomic<uint64_t> state{[] {
    std::random_device device;
    return (uint64_t(device()) << 32) ^ device() ^ uint64_t(::getpid()) ^ uint64_t(std::time(nullptr));
  }()};
  uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  const uint32_t n = uint32_t(z ^ (z >> 31));
  return n != 0 ? n : 1;
}

// The complete header of a journal of aCount records (aCount 0: not complete).
void PutHeader(uint8_t* aHeader, uint32_t aCount, uint32_t aKind, uint32_t aNonce, TzfLSN aLSN) {
  std::memset(aHeader, 0, kzfJournalHeaderSize);
  std::memcpy(aHeader, "ZFJH", 4);
  zfPutLE32(aHeader + kHdrCount, aCount);
  zfPutLE32(aHeader + kHdrKind, aKind);
  zfPutLE32(aHeader + kHdrLayout, kLayout);
  zfPutLE32(aHeader + kHdrNonce, aNonce);
  zfPutLE64(aHeader + kHdrLSN, uint64_t(aLSN));
  zfPutLE32(aHeader + kHdrCheck, HeaderSum(aHeader));
}

// Starts the record header aHeader of a block of aFile: signature, size code and the file's name
// (without its folder); raises when the name cannot be stored.
void StartRecord(uint8_t* aHeader, const TzfBaseFile& aFile) {
  std::memset(aHeader, 0, kzfJournalRecordHeaderSize);
  std::memcpy(aHeader, "ZFJR", 4);
  aHeader[8] = uint8_t(aFile.fiBlockSize);
  const UnicodeString name = rtl::ExtractFileName(aFile.fiName);
  const rtl::AnsiString ansi = rtl::UnicodeToAnsi(name);
  if (ansi.Length() == 0 || ansi.Length() > 255 || rtl::AnsiToUnicode(ansi) != name)
    throw Ezf1xJournalEngineException(zfErrInvalidTableName, u"The table file name \"%s\" cannot be journalled", {name});
  aHeader[kNameField] = uint8_t(ansi.Length());
  std::memcpy(aHeader + kNameField + 1, ansi.View().data(), ansi.Length());
}

// Makes the started record header aHeader the file record: the file's length before the commit
// (blocks) and the LSN its block 0 held; its check covers the facts that follow it (aFacts, none
// when nil), checked in lanes with aWide.
void EndFileRecord(uint8_t* aHeader, uint32_t aBlocksBefore, TzfLSN aLSNBefore, uint32_t aNonce,
                   const uint8_t* aFacts = nullptr, bool aWide = false) {
  zfPutLE32(aHeader + 4, aBlocksBefore);
  aHeader[9] = kBeforeImage;
  aHeader[10] = kFileRecord;
  zfPutLE64(aHeader + kRecordLSN, uint64_t(aLSNBefore));
  zfPutLE32(aHeader + kRecordCheck, RecordSum(aNonce, aHeader, aFacts, aFacts ? kFileFacts : 0, aWide));
}

// The writer identity a block 0 (aBytes of it read) holds: zeros for a format without one.
void WriterIdOf(const uint8_t* aBlock0, size_t aBytes, uint8_t* aOut) {
  std::memset(aOut, 0, kzfWriterIdBytes);
  if (aBytes >= kzfHdrWriterId + kzfWriterIdBytes && HasSig(aBlock0, "ZF!2"))
    std::memcpy(aOut, aBlock0 + kzfHdrWriterId, kzfWriterIdBytes);
}

// The facts of aFile's file record: the identity its block 0 aFound (aFoundBytes read) holds, the
// one the commit leaves, and the flags aFlags (kFactUnsyncedMark, kFactFoundUnsynced).
void PutFileFacts(uint8_t* aFacts, const TzfBaseFile& aFile, const uint8_t* aFound, size_t aFoundBytes,
                  uint8_t aFlags) {
  std::memset(aFacts, 0, kFileFacts);
  WriterIdOf(aFound, aFoundBytes, aFacts + kFactFoundId);
  if (aFile.fiHeaderAccessFactory && aFile.fiHeaderAccessFactory->WriterIdOffset() >= 0)
    zfPutWriterId(aFacts + kFactLeftId, aFile.fiBufMgr);
  else
    std::memcpy(aFacts + kFactLeftId, aFacts + kFactFoundId, kzfWriterIdBytes);
  aFacts[kFactFlags] = aFlags;
}

// The head of block 0 of aFile on disk, as far as the writer identity (zeros where it holds none).
struct TDiskHead {
  uint8_t Bytes[kzfHdrWriterId + kzfWriterIdBytes] = {};
  size_t Read = 0;
  TzfLSN LSN() const { return Read >= kzfBlockCommonHeaderSize ? zfGetBlockLSN(Bytes) : 0; }
};
TDiskHead DiskHead(TzfBaseFile& aFile) {
  TDiskHead h;
  const uint32_t got = aFile.ReadFileAt(0, sizeof h.Bytes, h.Bytes);
  h.Read = got;
  if (got < kzfBlockCommonHeaderSize) h.Read = 0;
  return h;
}

// What is wrong with a record header as read (nullptr: nothing).
const char16_t* RecordHeaderFault(const uint8_t* aHeader) {
  if (!HasSig(aHeader, "ZFJR")) return u"no record signature";
  if (!zfIsValidBlockSizeCode(aHeader[8])) return u"an invalid block size code";
  const uint8_t kind = aHeader[9], noImage = aHeader[10];
  if ((kind != 0 && kind != kBeforeImage) || noImage > kFileRecord || aHeader[11] != 0 ||
      (noImage != 0 && kind != kBeforeImage))
    return u"invalid image flags";
  if (aHeader[kNameField] == 0) return u"no table file name";
  return nullptr;
}

// The bytes that follow a record header of a journal of kind word aKind: the image, or after a file
// record its facts (none without them).
uint32_t ImageBytes(const uint8_t* aHeader, uint32_t aKind) {
  if (aHeader[10] == kFileRecord) return (aKind & kKindFileFacts) != 0 ? kFileFacts : 0;
  return zfBlockBytes(TzfBlockSize(aHeader[8]));
}

UnicodeString StoredName(const uint8_t* aHeader) {
  return rtl::AnsiToUnicode(
      rtl::AnsiString(std::string(reinterpret_cast<const char*>(aHeader + kNameField + 1), aHeader[kNameField])));
}

UnicodeString WithDelimiter(const UnicodeString& aPath) {
  if (aPath.empty() || aPath.back() == kzfPathDelim) return aPath;
  return aPath + kzfPathDelim;
}

// Reads aCount bytes at aAt whole.
bool ReadAt(int aFd, int64_t aAt, size_t aCount, uint8_t* aOut) {
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  while (aCount > 0) {
    const ssize_t n = calls.PRead(aFd, aOut, aCount, off_t(aAt));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    aOut += n;
    aCount -= size_t(n);
    aAt += n;
  }
  return true;
}

// Checks a target named by a record: a plain name (or a name in the journal's folder).
UnicodeString ResolveTarget(const UnicodeString& aStored, const UnicodeString& aFolder, const UnicodeString& aJournal,
                            int64_t aOffset) {
  UnicodeString name = aStored;
  const size_t cut = name.find_last_of(u"/\\");
  if (cut != UnicodeString::npos) {
    UnicodeString folder = name.substr(0, cut + 1);
    if (!folder.empty() && folder.back() == u'\\') folder.back() = kzfPathDelim;
    if (folder != aFolder) RaiseBadRecord(aJournal, aOffset, u"the table file lies in another folder");
    name = name.substr(cut + 1);
  }
  if (name.empty() || name == u"." || name == u"..") RaiseBadRecord(aJournal, aOffset, u"no table file name");
  return aFolder + name;
}

// What a target table file is: its size code, how many blocks it holds and its block 0's LSN.
struct TTargetInfo {
  uint8_t SizeCode;
  uint64_t Blocks;
  TzfLSN LSN;
  // Block 0 holds the half-written mark of a write-out that overwrites blocks.
  bool Writing = false;
  // No file under the name: the table was deleted since (or its working table dropped).
  bool Absent = false;
  // Block 0's mark byte (any value but 0 is a mark) and its writer identity (zeros: none).
  uint8_t Mark = 0;
  std::array<uint8_t, kzfWriterIdBytes> Id{};
};

// The header signature at the start of a block 0.
TzfBlockSignature SignatureOf(const uint8_t* aBlock0) {
  TzfBlockSignature sig;
  std::memcpy(sig.data(), aBlock0, sig.size());
  return sig;
}

// An existing table file (block 0 carries a registered header signature), or none under the name;
// a file that is no table file raises a damaged record, one that cannot be looked at now raises
// what failed.
TTargetInfo InspectTarget(const UnicodeString& aTarget, const UnicodeString& aJournal, int64_t aOffset) {
  struct stat st {};
  if (::stat(rtl::u8(aTarget).c_str(), &st) != 0) {
    if (errno == ENOENT) return {0, 0, 0, false, true, 0, {}};
    throw Ezf1xJournalEngineException(zfErrReadErr, u"The table file \"%s\" cannot be looked at (error %d)",
                                      {aTarget, errno});
  }
  if (!S_ISREG(st.st_mode)) RaiseBadRecord(aJournal, aOffset, u"the target is not a table file");
  std::unique_ptr<TzfBaseFile> f = TzfBaseFile::Alloc(false, aTarget, nullptr);
  f->OpenFile(omReadOnly, smShareRead, false, false);
  uint8_t head[kzfHdrWriterId + kzfWriterIdBytes] = {};
  static_assert(sizeof(head) > kzfBlockCommonHeaderSize && sizeof(head) > kzfHdrHalfWritten);
  const uint32_t got = f->ReadFileAt(0, sizeof(head), head);
  const int64_t size = f->FileSize();
  f->CloseFile();
  TzfBlockSignature sig;
  std::memcpy(sig.data(), head, 4);
  if (got != sizeof(head) || !TzfBaseFileHeaderAccessFactory::FindFactoryClass(sig) ||
      !zfIsValidBlockSizeCode(head[kzfBlockCommonHeaderSize]))
    RaiseBadRecord(aJournal, aOffset, u"the target is not a table file");
  const uint8_t code = head[kzfBlockCommonHeaderSize];
  TTargetInfo info{code, uint64_t(size) >> zfBlockShift(TzfBlockSize(code)), zfGetBlockLSN(head),
                   head[kzfHdrHalfWritten] == kzfMarkWriting, false, head[kzfHdrHalfWritten], {}};
  WriterIdOf(head, got, info.Id.data());
  return info;
}

// ---- the one reader of journals --------------------------------------------------------------

// What a journal file is, judged the same way for its replay and for the refusal of its tables.
enum class TJournalState {
  jsIncomplete,   // its commit never wrote a table file (or its commit point was passed): removed
  jsNoHeader,     // zeros where the header belongs: a header that never reached the device, removed
  jsNotAJournal,  // another file under a journal's name: left as it is
  jsDamaged,      // complete but not whole or not its commit's: refuses the tables its whole records name
  jsStale,        // whole, but a later commit wrote a file it names: removed, never applied
  jsForeign,      // whole, but the files under its names are not the ones its commit wrote (a restore,
                  // a copy): set aside, never applied, and no refusal of their tables
  jsPending,      // whole and current as far as could be seen, but a table file could not be read now
  jsCurrent       // whole, and every file it names holds what its commit found or left: replayed
};

struct TJournalImage {
  UnicodeString Target;
  uint32_t Block;
  int64_t At;
  uint32_t Size;
  bool Before;
};

struct TJournalVerdict {
  TJournalState State = TJournalState::jsNotAJournal;
  uint32_t Kind = 0;
  TzfLSN LSN = 0;
  // The damage lies in the header: nothing of its records can be read.
  bool HeaderDamage = false;
  // Damaged, though every record of it is whole: a file it names holds no state its commit found
  // or left (older, gone, or another's beside files of its own), so it cannot be replayed.
  bool FilesDiffer = false;
  // The names (as stored, without folder, each once, in record order) of the whole records.
  std::vector<UnicodeString> Targets;
  // Records that could not be read whole may name a file Targets does not: any of the folder (unless
  // a later commit of the journal's writer left every other table file unmarked).
  bool NamesUnread = false;
  // Of a stale journal of a commit without a fail-safe journal (before images): the files that
  // still hold the state its commit found under the half-written mark its write-out set, so they
  // may hold torn writes of that commit: their images and lengths are put back before it goes.
  std::vector<UnicodeString> PutBack;
  UnicodeString Damage;
  std::vector<TJournalImage> Images;
  // The files and their lengths before the commit, in blocks (Block), with the block bytes (Size).
  std::vector<TJournalImage> Files;
};

void NoteTarget(TJournalVerdict& aVerdict, const uint8_t* aHeader) {
  UnicodeString name = StoredName(aHeader);
  const size_t cut = name.find_last_of(u"/\\");
  if (cut != UnicodeString::npos) name = name.substr(cut + 1);
  if (std::find(aVerdict.Targets.begin(), aVerdict.Targets.end(), name) == aVerdict.Targets.end())
    aVerdict.Targets.push_back(name);
}

// A complete journal of the older layout: never replayed, its records give the names it holds.
void JudgeOldLayout(int aFd, int64_t aSize, TJournalVerdict& aVerdict) {
  aVerdict.State = TJournalState::jsDamaged;
  aVerdict.Damage = u"an older layout without checks, which is never replayed";
  uint8_t h[kOldRecordHeaderSize];
  int64_t pos = kOldHeaderSize;
  while (aSize - pos >= int64_t(kOldRecordHeaderSize)) {
    if (!ReadAt(aFd, pos, sizeof h, h) || !HasSig(h, "ZFJR") || !zfIsValidBlockSizeCode(h[8]) || h[kNameField] == 0 ||
        h[10] > kFileRecord)
      break;
    const int64_t image = h[10] == kFileRecord ? 0 : zfBlockBytes(TzfBlockSize(h[8]));
    if (aSize - pos - int64_t(sizeof h) < image) break;
    NoteTarget(aVerdict, h);
    pos += int64_t(sizeof h) + image;
  }
  // Bytes behind the last record read may be records that name other files.
  aVerdict.NamesUnread = pos != aSize;
}

// What a file a journal names holds, against the states its commit found and left.
enum class TFileHolds {
  fhFound,  // the state the commit found
  fhLeft,   // the state the commit left
  fhLater,  // a state a later commit of the same writer left: the journal is stale
  fhOlder,  // an older state of its own, marked: writes of earlier commits lost
  fhOther   // none of its states: another file under its name (a restore, a copy)
};

// aInfo judged by the LSN the commit found (aFound) and its own (aLSN), and with the file record's
// facts (aFacts, nil for a journal without them: by the LSNs alone, as they were always judged) by
// the writer identities beside them.
TFileHolds JudgeFile(const TTargetInfo& aInfo, TzfLSN aFound, TzfLSN aLSN, const uint8_t* aFacts) {
  const TzfLSN left = std::max(aFound, aLSN), now = aInfo.LSN;
  if (!aFacts) {
    if (now == aFound || now == left) return now == aFound ? TFileHolds::fhFound : TFileHolds::fhLeft;
    return now > aFound ? TFileHolds::fhLater : TFileHolds::fhOlder;
  }
  const bool foundId = std::memcmp(aInfo.Id.data(), aFacts + kFactFoundId, kzfWriterIdBytes) == 0;
  const bool leftId = std::memcmp(aInfo.Id.data(), aFacts + kFactLeftId, kzfWriterIdBytes) == 0;
  if (now == aFound && foundId) return TFileHolds::fhFound;
  if (now == left && leftId) return TFileHolds::fhLeft;
  // The writer's LSNs never repeat: a later one under its identity is a later commit of its own.
  if (now > left && leftId) return TFileHolds::fhLater;
  // An older state of the same writer is a restore of an earlier backup, unless block 0 carries a
  // mark: then the device lost writes of earlier commits (the file is refused by its mark). So does
  // an older marked state of another writer (the one before the commit's own earlier ones) when
  // the commit found the file marked unsynced, if it is the writer of the state the device held
  // when the mark was set: another's is a file of another run under the name (a restore, a copy).
  const uint8_t flags = aFacts[kFactFlags];
  const bool syncedId = (flags & kFactFoundUnsynced) != 0 &&
                        ((flags & kFactSyncedIdNoted) == 0 ||
                         std::memcmp(aInfo.Id.data(), aFacts + kFactSyncedId, kFactSyncedIdBytes) == 0);
  if (now < aFound && aInfo.Mark != kzfMarkNone && (foundId || syncedId)) return TFileHolds::fhOlder;
  return TFileHolds::fhOther;
}

TJournalVerdict JudgeJournal(int aFd, const UnicodeString& aFile, const UnicodeString& aFolder) {
  TJournalVerdict v;
  struct stat st {};
  uint8_t h[kzfJournalHeaderSize] = {};
  if (zfFileSystemCalls().FStat(aFd, &st) != 0) {
    v.State = TJournalState::jsPending;
    v.Damage = rtl::Format(u"its size cannot be read (error %d)", {errno});
    return v;
  }
  const int64_t size = st.st_size;
  const size_t n = size_t(std::clamp<int64_t>(size, 0, kzfJournalHeaderSize));
  if (!ReadAt(aFd, 0, n, h)) {
    v.State = TJournalState::jsPending;
    v.Damage = u"its header cannot be read";
    return v;
  }
  if (std::memcmp(h, "ZFJH", std::min<size_t>(n, 4)) != 0) {
    v.State = std::all_of(h, h + n, [](uint8_t b) { return b == 0; }) ? TJournalState::jsNoHeader
                                                                        : TJournalState::jsNotAJournal;
    return v;
  }
  // The count of records is 0 until the commit's records are written, and again once its commit
  // point is passed; a cut-short header with no byte of it set is one of a commit that wrote nothing.
  if (std::all_of(h + std::min<size_t>(n, kHdrCount), h + std::min<size_t>(n, kHdrCount + 4),
                  [](uint8_t b) { return b == 0; })) {
    v.State = TJournalState::jsIncomplete;
    return v;
  }
  v.State = TJournalState::jsDamaged;
  if (n >= kOldHeaderSize && (n < kHdrLayout + 4 || HasSig(h + kHdrLayout, "ZFJR"))) {
    JudgeOldLayout(aFd, size, v);
    return v;
  }
  v.HeaderDamage = true;
  if (n < kzfJournalHeaderSize) {
    v.Damage = rtl::Format(u"a header cut short (%d bytes)", {size});
    return v;
  }
  if (zfGetLE32(h + kHdrLayout) != kLayout || HeaderSum(h) != zfGetLE32(h + kHdrCheck)) {
    v.Damage = u"a damaged header";
    return v;
  }
  const uint32_t kindWord = zfGetLE32(h + kHdrKind);
  v.Kind = KindOf(kindWord);
  v.LSN = TzfLSN(zfGetLE64(h + kHdrLSN));
  if (!KnownKind(kindWord)) {
    v.Damage = rtl::Format(u"a damaged header (journal kind %d)", {kindWord});
    return v;
  }
  v.HeaderDamage = false;
  const uint32_t count = zfGetLE32(h + kHdrCount), nonce = zfGetLE32(h + kHdrNonce);
  // Pass 1: every record whole and checked under the header's value.
  struct TRecord {
    int64_t At;
    uint8_t Header[kzfJournalRecordHeaderSize];
    // A file record's facts (kKindFileFacts), once its check held.
    uint8_t Facts[kFileFacts];
    bool FactsChecked;
  };
  std::vector<TRecord> records;
  std::vector<uint8_t> image;
  // The names of records that fail their check: such a record may name a file no whole record does.
  std::vector<UnicodeString> unchecked;
  // A journal written in one call, its header first (a plain commit's on marked files, a fail-safe
  // commit's whose records went out with its header): one cut short leaves a count of records that
  // do not all check, and no table file written yet. It is stale when its first record checks and
  // the file it names still holds, unmarked, the LSN the commit found (the write-out marks every
  // file of the journal before it overwrites a block, and a file's block 0, written last, gives it
  // the commit's LSN; a fail-safe commit marks its files as journalled).
  auto tornBeforeWriteOut = [&] {
    if ((kindWord & kKindOneWrite) == 0 || records.empty() ||
        records[0].At != int64_t(kzfJournalHeaderSize))
      return false;
    const uint8_t* rh = records[0].Header;
    const TzfLSN found = TzfLSN(zfGetLE64(rh + kRecordLSN));
    if (rh[10] != kFileRecord || found >= v.LSN) return false;
    try {
      const TTargetInfo info =
          InspectTarget(ResolveTarget(StoredName(rh), WithDelimiter(aFolder), aFile, records[0].At), aFile, records[0].At);
      if (info.Absent || info.SizeCode != rh[8] || info.LSN != found || info.Writing ||
          info.Mark == kzfMarkJournalled)
        return false;
      if ((kindWord & kKindFileFacts) != 0 &&
          std::memcmp(info.Id.data(), records[0].Facts + kFactFoundId, kzfWriterIdBytes) != 0)
        return false;
    } catch (const std::exception&) {
      return false;
    }
    v.State = TJournalState::jsStale;
    return true;
  };
  // Records that could not be read may name any table file of the folder, unless every table file
  // that no whole record's table holds carries, unmarked, a later LSN of the writer the whole file
  // records name (the same cache, whose LSNs only grow): that cache committed to the file after this
  // commit, and a block 0 of its own reaches the device unmarked only once the file was synced (the
  // unsynced mark cleared) or as a fail-safe commit's last write, whose journal puts back what it
  // found when its sync did not end. Either way this commit's writes to the file are on the device,
  // or the file is refused by what it holds then: the unread records can name no file left torn.
  // A folder with no such file besides the named tables keeps the journal naming any table.
  auto restLeftByALaterCommit = [&] {
    std::array<uint8_t, kzfWriterIdBytes> writer{};
    bool named = false;
    for (const TRecord& rec : records) {
      if (!rec.FactsChecked) continue;
      if (named && std::memcmp(writer.data(), rec.Facts + kFactLeftId, kzfWriterIdBytes) != 0) return false;
      std::memcpy(writer.data(), rec.Facts + kFactLeftId, kzfWriterIdBytes);
      named = true;
    }
    if (!named || std::all_of(writer.begin(), writer.end(), [](uint8_t b) { return b == 0; })) return false;
    const auto tableOf = [](const UnicodeString& aName) {
      const size_t dot = aName.rfind(u'.');
      return dot == UnicodeString::npos ? aName : aName.substr(0, dot);
    };
    const UnicodeString suffix = UnicodeString(u".") + kzfJournalExtension;
    std::error_code ec;
    size_t spared = 0;
    // A folder that cannot be listed whole leaves every table named.
    std::filesystem::directory_iterator entries(rtl::u8(aFolder), ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
      const std::filesystem::directory_entry& entry = *entries;
      std::error_code typeError;
      if (!entry.is_regular_file(typeError)) {
        if (typeError) return false;
        continue;
      }
      const UnicodeString name = rtl::u16(entry.path().filename().string());
      if (name.size() > suffix.size() && rtl::SameText(name.substr(name.size() - suffix.size()), suffix)) continue;
      if (std::any_of(v.Targets.begin(), v.Targets.end(),
                      [&](const UnicodeString& aTarget) { return rtl::SameText(tableOf(aTarget), tableOf(name)); }))
        continue;
      uint8_t head[kzfHdrWriterId + kzfWriterIdBytes] = {};
      const int fd = zfFileSystemCalls().Open(entry.path().c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (fd < 0) return false;
      // No table file (the folder's configuration, a marker, a journal set aside): nothing to mark.
      const bool table = ReadAt(fd, 0, kzfBlockCommonHeaderSize + 1, head) &&
                         TzfBaseFileHeaderAccessFactory::FindFactoryClass(SignatureOf(head)) &&
                         zfIsValidBlockSizeCode(head[kzfBlockCommonHeaderSize]);
      const bool read = table && ReadAt(fd, 0, sizeof head, head);
      zfFileSystemCalls().Close(fd);
      if (!table) continue;
      ++spared;
      uint8_t id[kzfWriterIdBytes];
      if (read) WriterIdOf(head, sizeof head, id);
      if (!read || head[kzfHdrHalfWritten] != kzfMarkNone || zfGetBlockLSN(head) <= v.LSN ||
          std::memcmp(id, writer.data(), kzfWriterIdBytes) != 0)
        return false;
    }
    return !ec && spared > 0;
  };
  int64_t pos = kzfJournalHeaderSize;
  for (uint32_t r = 0; r < count; ++r) {
    TRecord rec{pos, {}, {}, false};
    uint8_t* rh = rec.Header;
    const char16_t* fault = nullptr;
    UnicodeString damage;
    if (size - pos < int64_t(kzfJournalRecordHeaderSize) || !ReadAt(aFd, pos, kzfJournalRecordHeaderSize, rh)) {
      damage = rtl::Format(u"a record cut short at offset %d", {pos});
    } else if ((fault = RecordHeaderFault(rh)) != nullptr) {
      damage = rtl::Format(u"a damaged record at offset %d (%s)", {pos, UnicodeString(fault)});
    } else {
      const uint32_t bytes = ImageBytes(rh, kindWord);
      image.resize(bytes);
      if (size - pos - int64_t(kzfJournalRecordHeaderSize) < int64_t(bytes) ||
          !ReadAt(aFd, pos + kzfJournalRecordHeaderSize, bytes, image.data())) {
        damage = rtl::Format(u"a record cut short at offset %d", {pos});
      } else if (RecordSum(nonce, rh, image.data(), bytes, (kindWord & kKindWideCheck) != 0) !=
                 zfGetLE32(rh + kRecordCheck)) {
        // Its length is read from it: the records behind it are still read for the names they give.
        if (v.Damage.empty()) v.Damage = rtl::Format(u"a damaged record at offset %d (its check fails)", {pos});
        unchecked.push_back(StoredName(rh));
        pos += kzfJournalRecordHeaderSize + bytes;
        continue;
      }
    }
    if (!damage.empty()) {
      if (tornBeforeWriteOut()) return v;
      // Nothing behind it can be found: its records may name any file of the folder.
      if (v.Damage.empty()) v.Damage = damage;
      v.NamesUnread = !restLeftByALaterCommit();
      return v;
    }
    NoteTarget(v, rh);
    if (rh[10] == kFileRecord && (kindWord & kKindFileFacts) != 0) {
      std::memcpy(rec.Facts, image.data(), kFileFacts);
      rec.FactsChecked = true;
    }
    records.push_back(rec);
    pos += kzfJournalRecordHeaderSize + ImageBytes(rh, kindWord);
  }
  if (!v.Damage.empty()) {
    if (tornBeforeWriteOut()) {
      v.Damage.clear();
      return v;
    }
    // Every file of a commit is named by at least two records (its file record and an image): a
    // record that fails its check names a file of the commit only when a whole record does too.
    for (UnicodeString name : unchecked) {
      const size_t cut = name.find_last_of(u"/\\");
      if (cut != UnicodeString::npos) name = name.substr(cut + 1);
      if (std::find(v.Targets.begin(), v.Targets.end(), name) == v.Targets.end()) v.NamesUnread = true;
    }
    if (v.NamesUnread) v.NamesUnread = !restLeftByALaterCommit();
    return v;
  }
  // Pass 2: what the records say, against the files they name. A file whose block 0 holds no state
  // the commit found or left, nor one a later commit of the same writer left, is not the one the
  // commit wrote (a restore or a copy put another under the name): its records are not checked
  // against it, and nothing of it counts as damage.
  const bool facts = (kindWord & kKindFileFacts) != 0;
  struct TFileState {
    TTargetInfo Info{};
    bool HasFileRecord = false;
    uint32_t BlocksBefore = 0;
    TzfLSN LSNBefore = 0;
    uint64_t Records = 0;
    std::set<std::pair<uint32_t, bool>> Images;
    TFileHolds Holds = TFileHolds::fhFound;
    bool UnsyncedMark = false;
  };
  std::map<UnicodeString, TFileState> files;
  const UnicodeString folder = WithDelimiter(aFolder);
  try {
    for (const TRecord& rec : records) {
      const uint8_t* rh = rec.Header;
      const UnicodeString target = ResolveTarget(StoredName(rh), folder, aFile, rec.At);
      auto it = files.find(target);
      if (it == files.end()) {
        if (rh[10] != kFileRecord) RaiseBadRecord(aFile, rec.At, u"a block before the record of its file");
        TFileState state;
        state.Info = InspectTarget(target, aFile, rec.At);
        it = files.emplace(target, std::move(state)).first;
      }
      TFileState& fs = it->second;
      if (fs.Info.Absent || fs.Holds == TFileHolds::fhOther || fs.Holds == TFileHolds::fhOlder) {
        // Nothing of a file that is gone (or not the commit's, or older than it found) can be put
        // back or checked: its records are only read.
        if (rh[10] == kFileRecord && fs.HasFileRecord) RaiseBadRecord(aFile, rec.At, u"a second record of the file");
        fs.HasFileRecord = true;
        continue;
      }
      const uint32_t block = zfGetLE32(rh + 4), bytes = zfBlockBytes(TzfBlockSize(rh[8]));
      if (rh[10] == kFileRecord) {
        if (fs.HasFileRecord) RaiseBadRecord(aFile, rec.At, u"a second record of the file");
        fs.HasFileRecord = true;
        fs.LSNBefore = TzfLSN(zfGetLE64(rh + kRecordLSN));
        fs.Holds = JudgeFile(fs.Info, fs.LSNBefore, v.LSN, facts ? rec.Facts : nullptr);
        fs.UnsyncedMark = facts && (rec.Facts[kFactFlags] & kFactUnsyncedMark) != 0;
        if (fs.Holds == TFileHolds::fhOther || fs.Holds == TFileHolds::fhOlder) continue;
      }
      if (fs.Info.SizeCode != rh[8]) RaiseBadRecord(aFile, rec.At, u"the block size differs from the table file's");
      if (rh[10] == kFileRecord) {
        // A table file always holds its block 0, and no file gets shorter than its commit found it.
        if (block == 0) RaiseBadRecord(aFile, rec.At, u"a file length of no block");
        if (block > fs.Info.Blocks) RaiseBadRecord(aFile, rec.At, u"a file length past the table file");
        fs.BlocksBefore = block;
        v.Files.push_back({target, block, 0, bytes, true});
        continue;
      }
      ++fs.Records;
      const bool before = rh[9] == kBeforeImage;
      if (!fs.Images.insert({block, before}).second) RaiseBadRecord(aFile, rec.At, u"a second image of its block");
      // An image of a block the file held is bounded by the file's old length; a new block by what
      // the commit can add.
      const uint64_t bound = before && rh[10] == 0 ? fs.BlocksBefore
                                                   : std::max<uint64_t>(fs.BlocksBefore, fs.Info.Blocks) + count;
      if (block >= bound) RaiseBadRecord(aFile, rec.At, u"a block beyond the table file");
      if (rh[10] == 0) v.Images.push_back({target, block, rec.At + kzfJournalRecordHeaderSize, bytes, before});
    }
  } catch (const Ezf1xJournalEngineException& e) {
    v.Damage = e.Message();
    return v;
  } catch (const rtl::Exception& e) {
    v.State = TJournalState::jsPending;
    v.Damage = e.Message();
    return v;
  }
  if (files.empty()) {
    v.Damage = u"no record of a table file";
    return v;
  }
  // Pass 3: the commit's files as they stand. One a later commit of the same writer wrote makes the
  // journal stale; so does every file holding what the commit left, synced since (its unsynced mark,
  // on the device through the write-out, cleared). One older than what the commit found (with a
  // mark: writes of earlier commits lost) is no state the journal can put back.
  bool stale = false;
  UnicodeString older, absent, other;
  size_t gone = 0, others = 0, syncedSince = 0;
  for (const auto& [target, fs] : files) {
    if (fs.Info.Absent) {
      ++gone;
      if (absent.empty()) absent = target;
      continue;
    }
    switch (fs.Holds) {
      case TFileHolds::fhOther:
        ++others;
        if (other.empty()) other = target;
        break;
      case TFileHolds::fhLater:
        stale = true;
        break;
      case TFileHolds::fhOlder:
        if (older.empty()) older = target;
        break;
      case TFileHolds::fhLeft:
        if (fs.UnsyncedMark && fs.Info.Mark == kzfMarkNone) ++syncedSince;
        break;
      case TFileHolds::fhFound:
        break;
    }
  }
  const size_t present = files.size() - gone;
  if (others > 0) {
    // The tables of files that are the commit's own are the only ones it may have written.
    std::vector<UnicodeString> own;
    for (const auto& [target, fs] : files)
      if (fs.Holds != TFileHolds::fhOther) {
        const UnicodeString name = rtl::ExtractFileName(target);
        if (std::find(own.begin(), own.end(), name) == own.end()) own.push_back(name);
      }
    v.Targets = own;
  }
  // Whether every file of the commit's own that is present holds, unmarked and at its old length,
  // the state the commit found with each block the commit overwrote as its before-image keeps it
  // (read only): the commit never wrote to it. Only a journal with before-images can tell.
  const auto untouchedBesideOthers = [&]() -> bool {
    if (v.Kind != 0 && v.Kind != 2) return false;
    std::vector<uint8_t> image, held;
    for (const auto& [target, fs] : files) {
      if (fs.Info.Absent || fs.Holds == TFileHolds::fhOther) continue;
      if (fs.Holds != TFileHolds::fhFound || fs.Info.Mark != kzfMarkNone || fs.Info.Blocks != fs.BlocksBefore)
        return false;
      const int fd = zfFileSystemCalls().Open(rtl::u8(target).c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (fd < 0) return false;
      bool same = true;
      for (const TJournalImage& i : v.Images) {
        if (i.Target != target || !i.Before) continue;
        image.resize(i.Size);
        held.resize(i.Size);
        if (!ReadAt(aFd, i.At, i.Size, image.data()) || !ReadAt(fd, int64_t(i.Block) * i.Size, i.Size, held.data()) ||
            image != held) {
          same = false;
          break;
        }
      }
      zfFileSystemCalls().Close(fd);
      if (!same) return false;
    }
    return true;
  };
  const UnicodeString notOwn = u"the table file \"" + other +
                               u"\" is not one its commit wrote (its block 0 names another writer or state: a "
                               u"restore or a copy put it there)";
  // Every file it names deleted since: nothing is left that it could put back. Some of them gone:
  // the table it protects is not whole.
  if (gone == files.size()) {
    v.State = TJournalState::jsStale;
  } else if (others == present) {
    v.State = TJournalState::jsForeign;
    v.Damage = notOwn;
  } else if (gone > 0) {
    v.Damage = u"the table file \"" + absent + u"\" does not exist";
    v.FilesDiffer = true;
  } else if (stale) {
    v.State = TJournalState::jsStale;
    // A later commit wrote some of its files; others still hold, under the half-written mark, the
    // block 0 this commit found: no write-out ended on them since (block 0 goes last), and a power
    // loss may have left them with some blocks (or sectors of a block) of this commit or a later
    // one written and others not. The commit's images make them the state it found again, in whole
    // blocks; the table stays refused by its marks.
    if (v.Kind == 2)
      for (const auto& [target, fs] : files)
        if (!fs.Info.Absent && fs.Holds == TFileHolds::fhFound && fs.Info.Writing) v.PutBack.push_back(target);
  } else if (others > 0 && untouchedBesideOthers()) {
    // The rest hold what the commit found, unmarked, as long and block for block as its images:
    // the commit wrote nothing of them, and the files under the other names are not its own. The
    // journal belongs to another history of the folder (a backup put back, a copy).
    v.State = TJournalState::jsForeign;
    v.Damage = notOwn;
  } else if (others > 0) {
    v.Damage = notOwn;
    v.FilesDiffer = true;
  } else if (!older.empty()) {
    v.Damage = u"the table file \"" + older +
               u"\" holds an older state than its commit found (writes of earlier commits that never reached the "
               u"disk, or an older copy of the file put there)";
    v.FilesDiffer = true;
  } else if (syncedSince == present) {
    v.State = TJournalState::jsStale;
  } else {
    v.State = TJournalState::jsCurrent;
  }
  return v;
}

// Whether a journal's name still leads to the file open on aFd (a check of the folder, or a hand,
// may have removed or moved it). Unknown: the open file or the name could not be looked at for
// another reason than the name being gone.
enum class TNameLeads { nlToFile, nlElsewhere, nlUnknown };

TNameLeads NameLeadsTo(int aFd, const UnicodeString& aName) {
  struct stat opened {};
  if (zfFileSystemCalls().FStat(aFd, &opened) != 0) return TNameLeads::nlUnknown;
  // The name's file without its times (asked, they would make the journal's next write dirty its
  // inode for the sync after it: see FStat).
  struct statx named {};
  if (::statx(AT_FDCWD, rtl::u8(aName).c_str(), 0, STATX_INO, &named) != 0)
    return errno == ENOENT ? TNameLeads::nlElsewhere : TNameLeads::nlUnknown;
  return opened.st_dev == makedev(named.stx_dev_major, named.stx_dev_minor) && opened.st_ino == named.stx_ino
             ? TNameLeads::nlToFile
             : TNameLeads::nlElsewhere;
}

[[noreturn]] void RaiseJournalIO(const UnicodeString& aFile, const char16_t* aWhat, int aError) {
  throw Ezf1xJournalEngineException(zfErrWriteErr, u"The journal \"%s\" could not be %s (error %d, %s)",
                                    {aFile, UnicodeString(aWhat), aError, rtl::u16(std::strerror(aError))});
}

}  // namespace

uint32_t zfJournalRecordCheck(uint32_t aNonce, const uint8_t* aRecordHeader, const uint8_t* aImage,
                              uint32_t aImageBytes) {
  return RecordSum(aNonce, aRecordHeader, aImage, aImageBytes);
}

uint32_t zfJournalHeaderCheck(const uint8_t* aHeader) { return HeaderSum(aHeader); }

uint32_t zfJournalRecordBytes(uint32_t aKind, const uint8_t* aRecordHeader) {
  return kzfJournalRecordHeaderSize + ImageBytes(aRecordHeader, aKind);
}

void zfRegisterJournalEngineClass(const TzfJournalEngineClass& aClass) {
  if (!Registry().Add(aClass.Name, &aClass)) throw rtl::EStringListError(u"String list does not allow duplicates");
}

void zfUnregisterJournalEngineClass(const TzfJournalEngineClass& aClass) {
  Registry().RemoveIf([&](const TzfJournalEngineClass* c) { return c == &aClass; });
}

const TzfJournalEngineClass* zfFindJournalEngineClass(const UnicodeString& aName) {
  const TzfJournalEngineClass* c = nullptr;
  return Registry().Find(aName, c) ? c : nullptr;
}

// ---- classes -----------------------------------------------------------------------------------

const TzfJournalEngineClass& Tzf1xJournalEngine::ClassInfo() {
  static const TzfJournalEngineClass info{u"Tzf1xJournalEngine", 0, [](const UnicodeString& n) {
                                            return std::make_unique<Tzf1xJournalEngine>(n);
                                          }};
  return info;
}

const TzfJournalEngineClass& Tzf1xCommitJournalEngine::ClassInfo() {
  static const TzfJournalEngineClass info{u"Tzf1xCommitJournalEngine", 1,
                                          [](const UnicodeString& n) -> std::unique_ptr<Tzf1xJournalEngine> {
                                            return std::make_unique<Tzf1xCommitJournalEngine>(n);
                                          }};
  return info;
}

const TzfJournalEngineClass& Tzf1xRollbackJournalEngine::ClassInfo() {
  static const TzfJournalEngineClass info{u"Tzf1xRollbackJournalEngine", 2,
                                          [](const UnicodeString& n) -> std::unique_ptr<Tzf1xJournalEngine> {
                                            return std::make_unique<Tzf1xRollbackJournalEngine>(n);
                                          }};
  return info;
}

// ---- writing -----------------------------------------------------------------------------------

Tzf1xJournalEngine::~Tzf1xJournalEngine() {
  try {
    if (!jeAbandoned && jeJournalFile) CrashPoint(TzfJournalCrashPoint::jcpBeforeDelete);
  } catch (...) {
  }
  // A kept file whose count is not on the device goes back to its folder's set, open and locked.
  if (jeKeptFiles && jeReusable && !jeAbandoned && !jeKeep && jeJournalFile && jeJournalFile->FileIsOpen()) {
    try {
      if (jeFileBytes <= TzfFailSafeJournalFiles::kKeptBytes) {
        jePending.clear();
        jeKeptFiles->Give({std::move(jeJournalFile), bjeFileName, jeNameDurable, std::move(jePending), jeFileBytes});
        return;
      }
    } catch (...) {
    }
  }
  try {
    if (jeJournalFile && jeJournalFile->FileIsOpen()) jeJournalFile->CloseFile();
  } catch (...) {
  }
  jeJournalFile.reset();
  // Only a file this object made is removed: a journal left by another commit stays for the check.
  // Its commit point is on the device already (CommitPoint): a removal the device loses leaves a
  // journal that no longer counts.
  if (!jeCreated || jeAbandoned || jeKeep) return;
  try {
    std::error_code ec;
    if (std::filesystem::exists(rtl::u8(bjeFileName), ec)) zfDeleteFile(bjeFileName);
  } catch (...) {
  }
}

void Tzf1xJournalEngine::CrashPoint(TzfJournalCrashPoint aPoint) {
  if (!zfJournalCrashHook || !zfJournalCrashHook(aPoint, jeRecords)) return;
  jeAbandoned = true;
  // The records added so far are in the file, as when the process died here.
  try {
    if (jeJournalFile && jeJournalFile->FileIsOpen()) WritePending();
  } catch (...) {
  }
  if (jeJournalFile && jeJournalFile->FileIsOpen()) jeJournalFile->CloseFile();
  throw Ezf1xJournalEngineException(zfErrWriteErr, u"The process stopped at a crash point of the journal \"%s\"",
                                    {bjeFileName});
}

void Tzf1xJournalEngine::AddRecordBytes(const uint8_t* aBytes, size_t aCount) {
  constexpr size_t kPendingBytes = 1 << 20;
  if (jePending.capacity() == 0) jePending.reserve(64 * 1024);
  jePending.insert(jePending.end(), aBytes, aBytes + aCount);
  jeWritePos += int64_t(aCount);
  if (jePending.size() >= kPendingBytes) WritePending();
}

void Tzf1xJournalEngine::WritePending() {
  if (jePending.empty()) return;
  jeJournalFile->WriteFileExactAt(jeWritePos - int64_t(jePending.size()), uint32_t(jePending.size()), jePending.data());
  jeFileBytes = std::max(jeFileBytes, jeWritePos);
  jePending.clear();
}

void Tzf1xJournalEngine::PrepareJournal() {
  ZF_ASSERT(!jeJournalFile, "zfseJournalEngine");
  jePending.clear();
  jeReusable = false;
  // A kept file of the folder: its count is not on the device, its name is.
  TzfFailSafeJournalFiles::TKept kept;
  if (jeKeptFiles && jeKeptFiles->Take(kept)) {
    jeJournalFile = std::move(kept.File);
    jePending = std::move(kept.Buffer);
    jePending.clear();
    bjeFileName = kept.Name;
    jeNameDurable = kept.NameDurable;
    jeFileBytes = kept.Bytes;
  } else {
    jeNameDurable = false;
    jeFileBytes = 0;
    // A file under the name (a journal left for replay, or one that no check could read) is never
    // overwritten: the journal takes the first free name "<name>-<n>.z$2" beside it instead.
    const UnicodeString wanted = bjeFileName;
    // Between the file's creation and its lock, a check of the folder may take it for a journal
    // left incomplete and remove it: a file whose name no longer leads to it is made anew.
    for (int attempt = 0;; ++attempt) {
      bjeFileName = wanted;
      for (uint32_t n = 2;; ++n) {
        std::error_code ec;
        if (std::filesystem::symlink_status(rtl::u8(bjeFileName), ec).type() == std::filesystem::file_type::not_found)
          break;
        if (n > 1000)
          throw Ezf1xJournalEngineException(
              zfErrTableExists, u"The journal \"%s\" exists already, and so do 999 names beside it", {wanted});
        bjeFileName = rtl::ChangeFileExt(wanted, u"") + u"-" + rtl::UIntToStr(n) + u"." + kzfJournalExtension;
      }
      jeJournalFile = TzfBaseFile::Alloc(false, bjeFileName, nullptr);
      for (int busy = 0;; ++busy) {
        try {
          jeJournalFile->OpenFile(omReadWrite, smExclusive, false, true);
          break;
        } catch (const EzfBaseException&) {
          // Another process that lists the folder's journals holds the new file for a moment (a
          // shared lock, to see whether a writer holds it): it is locked once that one lets go.
          const auto* made = dynamic_cast<const TzfBaseWin32File*>(jeJournalFile.get());
          if (!made || made->dfiOpenError != EWOULDBLOCK || busy >= 1000) throw;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      const auto* file = dynamic_cast<const TzfBaseWin32File*>(jeJournalFile.get());
      if (!file || NameLeadsTo(file->dfiHandle, bjeFileName) != TNameLeads::nlElsewhere) break;
      jeJournalFile->CloseFile();
      jeJournalFile.reset();
      if (attempt == 2)
        throw Ezf1xJournalEngineException(zfErrWriteErr, u"The journal \"%s\" was removed as soon as it was made",
                                          {bjeFileName});
    }
  }
  jeCreated = true;
  // The header is written once the records are on the device: until then the file holds zeros
  // there (a kept file a header counting none), which the check removes.
  jeWritePos = kzfJournalHeaderSize;
  jeRecords = 0;
  jeNonce = NewNonce();
  jeFiles.clear();
  jeFileHeads.clear();
  CrashPoint(TzfJournalCrashPoint::jcpPrepared);
}

void Tzf1xJournalEngine::AddBlock(TzfBaseTransaction* aTrans, TzfReadOnlyBlock* aBlock) {
  ZF_ASSERT(jeJournalFile && jeJournalFile->FileIsOpen(), "zfseJournalEngine");
  TzfBaseFile* file = aBlock->robFile;
  jeLSN = aTrans->btLSN;
  size_t at = size_t(std::find(jeFiles.begin(), jeFiles.end(), file) - jeFiles.begin());
  if (at == jeFiles.size()) {
    // The file's length and the LSN of its block 0 before the commit come first, then the writer
    // identities of the states the commit finds and leaves.
    uint8_t h[kzfJournalRecordHeaderSize + kFileFacts];
    const uint32_t blocks = uint32_t(uint64_t(std::max<int64_t>(file->FileSize(), 0)) >> zfBlockShift(file->fiBlockSize));
    const TDiskHead found = DiskHead(*file);
    uint8_t* facts = h + kzfJournalRecordHeaderSize;
    std::array<uint8_t, kzfWriterIdBytes> synced{};
    const bool unsynced = file->UnsyncedMarkSet(), syncedId = unsynced && file->SyncedWriterId(synced);
    PutFileFacts(facts, *file, found.Bytes, found.Read,
                 uint8_t((unsynced ? kFactFoundUnsynced : 0) | (syncedId ? kFactSyncedIdNoted : 0)));
    if (syncedId) std::memcpy(facts + kFactSyncedId, synced.data(), kFactSyncedIdBytes);
    StartRecord(h, *file);
    // Every record of the file starts alike: its name is converted once per commit.
    std::array<uint8_t, kzfJournalRecordHeaderSize> started;
    std::memcpy(started.data(), h, started.size());
    EndFileRecord(h, blocks, found.LSN(), jeNonce, facts);
    AddRecordBytes(h, sizeof h);
    ++jeRecords;
    jeFileHeads.reserve(jeFiles.size() + 1);
    jeFiles.push_back(file);
    jeFileHeads.push_back(started);
  }
  const TzfBlockSize size = aBlock->robFile->fiBlockSize;
  const int32_t kind = JournalKind();
  const uint8_t* started = jeFileHeads[at].data();
  if (kind == 0 || kind == 2) WriteJournalRecord(aBlock, aTrans, size, true, started);
  if (kind == 0 || kind == 1) WriteJournalRecord(aBlock, aTrans, size, false, started);
}

void Tzf1xJournalEngine::WriteJournalRecord(TzfReadOnlyBlock* aBlock, TzfBaseTransaction* aTrans,
                                            TzfBlockSize aBlockSize, bool aBefore, const uint8_t* aStarted) {
  TzfBaseFile* file = aBlock->robFile;
  const uint32_t size = zfBlockBytes(aBlockSize);
  uint8_t h[kzfJournalRecordHeaderSize];
  std::memcpy(h, aStarted, sizeof h);
  zfPutLE32(h + 4, aBlock->robBlockNum);
  h[9] = aBefore ? kBeforeImage : 0;
  const bool noImage = aBefore && aBlock->robNew;
  h[10] = noImage ? kNoImage : 0;

  // The buffer stays with the journal for its next record.
  std::vector<uint8_t>& image = jeImage;
  image.resize(size);
  if (noImage) {
    std::memset(image.data(), 0, size);
  } else {
    // The image is taken under the cache's padlock (an evicted copy comes back, a committed image
    // not cached is read); the journal's writes below run outside it.
    TzfBufferManagerLock lock(file->fiBufMgr);
    TzfReleaseMethod rm;
    PzfBlock p = aBlock->Block(aBefore ? nullptr : aTrans, false, rm);
    std::memcpy(image.data(), p, size);
    rm(p);
    // Block 0 as cached carries no mark: its images keep the unsynced mark the file carries on the
    // device, so that a replay after a power loss never takes it away from blocks of earlier
    // commits that may not all be there.
    if (aBlock->robBlockNum == 0 && file->UnsyncedMarkSet()) file->PatchMark(image.data(), kzfMarkUnsynced, true);
    if (file->fiEncryptionEngine) {
      // The form the table file stores; the cookie and the table checksum of the file stay as
      // they are (copies are coded with).
      if (aBlock->robBlockNum == 0) {
        if (!file->fiChecksum.empty()) file->fiUpdateTableChecksum(image.data());
        file->fiEncryptionEngine->UpdateHeaderChecksum(image.data(), size);
      } else {
        std::vector<uint8_t>& coded = jeCoded;
        coded.resize(size);
        TzfByteDynArray cookie = aBlock->EncryptionCookie();
        TzfByteDynArray checksum = file->fiChecksum;
        file->fiEncryptionEngine->CodeBlockEx(image.data(), coded.data(), size, aBlock->robBlockNum, cookie, checksum);
        image.swap(coded);
      }
    }
  }
  zfPutLE32(h + kRecordCheck, RecordSum(jeNonce, h, image.data(), size));
  AddRecordBytes(h, kzfJournalRecordHeaderSize);
  AddRecordBytes(image.data(), size);
  ++jeRecords;
  CrashPoint(TzfJournalCrashPoint::jcpRecord);
}

void Tzf1xJournalEngine::FinalizeJournal() {
  ZF_ASSERT(jeJournalFile && jeJournalFile->FileIsOpen(), "zfseJournalEngine");
  if (jeRecords == 0) {
    // Nothing to replay: the journal goes (a kept one goes back to its folder's set with no count
    // written), so that a complete journal always holds a record (one without is a journal cut
    // short).
    if (jeKeptFiles) {
      jePending.clear();
      jeReusable = true;
      CrashPoint(TzfJournalCrashPoint::jcpFinalized);
      return;
    }
    jeJournalFile->CloseFile();
    zfDeleteFile(bjeFileName);
    jeCreated = false;
    CrashPoint(TzfJournalCrashPoint::jcpFinalized);
    return;
  }
  // No table file is written before the journal is on the device: a power loss at any point
  // leaves either no complete journal (no table file written yet) or a whole one. A kept file's
  // earlier records behind the header never check under this commit's value, and its header
  // counted none on the device until this one.
  uint8_t h[kzfJournalHeaderSize];
  if (jeWritePos - int64_t(jePending.size()) == int64_t(kzfJournalHeaderSize)) {
    // Every record still pending: the header goes with them in one call, synced once. One cut
    // short counts records that do not all check beside files no write-out touched (the first
    // record, the first file's, shares the header's sector); the judge takes it for stale by them.
    PutHeader(h, uint32_t(jeRecords), uint32_t(JournalKind()) | kKindFileFacts | kKindOneWrite, jeNonce, jeLSN);
    jePending.insert(jePending.begin(), h, h + kzfJournalHeaderSize);
    jeJournalFile->WriteFileExactAt(0, uint32_t(jePending.size()), jePending.data());
    jeFileBytes = std::max(jeFileBytes, jeWritePos);
    jePending.clear();
    jeJournalFile->FlushFile(true, nullptr);
  } else {
    // The records on the device first, then the header that counts them.
    WritePending();
    jeJournalFile->FlushFile(true, nullptr);
    PutHeader(h, uint32_t(jeRecords), uint32_t(JournalKind()) | kKindFileFacts, jeNonce, jeLSN);
    jeJournalFile->WriteFileExactAt(0, kzfJournalHeaderSize, h);
    jeJournalFile->FlushFile(true, nullptr);
  }
  // A journal whose name may not be on the device protects nothing: the commit fails before a
  // table file is written (the file goes with this object). A kept file's name went there once.
  if (!jeNameDurable) {
    if (!zfSyncFolderOf(bjeFileName)) RaiseJournalIO(bjeFileName, u"made durable in its folder", errno);
    jeNameDurable = true;
  }
  jeFinalized = true;
  CrashPoint(TzfJournalCrashPoint::jcpFinalized);
}

void Tzf1xJournalEngine::CommitPoint() {
  if (!jeFinalized || !jeJournalFile || !jeJournalFile->FileIsOpen()) return;
  // The count of records cleared on the device: the journal no longer counts, whatever becomes of
  // its removal.
  const uint8_t zero[4] = {};
  // A write that fails changed nothing: the journal counts whole on the device, and the commit
  // fails with the error (its replay brings the files forward).
  jeJournalFile->WriteFileExactAt(kHdrCount, sizeof zero, zero);
  try {
    jeJournalFile->FlushFile(true, nullptr);
  } catch (const EzfBaseException& e) {
    // After a failed sync, whether the cleared count reached the device is unknown, and with it
    // whether a power loss would replay the journal over the files, which are on the device whole.
    // A journal whose name is gone from the device counts no more either: the commit stands once
    // the removal is synced into the folder. When that fails too, what the device holds is unknown
    // and the commit fails with the first error.
    // Removed while its lock is held, as a replay removes a journal.
    bool removed = true;
    try {
      zfDeleteFile(bjeFileName);
    } catch (...) {
      removed = false;
    }
    try {
      jeJournalFile->CloseFile();
    } catch (...) {
    }
    if (removed && zfSyncFolderOf(bjeFileName)) {
      zfWriteStorageLog(u"The journal \"" + bjeFileName + u"\" could not be told not to count (" + e.Message() +
                            u"); it was removed from the device instead",
                        e.ErrorCode(), lpWarn);
      jeFinalized = false;
      jeCreated = false;
      return;
    }
    bjeCommitPointUnknown = true;
    throw;
  }
  jeFinalized = false;
  jeReusable = true;
}

// ---- replay ------------------------------------------------------------------------------------

namespace {

// Applies the images of one kind of a current journal (aVerdict, read from aFd) to its files:
// every target opened exclusively first (one another open holds stops the replay before a byte is
// written), then the images, each read in full again before it is written; before-images also give
// a file the commit made longer its old length back. The files are on the device when it returns.
void ApplyJournal(const TJournalVerdict& aVerdict, int aFd, bool aAfterImages, const UnicodeString& aJournal) {
  std::vector<uint8_t> image(kzfMaxBlockSizeBytes);
  std::map<UnicodeString, std::unique_ptr<TzfBaseFile>> open;
  try {
    for (const TJournalImage& file : aVerdict.Files) {
      std::unique_ptr<TzfBaseFile>& f = open[file.Target];
      if (f) continue;
      f = TzfBaseFile::Alloc(false, file.Target, nullptr);
      f->OpenFile(omReadWrite, smExclusive, true, false);
      // A file without a write permission bit opens for reading only: nothing could be written.
      if (f->fiOpenMode != omReadWrite)
        throw Ezf1xJournalEngineException(zfErrWriteErr,
                                          u"The journal \"%s\" cannot be replayed: the table file \"%s\" has no write "
                                          u"permission",
                                          {aJournal, file.Target});
    }
    for (const TJournalImage& item : aVerdict.Images) {
      if (item.Before == aAfterImages) continue;
      if (!ReadAt(aFd, item.At, item.Size, image.data()))
        throw Ezf1xJournalEngineException(zfErrReadErr,
                                          u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
                                          {aJournal, item.Size});
      open.at(item.Target)->WriteFileExactAt(int64_t(item.Block) * item.Size, item.Size, image.data());
    }
    // A file the commit made longer gets its old length back (one never grows here).
    for (const TJournalImage& item : aVerdict.Files) {
      if (aAfterImages) break;
      auto* f = dynamic_cast<TzfBaseWin32File*>(open.at(item.Target).get());
      const int64_t old = int64_t(item.Block) * item.Size;
      if (!f || f->FileSize() <= old) continue;
      int rc;
      do {
        rc = zfFileSystemCalls().FTruncate(f->dfiHandle, off_t(old));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0)
        throw Ezf1xJournalEngineException(zfErrWriteErr,
                                          u"The journal \"%s\" could not give the table file \"%s\" its old length back "
                                          u"(error %d)",
                                          {aJournal, item.Target, errno});
    }
    for (auto& [name, f] : open) {
      f->FlushFile(true, nullptr);
      f->CloseFile();
    }
  } catch (...) {
    for (auto& [name, f] : open) {
      try {
        if (f && f->FileIsOpen()) f->CloseFile();
      } catch (...) {
      }
    }
    throw;
  }
}

// The names of the journals in aFolder (with its delimiter).
std::vector<UnicodeString> JournalNames(const UnicodeString& aFolder) {
  std::vector<UnicodeString> journals;
  std::error_code ec;
  const UnicodeString suffix = UnicodeString(u".") + kzfJournalExtension;
  for (const auto& entry : std::filesystem::directory_iterator(rtl::u8(aFolder), ec)) {
    const UnicodeString name = rtl::u16(entry.path().filename().string());
    if (name.size() > suffix.size() && rtl::SameText(name.substr(name.size() - suffix.size()), suffix))
      journals.push_back(name);
  }
  std::sort(journals.begin(), journals.end());
  return journals;
}

// The order in which the journals of a folder are replayed: those that put files back, the newest
// commit first (each undoes what the next older one left); those that bring files forward after
// them, the oldest first. Read from the headers alone; a journal that cannot be read keeps its place.
std::vector<UnicodeString> ReplayOrder(const UnicodeString& aFolder, std::vector<UnicodeString> aNames) {
  struct TKey {
    bool Forward;
    TzfLSN LSN;
  };
  std::map<UnicodeString, TKey> keys;
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  for (const UnicodeString& name : aNames) {
    TKey key{false, 0};
    const int fd = calls.Open(rtl::u8(aFolder + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
      uint8_t h[kzfJournalHeaderSize] = {};
      if (ReadAt(fd, 0, sizeof h, h) && HasSig(h, "ZFJH") && zfGetLE32(h + kHdrLayout) == kLayout &&
          HeaderSum(h) == zfGetLE32(h + kHdrCheck) && KnownKind(zfGetLE32(h + kHdrKind))) {
        key.Forward = KindOf(zfGetLE32(h + kHdrKind)) == 1;
        key.LSN = TzfLSN(zfGetLE64(h + kHdrLSN));
      }
      calls.Close(fd);
    }
    keys.emplace(name, key);
  }
  std::stable_sort(aNames.begin(), aNames.end(), [&](const UnicodeString& a, const UnicodeString& b) {
    const TKey &ka = keys.at(a), &kb = keys.at(b);
    if (ka.Forward != kb.Forward) return !ka.Forward;
    return ka.Forward ? ka.LSN < kb.LSN : ka.LSN > kb.LSN;
  });
  return aNames;
}

}  // namespace

std::vector<TzfCompleteJournal> Tzf1xJournalEngine::CompleteJournals(const UnicodeString& aPath) {
  std::vector<TzfCompleteJournal> found;
  try {
    const UnicodeString folder = WithDelimiter(aPath);
    const TzfFileSystemCalls& calls = zfFileSystemCalls();
    for (const UnicodeString& name : JournalNames(folder)) {
      const UnicodeString file = folder + name;
      const int fd = calls.Open(rtl::u8(file).c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (fd < 0) continue;
      // A journal its writer holds may be rewritten while it is read: it is never judged damaged.
      const bool held = calls.Flock(fd, LOCK_SH | LOCK_NB) != 0;
      if (!held) calls.Flock(fd, LOCK_UN);
      TJournalVerdict v;
      try {
        v = JudgeJournal(fd, file, folder);
      } catch (const std::exception&) {
        v.State = TJournalState::jsPending;
      }
      calls.Close(fd);
      if (v.State == TJournalState::jsCurrent || v.State == TJournalState::jsPending)
        found.push_back({file, v.Targets, {}, false, held});
      else if (v.State == TJournalState::jsDamaged && !held)
        found.push_back({file, v.Targets, v.Damage, v.NamesUnread || v.Targets.empty(), false, v.FilesDiffer});
    }
  } catch (const std::exception&) {
  }
  return found;
}

void Tzf1xJournalEngine::Check(const TzfJournalEngineClass& aClass, const UnicodeString& aAlias,
                               const UnicodeString& aPath, std::map<UnicodeString, UnicodeString>* aFailures) {
  const UnicodeString folder = WithDelimiter(aPath);
  std::error_code ec;
  if (!std::filesystem::is_directory(rtl::u8(folder), ec))
    throw Ezf1xJournalEngineException(zfErrDirNotExists);
  auto tell = [&](TzfJournalCheckEvent aEvent, const UnicodeString& aError, const UnicodeString& aFile) {
    return zfJournalCheckCallback ? zfJournalCheckCallback(aEvent, aAlias, aPath, aError, aFile) : false;
  };
  for (const UnicodeString& name : ReplayOrder(folder, JournalNames(folder))) {
    const UnicodeString full = folder + name;
    std::unique_ptr<TzfBaseFile> f;
    bool replaying = false;
    try {
      f = TzfBaseFile::Alloc(false, full, nullptr);
      f->OpenFile(omReadWrite, smExclusive, false, false);
      auto* file = dynamic_cast<TzfBaseWin32File*>(f.get());
      ZF_ASSERT(file != nullptr, "zfseJournalEngine");
      // Judged with its lock held, after the journals replayed before it.
      const TJournalVerdict v = JudgeJournal(file->dfiHandle, full, folder);
      // Its count cleared and synced; a journal that cannot be told not to count must be gone from
      // the device: one that came back after a power loss would be applied again over what is
      // committed since.
      const auto noLongerCounts = [&] {
        if (f->fiOpenMode == omReadWrite) {
          const uint8_t zero[4] = {};
          f->WriteFileExactAt(kHdrCount, sizeof zero, zero);
          f->FlushFile(true, nullptr);
        } else {
          zfDeleteFile(full);
          if (!zfSyncFolderOf(full)) RaiseJournalIO(full, u"removed from the device", errno);
        }
      };
      switch (v.State) {
        case TJournalState::jsDamaged:
          if (!v.HeaderDamage) {
            replaying = true;
            throw Ezf1xJournalEngineException(
                zfErrReadErr, v.FilesDiffer ? u"The journal \"%s\" cannot be replayed: %s" : u"The journal \"%s\" holds %s",
                {full, v.Damage});
          }
          [[fallthrough]];
        case TJournalState::jsNotAJournal:
          throw Ezf1xJournalEngineException(
              zfErrCantOpenFile, u"\"%s\" is not a ZofrinDB formatted file, or its file header is corrupt", {full});
        case TJournalState::jsPending:
          replaying = true;
          throw Ezf1xJournalEngineException(zfErrReadErr, u"The journal \"%s\" cannot be judged now: %s",
                                            {full, v.Damage});
        case TJournalState::jsIncomplete:
        case TJournalState::jsNoHeader:
          tell(jceIncomplete, {}, full);
          break;
        case TJournalState::jsStale:
          if (!v.PutBack.empty()) {
            TJournalVerdict back = v;
            const auto notBack = [&](const TJournalImage& aItem) {
              return std::find(v.PutBack.begin(), v.PutBack.end(), aItem.Target) == v.PutBack.end();
            };
            std::erase_if(back.Images, notBack);
            std::erase_if(back.Files, notBack);
            replaying = true;
            // Block 0 last, once the rest is on the device: until then its mark makes a check after a
            // power loss meanwhile put the files back again.
            TJournalVerdict heads = back;
            std::erase_if(back.Images, [](const TJournalImage& aItem) { return aItem.Block == 0; });
            std::erase_if(heads.Images, [](const TJournalImage& aItem) { return aItem.Block != 0; });
            ApplyJournal(back, file->dfiHandle, false, full);
            ApplyJournal(heads, file->dfiHandle, false, full);
            UnicodeString names;
            for (const UnicodeString& target : v.PutBack) names += (names.empty() ? u"\"" : u", \"") + target + u"\"";
            zfWriteStorageLog(u"The journal \"" + full +
                                  u"\" was not replayed whole (a later commit wrote some of its table files); the "
                                  u"files its commit left half-written, on which no later write-out ended (" +
                                  names + u"), were given back the state its commit found",
                              0, lpWarn);
            // As after a replay: it no longer counts on the device before it goes.
            noLongerCounts();
          }
          break;
        case TJournalState::jsForeign: {
          // Never replayed and never removed: it goes out of the way under a name no check takes
          // for a journal, where it stays for whoever knows which files it was written for.
          UnicodeString aside = full + u".aside";
          for (uint32_t n = 2; std::filesystem::exists(rtl::u8(aside), ec) && n <= 1000; ++n)
            aside = full + u".aside-" + rtl::UIntToStr(n);
          zfRenameFileNoReplace(full, aside);
          zfWriteStorageLog(u"The journal \"" + full + u"\" was set aside as \"" + aside +
                                u"\" and not replayed: " + v.Damage +
                                u", so its images do not belong to the tables of the folder, which are left as they "
                                u"stand",
                            zfErrReadErr, lpWarn);
          f->CloseFile();
          f.reset();
          continue;
        }
        case TJournalState::jsCurrent: {
          bool after = v.Kind == 1;
          if (v.Kind == 0)
            after = aClass.Kind == 0 ? (!zfJournalCheckCallback || tell(jceChooseImages, {}, full)) : aClass.Kind != 2;
          replaying = true;
          ApplyJournal(v, file->dfiHandle, after, full);
          // The journal no longer counts on the device before it goes: a second power loss never
          // applies it again over what is committed later.
          noLongerCounts();
          break;
        }
      }
      // Removed while its lock is held: a commit that made a file under the name meanwhile either
      // fails to lock it or finds its name gone (PrepareJournal).
      if (std::filesystem::exists(rtl::u8(full), ec)) zfDeleteFile(full);
      f->CloseFile();
      f.reset();
    } catch (const rtl::Exception& e) {
      try {
        if (f && f->FileIsOpen()) f->CloseFile();
      } catch (...) {
      }
      if (aFailures) (*aFailures)[full] = e.Message();
      tell(replaying ? jceReplayFailed : jceOpenFailed, e.Message(), full);
    }
  }
}

// ---- journals of commits without a fail-safe journal ----------------------------------------

std::atomic<bool> zfCheckJournalImages{false};
std::atomic<uint64_t> zfJournalImagesFromMemory{0};
std::atomic<uint64_t> zfJournalImageMismatches{0};

namespace {

// The bytes of a journal's image buffer written in one call at most.
constexpr size_t kWriteOutChunk = 1 << 20;
// The blocks read from a table file in one call at most.
constexpr uint32_t kReadRunBytes = 256 * 1024;
// A file with this many blocks to put back at most has them read together across gaps of up to
// kReadGapBytes.
constexpr size_t kFewBlocks = 4;
constexpr uint32_t kReadGapBytes = 32 * 1024;

class TWriteOutJournalFile final : public TzfWriteOutJournal {
 public:
  TWriteOutJournalFile(UnicodeString aName, int aFd) : wjName(std::move(aName)), wjFd(aFd) {}
  ~TWriteOutJournalFile() override {
    const TzfFileSystemCalls& calls = zfFileSystemCalls();
    if (wjFd >= 0) calls.Close(wjFd);
    if (!wjKeep) calls.Unlink(rtl::u8(wjName).c_str());
  }

  // With aCounts the bytes begin with a header that counts records: the journal is complete from
  // the first byte that reaches the file (a call that wrote nothing left the count as it was).
  void WriteAll(const void* aData, size_t aBytes, int64_t aAt, bool aCounts = false) {
    const TzfFileSystemCalls& calls = zfFileSystemCalls();
    const auto* p = static_cast<const uint8_t*>(aData);
    while (aBytes > 0) {
      const ssize_t n = calls.PWrite(wjFd, p, aBytes, off_t(aAt));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && aCounts) wjComplete = true;
      if (n <= 0) {
        wjUsable = false;
        RaiseJournalIO(wjName, u"written", n < 0 ? errno : ENOSPC);
      }
      p += n;
      aBytes -= size_t(n);
      aAt += n;
    }
    wjSize = std::max(wjSize, aAt);
  }

  // The header of a journal between write-outs: no record counts.
  void WriteHeader() {
    uint8_t h[kzfJournalHeaderSize];
    PutHeader(h, 0, 2, 0, 0);
    WriteAll(h, sizeof h, 0);
  }

  bool Begin(const std::vector<TzfBaseFile*>& aFiles, TzfLSN aLSN, bool aMarked) override {
    ZF_ASSERT(!wjComplete && wjUsable, "zfseJournalEngine");
    // The buffers stay with the journal: a commit after another reuses their memory.
    std::vector<uint8_t>& out = wjOut;
    std::vector<uint8_t>& run = wjRun;
    out.clear();
    // The blocks each file overwrites, and so the count of records, before anything is read.
    if (wjPlan.size() < aFiles.size()) wjPlan.resize(aFiles.size());
    uint32_t records = 0;
    // Every file carries the half-written mark where the judge looks for it.
    bool marked = aMarked;
    for (size_t n = 0; n < aFiles.size(); ++n) {
      aFiles[n]->QueuedOverwrites(wjPlan[n].Blocks, wjPlan[n].Before);
      if (wjPlan[n].Blocks.empty()) continue;
      records += uint32_t(1 + wjPlan[n].Blocks.size());
      const TzfBaseFileHeaderAccessFactory* header = aFiles[n]->fiHeaderAccessFactory.get();
      marked = marked && header && header->HalfWrittenOffset() == int32_t(kzfHdrHalfWritten);
    }
    if (records == 0) return false;
    // Records of an earlier write-out behind these are never read: the header counts this one's,
    // each checked under this write-out's own value; the kind's flags say how it is written.
    const uint32_t nonce = NewNonce();
    const uint32_t kind = 2 | (marked ? kKindOneWrite : 0) | kKindWideCheck | kKindFileFacts;
    uint8_t header[kzfJournalHeaderSize];
    PutHeader(header, records, kind, nonce, aLSN);
    // Marked files: the header goes with the records, in the first call. A call cut short leaves
    // it counting records that do not all check, before any table file was written: the judge
    // finds the first file it names unmarked with the LSN the commit found, and takes it for stale.
    // Otherwise the records first, then the header.
    const bool oneWrite = marked;
    int64_t pos = oneWrite ? 0 : kzfJournalHeaderSize;
    if (oneWrite) out.insert(out.end(), header, header + sizeof header);
    auto emit = [&] {
      if (out.empty()) return;
      WriteAll(out.data(), out.size(), pos, oneWrite && pos == 0);
      pos += int64_t(out.size());
      out.clear();
    };
    for (size_t n = 0; n < aFiles.size(); ++n) {
      TzfBaseFile* f = aFiles[n];
      const std::vector<TzfBlockNumber>& blocks = wjPlan[n].Blocks;
      const uint32_t before = wjPlan[n].Before;
      if (blocks.empty()) continue;
      const uint32_t size = f->PhysicalBlockBytes();
      uint8_t h[kzfJournalRecordHeaderSize];
      StartRecord(h, *f);
      const size_t named = out.size();
      // The file's length, its block 0's LSN and the facts of its states first (the slot filled
      // once block 0 is read), then the blocks as the file holds them, read in runs.
      out.resize(named + sizeof h + kFileFacts);
      h[9] = kBeforeImage;
      const uint32_t perRun = std::max<uint32_t>(1, kReadRunBytes / size);
      // The few blocks of a small commit lie apart (block 0, a record's block, an index node): one
      // read over the blocks between costs less than a call per block.
      const uint32_t gap = blocks.size() <= kFewBlocks ? kReadGapBytes / size : 0;
      // The blocks the commit kept in memory as the file holds them, and block 0 as the file
      // object knows it wrote it; the rest is read (block 0 read is noted for the next time).
      std::vector<const uint8_t*>& kept = wjKept;
      f->KeptBeforeImages(blocks, kept);
      const bool fromMemory = f->KeepsBeforeImages();
      if (blocks[0] == 0 && fromMemory) {
        wjZero.resize(size);
        if (f->KnownBlockZero(wjZero.data())) kept[0] = wjZero.data();
      }
      for (size_t i = 0; i < blocks.size();) {
        size_t j = i + 1;
        if (kept[i]) {
          CheckKeptImage(*f, blocks[i], kept[i], size);
        } else {
          while (j < blocks.size() && !kept[j] && blocks[j] - blocks[i] < perRun && blocks[j] - blocks[j - 1] <= 1 + gap)
            ++j;
          run.resize((blocks[j - 1] - blocks[i] + 1) * size);
          f->ReadFileExactAt(int64_t(blocks[i]) * size, uint32_t(run.size()), run.data());
          if (blocks[i] == 0 && fromMemory) f->NoteBlockZero(run.data());
        }
        if (i == 0) {
          // The blocks go in ascending order: block 0, when it is overwritten, comes first, and
          // its LSN is the one the file holds.
          uint8_t* fileRecord = out.data() + named;
          std::memcpy(fileRecord, h, sizeof h);
          // The unsynced mark is on the device from before the first block is written (Flush
          // began the write-out) until a sync after it ends. Set before this write-out began, it
          // says that earlier commits' writes may not be on the device, which may then hold an
          // older state of the file: the one synced when the mark was set (its writer noted, which
          // may be another than the found state's, the file's builder), or a later one, marked.
          const bool unsynced = f->UnsyncedMarkSet();
          std::array<uint8_t, kzfWriterIdBytes> synced{};
          const bool syncedId = unsynced && f->SyncedWriterId(synced);
          const uint8_t flags = uint8_t((unsynced ? kFactUnsyncedMark | kFactFoundUnsynced : 0) |
                                        (syncedId ? kFactSyncedIdNoted : 0));
          uint8_t* facts = fileRecord + sizeof h;
          TzfLSN found = 0;
          if (blocks[0] != 0) {
            const TDiskHead disk = DiskHead(*f);
            PutFileFacts(facts, *f, disk.Bytes, disk.Read, flags);
            found = disk.LSN();
          } else {
            const uint8_t* zero = kept[0] ? kept[0] : run.data();
            PutFileFacts(facts, *f, zero, size, flags);
            found = zfGetBlockLSN(zero);
          }
          if (syncedId) std::memcpy(facts + kFactSyncedId, synced.data(), kFactSyncedIdBytes);
          EndFileRecord(fileRecord, before, found, nonce, facts, true);
        }
        // Grown by doubling: a reserve of what this run adds alone would copy the buffer per run.
        const size_t need = out.size() + (j - i) * (sizeof h + size);
        if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
        for (size_t k = i; k < j; ++k) {
          const uint8_t* image = kept[k] ? kept[k] : run.data() + size_t(blocks[k] - blocks[i]) * size;
          zfPutLE32(h + 4, blocks[k]);
          zfPutLE32(h + kRecordCheck, RecordSum(nonce, h, image, size, true));
          out.insert(out.end(), h, h + sizeof h);
          out.insert(out.end(), image, image + size);
        }
        i = j;
        if (out.size() >= kWriteOutChunk) emit();
      }
    }
    emit();
    wjComplete = true;  // from here on the header may count the records
    if (!oneWrite) WriteAll(header, sizeof header, 0);
    return true;
  }

  // With zfCheckJournalImages: a kept image that differs from the file's bytes is counted.
  static void CheckKeptImage(TzfBaseFile& aFile, TzfBlockNumber aBlock, const uint8_t* aImage, uint32_t aSize) {
    zfJournalImagesFromMemory.fetch_add(1, std::memory_order_relaxed);
    if (!zfCheckJournalImages.load(std::memory_order_relaxed)) return;
    std::vector<uint8_t> disk(aSize);
    aFile.ReadFileExactAt(int64_t(aBlock) * aSize, aSize, disk.data());
    if (std::memcmp(disk.data(), aImage, aSize) != 0) zfJournalImageMismatches.fetch_add(1);
  }

  // The count is cleared without a sync, as the rest of this journal is written: a device that loses
  // the clearing keeps a whole journal whose files each hold what the commit left. Until they are
  // synced they carry the unsynced mark, which refuses them after a power loss whatever the replay
  // puts back (its image of block 0 keeps the mark); once synced the mark is cleared, which the
  // journal's facts make stale; a later commit of the same cache makes it stale by its LSN. A sync
  // per commit here would buy nothing the files' marks do not already give.
  void Drop() override {
    if (!wjComplete) return;
    try {
      const uint8_t zero[4] = {};
      WriteAll(zero, sizeof zero, kHdrCount);
      wjComplete = false;
      return;
    } catch (const rtl::Exception&) {
      // The count could not be cleared: the file goes (a cut to nothing first: it frees space).
      wjUsable = false;
      if (zfFileSystemCalls().FTruncate(wjFd, 0) == 0 || zfFileSystemCalls().Unlink(rtl::u8(wjName).c_str()) == 0) {
        wjSize = 0;
        wjComplete = false;
        return;
      }
      throw;
    }
  }

  UnicodeString wjName;
  int wjFd;
  int64_t wjSize = 0;
  bool wjComplete = false;
  bool wjUsable = true;
  bool wjKeep = false;
  std::vector<uint8_t> wjOut, wjRun;
  std::vector<const uint8_t*> wjKept;
  std::vector<uint8_t> wjZero;
  struct TPlan {
    std::vector<TzfBlockNumber> Blocks;
    uint32_t Before = 0;
  };
  std::vector<TPlan> wjPlan;
};

}  // namespace

TzfWriteOutJournalPool::TzfWriteOutJournalPool(std::function<UnicodeString()> aNextName, std::function<void()> aKept)
    : wpNextName(std::move(aNextName)), wpKept(std::move(aKept)) {}

TzfWriteOutJournalPool::~TzfWriteOutJournalPool() {
  for (TzfWriteOutJournal* j : wpIdle) delete j;
}

TzfWriteOutJournal* TzfWriteOutJournalPool::Acquire() { return Acquire(0); }

TzfWriteOutJournal* TzfWriteOutJournalPool::Acquire(int aAttempt) {
  if (aAttempt == 0) {
    std::lock_guard<std::mutex> g(wpLock);
    if (!wpIdle.empty()) {
      TzfWriteOutJournal* j = wpIdle.back();
      wpIdle.pop_back();
      return j;
    }
  }
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  UnicodeString name = wpNextName();
  // Made without a name and given one only with its header written, so that a process killed
  // meanwhile leaves nothing in the folder; where the file system cannot, made under its name.
  const std::string folder = rtl::u8(rtl::ExtractFilePath(name));
  int fd = calls.Open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  const bool nameless = fd >= 0;
  for (int attempt = 0; !nameless; ++attempt) {
    fd = calls.Open(rtl::u8(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    const int error = errno;
    if (error != EEXIST || attempt >= 1000) RaiseJournalIO(name, u"made", error);
    name = wpNextName();
  }
  auto j = std::make_unique<TWriteOutJournalFile>(name, fd);
  j->wjKeep = nameless;  // nothing to delete yet
  // Locked as every journal being written is: the folder's check passes it over.
  if (!nameless && calls.Flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    j->wjKeep = true;
    if (error == EWOULDBLOCK && aAttempt < 3) return Acquire(aAttempt + 1);
    RaiseJournalIO(name, u"locked", error);
  }
  if (!nameless) {
    // Removed by a check of the folder before it was locked: made anew.
    if (NameLeadsTo(fd, name) != TNameLeads::nlToFile) {
      j->wjKeep = true;
      if (aAttempt < 3) return Acquire(aAttempt + 1);
      RaiseJournalIO(name, u"kept under its name", ENOENT);
    }
  }
  j->WriteHeader();
  if (nameless) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0;; ++attempt) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, rtl::u8(j->wjName).c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      const int error = errno;
      if (error != EEXIST || attempt >= 1000) RaiseJournalIO(j->wjName, u"named", error);
      j->wjName = wpNextName();
    }
    j->wjKeep = false;
    // Used from here on through its name. Until it is locked a check of the folder may take it
    // for a journal left incomplete and remove it (or hold it to do so): then the name no longer
    // leads to it (or it cannot be locked), and the journal is made anew under another name.
    const int named = calls.Open(rtl::u8(j->wjName).c_str(), O_RDWR | O_CLOEXEC, 0);
    const int openError = errno;
    calls.Close(j->wjFd);
    j->wjFd = named;
    if (named < 0) {
      j->wjKeep = true;  // whatever lies under the name is not this one's
      if (openError == ENOENT && aAttempt < 3) return Acquire(aAttempt + 1);
      RaiseJournalIO(j->wjName, u"opened", openError);
    }
    if (calls.Flock(named, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      j->wjKeep = true;
      if (error == EWOULDBLOCK && aAttempt < 3) return Acquire(aAttempt + 1);
      RaiseJournalIO(j->wjName, u"locked", error);
    }
    if (NameLeadsTo(named, j->wjName) != TNameLeads::nlToFile) {
      j->wjKeep = true;
      if (aAttempt < 3) return Acquire(aAttempt + 1);
      RaiseJournalIO(j->wjName, u"kept under its name", ENOENT);
    }
  }
  return j.release();
}

void TzfWriteOutJournalPool::Release(TzfWriteOutJournal* aJournal, bool aKeep) {
  auto* j = static_cast<TWriteOutJournalFile*>(aJournal);
  if (aKeep) {
    j->wjKeep = true;
    delete j;
    if (wpKept) wpKept();
    return;
  }
  if (j->wjComplete || !j->wjUsable) {
    delete j;
    return;
  }
  std::lock_guard<std::mutex> g(wpLock);
  wpIdle.push_back(j);
}

// ---- kept journal files of fail-safe commits ----------------------------------------------------

TzfFailSafeJournalFiles::TzfFailSafeJournalFiles() : fjProcess(int64_t(::getpid())) {}

TzfFailSafeJournalFiles::~TzfFailSafeJournalFiles() {
  const bool own = int64_t(::getpid()) == fjProcess;
  for (TKept& k : fjIdle) {
    try {
      if (k.File && k.File->FileIsOpen()) k.File->CloseFile();
      if (own) zfFileSystemCalls().Unlink(rtl::u8(k.Name).c_str());
    } catch (...) {
    }
  }
}

bool TzfFailSafeJournalFiles::Take(TKept& aOut) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(fjLock);
      if (fjIdle.empty()) return false;
      aOut = std::move(fjIdle.back());
      fjIdle.pop_back();
    }
    // One whose name leads elsewhere now (moved or removed by hand) protects nothing: it is let go.
    const auto* file = dynamic_cast<const TzfBaseWin32File*>(aOut.File.get());
    if (file && NameLeadsTo(file->dfiHandle, aOut.Name) == TNameLeads::nlToFile) return true;
    try {
      if (aOut.File->FileIsOpen()) aOut.File->CloseFile();
    } catch (...) {
    }
    aOut.File.reset();
  }
}

void TzfFailSafeJournalFiles::Give(TKept aKept) {
  std::lock_guard<std::mutex> g(fjLock);
  fjIdle.push_back(std::move(aKept));
}

bool TzfFailSafeJournalFiles::HasIdle() {
  std::lock_guard<std::mutex> g(fjLock);
  return !fjIdle.empty();
}

namespace {

void Init() {
  zfRegisterJournalEngineClass(Tzf1xJournalEngine::ClassInfo());
  zfRegisterJournalEngineClass(Tzf1xCommitJournalEngine::ClassInfo());
  zfRegisterJournalEngineClass(Tzf1xRollbackJournalEngine::ClassInfo());
  if (!zfJournalEngineClassSetting) zfJournalEngineClassSetting = &Tzf1xRollbackJournalEngine::ClassInfo();
}

void Fini() {
  const TzfJournalEngineClass* s = zfJournalEngineClassSetting;
  if (s == &Tzf1xJournalEngine::ClassInfo() || s == &Tzf1xCommitJournalEngine::ClassInfo() ||
      s == &Tzf1xRollbackJournalEngine::ClassInfo())
    zfJournalEngineClassSetting = nullptr;
  zfUnregisterJournalEngineClass(Tzf1xRollbackJournalEngine::ClassInfo());
  zfUnregisterJournalEngineClass(Tzf1xCommitJournalEngine::ClassInfo());
  zfUnregisterJournalEngineClass(Tzf1xJournalEngine::ClassInfo());
}

}  // namespace

rtl::TUnitInit& zfseJournalEngineUnit() {
  static rtl::TUnitInit unit("zfseJournalEngine", &Init, &Fini);
  return unit;
}

}  // namespace zf

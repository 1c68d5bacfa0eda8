#include "storage/zfseJournalEngine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/rtl/rtlAnsi.h"
#include "platform/rtl/rtlRegistry.h"
#include "storage/zfsrBlockObjects.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrFileHandling.h"
#include "storage/zfsrFileImpl.h"

namespace zf {

const TzfJournalEngineClass* zfJournalEngineClassSetting = nullptr;
TzfJournalCheckCallback zfJournalCheckCallback;
TzfJournalCrashHook zfJournalCrashHook;

namespace {

constexpr uint32_t kComplete = 0xFFFFFFFF;
constexpr uint8_t kBeforeImage = 0xFF;
// Byte 10 of a record: 1 a block new in its commit (zeros follow), 2 the file's length before the
// commit (no image follows).
constexpr uint8_t kNoImage = 1;
constexpr uint8_t kLengthRecord = 2;
constexpr uint32_t kNameField = 12;

rtl::TNameRegistry<const TzfJournalEngineClass*>& Registry() {
  static rtl::TNameRegistry<const TzfJournalEngineClass*> r;
  return r;
}

bool HasSig(const uint8_t* aBytes, const char* aSig) { return std::memcmp(aBytes, aSig, 4) == 0; }

[[noreturn]] void RaiseShortRead(const UnicodeString& aFile, uint32_t aBytes) {
  throw Ezf1xJournalEngineException(zfErrReadErr,
                                    u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
                                    {aFile, aBytes});
}

[[noreturn]] void RaiseBadRecord(const UnicodeString& aFile, int64_t aOffset, const char16_t* aWhy) {
  throw Ezf1xJournalEngineException(zfErrReadErr, u"The journal \"%s\" holds a damaged record at offset %d: %s",
                                    {aFile, aOffset, UnicodeString(aWhy)});
}

// What is wrong with a record header as read (nullptr: nothing): the checks of every reader.
const char16_t* RecordHeaderFault(const uint8_t* aHeader) {
  if (!HasSig(aHeader, "ZFJR")) return u"no record signature";
  if (!zfIsValidBlockSizeCode(aHeader[8])) return u"an invalid block size code";
  const uint8_t kind = aHeader[9], noImage = aHeader[10];
  if ((kind != 0 && kind != kBeforeImage) || noImage > kLengthRecord || aHeader[11] != 0 ||
      (noImage != 0 && kind != kBeforeImage))
    return u"invalid image flags";
  if (aHeader[kNameField] == 0) return u"no table file name";
  return nullptr;
}

// What the first bytes of a journal file (aSize bytes long, aHeader holding up to the header's 12)
// say. The header is written whole with the complete flag 0 (and synced) before any table file of
// its commit is written, and the flag is set only once every record is on disk: a file whose
// signature is there as far as it goes and whose flag is 0 as far as it goes is an incomplete
// journal (also one cut short in its first write), of which nothing was written out. A flag with a
// byte set marks a complete journal (whole or damaged); a file without the signature is none.
enum class TJournalHeader { jhIncomplete, jhComplete, jhNotAJournal };

TJournalHeader ClassifyHeader(const uint8_t* aHeader, int64_t aSize) {
  const size_t n = size_t(std::clamp<int64_t>(aSize, 0, kzfJournalHeaderSize));
  if (std::memcmp(aHeader, "ZFJH", std::min<size_t>(n, 4)) != 0) return TJournalHeader::jhNotAJournal;
  for (size_t i = 4; i < std::min<size_t>(n, 8); ++i)
    if (aHeader[i] != 0) return TJournalHeader::jhComplete;
  return TJournalHeader::jhIncomplete;
}

// The bytes of the image that follows a record header (none after a length record).
uint32_t ImageBytes(const uint8_t* aHeader) {
  return aHeader[10] == kLengthRecord ? 0 : zfBlockBytes(TzfBlockSize(aHeader[8]));
}

// The damage of a complete journal that holds no record: no commit finalizes one (a commit without
// a block to journal removes its journal), so it was cut short after its header.
constexpr char16_t kNoRecord[] = u"no record after its header: it was cut short";

UnicodeString WithDelimiter(const UnicodeString& aPath) {
  if (aPath.empty() || aPath.back() == kzfPathDelim) return aPath;
  return aPath + kzfPathDelim;
}

// One image to apply: the target file, the block and where its image lies in the journal.
struct TReplayItem {
  UnicodeString Target;
  uint32_t Block;
  int64_t ImageAt;
  uint32_t Size;
};

// What a target table file is: its size code and how many blocks it holds on disk.
struct TTargetInfo {
  uint8_t SizeCode;
  uint64_t Blocks;
  uint64_t Records = 0;
};

// Checks a target named by a record: a plain name (or a name in the journal's folder), an existing
// file whose block 0 carries a registered header signature.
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

TTargetInfo InspectTarget(const UnicodeString& aTarget, const UnicodeString& aJournal, int64_t aOffset) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(rtl::u8(aTarget), ec))
    RaiseBadRecord(aJournal, aOffset, u"the table file does not exist");
  std::unique_ptr<TzfBaseFile> f = TzfBaseFile::Alloc(false, aTarget, nullptr);
  f->OpenFile(omReadOnly, smShareRead, false, false);
  uint8_t head[kzfBlockCommonHeaderSize + 1] = {};
  const uint32_t got = f->ReadFileAt(0, sizeof(head), head);
  const int64_t size = f->FileSize();
  f->CloseFile();
  TzfBlockSignature sig;
  std::memcpy(sig.data(), head, 4);
  if (got != sizeof(head) || !TzfBaseFileHeaderAccessFactory::FindFactoryClass(sig) ||
      !zfIsValidBlockSizeCode(head[kzfBlockCommonHeaderSize]))
    RaiseBadRecord(aJournal, aOffset, u"the target is not a table file");
  const uint8_t code = head[kzfBlockCommonHeaderSize];
  return {code, uint64_t(size) >> zfBlockShift(TzfBlockSize(code))};
}

}  // namespace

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
  try {
    if (jeJournalFile && jeJournalFile->FileIsOpen()) jeJournalFile->CloseFile();
  } catch (...) {
  }
  jeJournalFile.reset();
  // Only a file this object made is removed: a journal left by another commit stays for the check.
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
  if (jeJournalFile && jeJournalFile->FileIsOpen()) jeJournalFile->CloseFile();
  throw Ezf1xJournalEngineException(zfErrWriteErr, u"The process stopped at a crash point of the journal \"%s\"",
                                    {bjeFileName});
}

void Tzf1xJournalEngine::WriteJournalHeader(bool aComplete) {
  uint8_t h[kzfJournalHeaderSize];
  std::memcpy(h, "ZFJH", 4);
  zfPutLE32(h + 4, aComplete ? kComplete : 0);
  zfPutLE32(h + 8, uint32_t(JournalKind()));
  jeJournalFile->WriteFileExactAt(0, kzfJournalHeaderSize, h);
  if (jeWritePos < kzfJournalHeaderSize) jeWritePos = kzfJournalHeaderSize;
}

void Tzf1xJournalEngine::PrepareJournal() {
  ZF_ASSERT(!jeJournalFile, "zfseJournalEngine");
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
        throw Ezf1xJournalEngineException(zfErrTableExists,
                                          u"The journal \"%s\" exists already, and so do 999 names beside it", {wanted});
      bjeFileName = rtl::ChangeFileExt(wanted, u"") + u"-" + rtl::UIntToStr(n) + u"." + kzfJournalExtension;
    }
    jeJournalFile = TzfBaseFile::Alloc(false, bjeFileName, nullptr);
    jeJournalFile->OpenFile(omReadWrite, smExclusive, true, true);
    const auto* file = dynamic_cast<const TzfBaseWin32File*>(jeJournalFile.get());
    struct stat opened {}, named {};
    if (!file || zfFileSystemCalls().FStat(file->dfiHandle, &opened) != 0) break;
    const bool there = ::stat(rtl::u8(bjeFileName).c_str(), &named) == 0;
    if (there ? (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) : errno != ENOENT) break;
    jeJournalFile->CloseFile();
    jeJournalFile.reset();
    if (attempt == 2)
      throw Ezf1xJournalEngineException(zfErrWriteErr, u"The journal \"%s\" was removed as soon as it was made",
                                        {bjeFileName});
  }
  jeCreated = true;
  jeWritePos = 0;
  jeRecords = 0;
  WriteJournalHeader(false);
  jeJournalFile->FlushFile(true, nullptr);
  CrashPoint(TzfJournalCrashPoint::jcpPrepared);
}

void Tzf1xJournalEngine::AddBlock(TzfBaseTransaction* aTrans, TzfReadOnlyBlock* aBlock) {
  ZF_ASSERT(jeJournalFile && jeJournalFile->FileIsOpen(), "zfseJournalEngine");
  const TzfBlockSize size = aBlock->robFile->fiBlockSize;
  const int32_t kind = JournalKind();
  if (kind == 0 || kind == 2) WriteJournalRecord(aBlock, aTrans, size, true);
  if (kind == 0 || kind == 1) WriteJournalRecord(aBlock, aTrans, size, false);
}

void Tzf1xJournalEngine::WriteJournalRecord(TzfReadOnlyBlock* aBlock, TzfBaseTransaction* aTrans,
                                            TzfBlockSize aBlockSize, bool aBefore) {
  TzfBaseFile* file = aBlock->robFile;
  const uint32_t size = zfBlockBytes(aBlockSize);
  uint8_t h[kzfJournalRecordHeaderSize] = {};
  std::memcpy(h, "ZFJR", 4);
  zfPutLE32(h + 4, aBlock->robBlockNum);
  h[8] = uint8_t(aBlockSize);
  h[9] = aBefore ? kBeforeImage : 0;
  const bool noImage = aBefore && aBlock->robNew;
  h[10] = noImage ? kNoImage : 0;
  // The name without its folder: replay finds the file in the journal's folder.
  const UnicodeString name = rtl::ExtractFileName(file->fiName);
  const rtl::AnsiString ansi = rtl::UnicodeToAnsi(name);
  if (ansi.Length() == 0 || ansi.Length() > 255 || rtl::AnsiToUnicode(ansi) != name)
    throw Ezf1xJournalEngineException(zfErrInvalidTableName, u"The table file name \"%s\" cannot be journalled", {name});
  h[kNameField] = uint8_t(ansi.Length());
  std::memcpy(h + kNameField + 1, ansi.View().data(), ansi.Length());

  std::vector<uint8_t> image(size, 0);
  if (!noImage) {
    // The image is taken under the cache's padlock (an evicted copy comes back, a committed image
    // not cached is read); the journal's writes below run outside it.
    TzfBufferManagerLock lock(file->fiBufMgr);
    TzfReleaseMethod rm;
    PzfBlock p = aBlock->Block(aBefore ? nullptr : aTrans, false, rm);
    std::memcpy(image.data(), p, size);
    rm(p);
    if (file->fiEncryptionEngine) {
      // The form the table file stores; the cookie and the table checksum of the file stay as
      // they are (copies are coded with).
      if (aBlock->robBlockNum == 0) {
        if (!file->fiChecksum.empty()) file->fiUpdateTableChecksum(image.data());
        file->fiEncryptionEngine->UpdateHeaderChecksum(image.data(), size);
      } else {
        std::vector<uint8_t> coded(size);
        TzfByteDynArray cookie = aBlock->EncryptionCookie();
        TzfByteDynArray checksum = file->fiChecksum;
        file->fiEncryptionEngine->CodeBlockEx(image.data(), coded.data(), size, aBlock->robBlockNum, cookie, checksum);
        image.swap(coded);
      }
    }
  }
  jeJournalFile->WriteFileExactAt(jeWritePos, kzfJournalRecordHeaderSize, h);
  jeJournalFile->WriteFileExactAt(jeWritePos + kzfJournalRecordHeaderSize, size, image.data());
  jeWritePos += kzfJournalRecordHeaderSize + size;
  ++jeRecords;
  CrashPoint(TzfJournalCrashPoint::jcpRecord);
}

void Tzf1xJournalEngine::FinalizeJournal() {
  ZF_ASSERT(jeJournalFile && jeJournalFile->FileIsOpen(), "zfseJournalEngine");
  if (jeRecords == 0) {
    // Nothing to replay: the journal goes, so that a complete journal always holds a record (one
    // without is a journal cut short).
    jeJournalFile->CloseFile();
    zfDeleteFile(bjeFileName);
    jeCreated = false;
    CrashPoint(TzfJournalCrashPoint::jcpFinalized);
    return;
  }
  jeJournalFile->FlushFile(true, nullptr);
  WriteJournalHeader(true);
  jeJournalFile->FlushFile(true, nullptr);
  jeFinalized = true;
  CrashPoint(TzfJournalCrashPoint::jcpFinalized);
}

// ---- replay ------------------------------------------------------------------------------------

void Tzf1xJournalEngine::ReplayJournal(TzfBaseFile& aJournalFile, bool aAfterImages, const UnicodeString& aFolder) {
  const UnicodeString journal = aJournalFile.fiName;
  const int64_t end = aJournalFile.FileSize();
  const UnicodeString folder = WithDelimiter(aFolder);
  std::vector<TReplayItem> items;
  std::map<UnicodeString, TTargetInfo> targets;
  std::vector<std::pair<UnicodeString, uint32_t>> blocks;  // target and block of every record
  std::vector<TReplayItem> lengths;  // the files' lengths before the commit (Block: in blocks)
  // Pass 1: every record is checked before anything is written.
  int64_t pos = kzfJournalHeaderSize;
  uint8_t h[kzfJournalRecordHeaderSize];
  while (pos < end) {
    if (end - pos < kzfJournalRecordHeaderSize ||
        aJournalFile.ReadFileAt(pos, kzfJournalRecordHeaderSize, h) != kzfJournalRecordHeaderSize)
      RaiseShortRead(journal, kzfJournalRecordHeaderSize);
    if (const char16_t* fault = RecordHeaderFault(h)) RaiseBadRecord(journal, pos, fault);
    const uint8_t len = h[kNameField];
    const UnicodeString stored = rtl::AnsiToUnicode(
        rtl::AnsiString(std::string(reinterpret_cast<const char*>(h + kNameField + 1), len)));
    const uint32_t size = ImageBytes(h);
    if (end - pos - kzfJournalRecordHeaderSize < int64_t(size)) RaiseShortRead(journal, size);
    const UnicodeString target = ResolveTarget(stored, folder, journal, pos);
    auto it = targets.find(target);
    if (it == targets.end()) it = targets.emplace(target, InspectTarget(target, journal, pos)).first;
    if (it->second.SizeCode != h[8]) RaiseBadRecord(journal, pos, u"the block size differs from the table file's");
    ++it->second.Records;
    const uint32_t block = zfGetLE32(h + 4);
    blocks.emplace_back(target, block);
    const bool before = h[9] == kBeforeImage;
    if (before != aAfterImages && h[10] == 0)
      items.push_back({target, block, pos + kzfJournalRecordHeaderSize, size});
    if (!aAfterImages && h[10] == kLengthRecord) lengths.push_back({target, block, 0, zfBlockBytes(TzfBlockSize(h[8]))});
    pos += kzfJournalRecordHeaderSize + size;
  }
  if (blocks.empty())
    throw Ezf1xJournalEngineException(zfErrReadErr, u"The journal \"%s\" holds %s", {journal, UnicodeString(kNoRecord)});
  // A commit adds at most one block per record to a file: a block beyond that is no block of it.
  for (const auto& [target, block] : blocks) {
    const TTargetInfo& t = targets.at(target);
    if (uint64_t(block) >= t.Blocks + t.Records)
      throw Ezf1xJournalEngineException(zfErrReadErr, u"The journal \"%s\" names block %d beyond the table file \"%s\"",
                                        {journal, block, target});
  }
  // Pass 2: every target opened exclusively first (one another open holds stops the replay before
  // a byte is written), then the images, each read in full again before it is written.
  std::vector<uint8_t> image(kzfMaxBlockSizeBytes);
  std::map<UnicodeString, std::unique_ptr<TzfBaseFile>> open;
  std::vector<const TReplayItem*> toOpen;
  for (const TReplayItem& item : items) toOpen.push_back(&item);
  for (const TReplayItem& item : lengths) toOpen.push_back(&item);
  try {
    for (const TReplayItem* each : toOpen) {
      const TReplayItem& item = *each;
      std::unique_ptr<TzfBaseFile>& f = open[item.Target];
      if (f) continue;
      f = TzfBaseFile::Alloc(false, item.Target, nullptr);
      f->OpenFile(omReadWrite, smExclusive, true, false);
      // A file without a write permission bit opens for reading only: nothing could be written.
      if (f->fiOpenMode != omReadWrite)
        throw Ezf1xJournalEngineException(zfErrWriteErr,
                                          u"The journal \"%s\" cannot be replayed: the table file \"%s\" has no write "
                                          u"permission",
                                          {journal, item.Target});
    }
    for (const TReplayItem& item : items) {
      if (aJournalFile.ReadFileAt(item.ImageAt, item.Size, image.data()) != item.Size) RaiseShortRead(journal, item.Size);
      open.at(item.Target)->WriteFileExactAt(int64_t(item.Block) * item.Size, item.Size, image.data());
    }
    // A file the commit made longer gets its old length back (one never grows here).
    for (const TReplayItem& item : lengths) {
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
                                          {journal, item.Target, errno});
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

namespace {

// The names of the journals in aFolder (with its delimiter), in name order.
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

// Reads aFile as a complete journal: false when it is none (no complete header). Otherwise
// aJournal receives the table files its records name and, when a record cannot be read whole, what
// is wrong (the names after it are unknown).
bool ReadCompleteJournal(const UnicodeString& aFile, TzfCompleteJournal& aJournal) {
  const TzfFileSystemCalls& calls = zfFileSystemCalls();
  const int fd = calls.Open(rtl::u8(aFile).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  uint8_t h[kzfJournalRecordHeaderSize] = {};
  // An incomplete journal (flag 0) was never followed by a write to a table file. A header whose
  // flag or kind is neither of a journal, or that is cut short with a flag byte set, may belong to
  // a complete one: it is listed as damaged.
  const bool stated = calls.FStat(fd, &st) == 0;
  const int64_t want = stated ? std::clamp<int64_t>(st.st_size, 0, kzfJournalHeaderSize) : 0;
  const bool read = stated && calls.PRead(fd, h, size_t(want), 0) == want;
  const bool complete = read && ClassifyHeader(h, st.st_size) == TJournalHeader::jhComplete;
  const uint32_t flag = zfGetLE32(h + 4), kind = zfGetLE32(h + 8);
  if (complete && st.st_size < int64_t(kzfJournalHeaderSize))
    aJournal.Damage = rtl::Format(u"a header cut short (%d bytes)", {int64_t(st.st_size)});
  else if (complete && flag != kComplete)
    aJournal.Damage = rtl::Format(u"a damaged header (complete flag %d)", {flag});
  else if (complete && kind > 2)
    aJournal.Damage = rtl::Format(u"a damaged header (journal kind %d)", {kind});
  // Every record is bounded by the file's size.
  int64_t pos = kzfJournalHeaderSize;
  while (complete && pos < st.st_size && aJournal.Damage.empty()) {
    if (st.st_size - pos < int64_t(kzfJournalRecordHeaderSize) ||
        calls.PRead(fd, h, kzfJournalRecordHeaderSize, pos) != kzfJournalRecordHeaderSize) {
      aJournal.Damage = rtl::Format(u"a record cut short at offset %d", {pos});
    } else if (const char16_t* fault = RecordHeaderFault(h)) {
      aJournal.Damage = rtl::Format(u"a damaged record at offset %d (%s)", {pos, UnicodeString(fault)});
    } else if (st.st_size - pos - kzfJournalRecordHeaderSize < int64_t(ImageBytes(h))) {
      aJournal.Damage = rtl::Format(u"a record cut short at offset %d", {pos});
    } else {
      UnicodeString name = rtl::AnsiToUnicode(
          rtl::AnsiString(std::string(reinterpret_cast<const char*>(h + kNameField + 1), h[kNameField])));
      const size_t cut = name.find_last_of(u"/\\");
      if (cut != UnicodeString::npos) name = name.substr(cut + 1);
      std::vector<UnicodeString>& targets = aJournal.Targets;
      if (std::find(targets.begin(), targets.end(), name) == targets.end()) targets.push_back(name);
      pos += kzfJournalRecordHeaderSize + ImageBytes(h);
    }
  }
  if (complete && aJournal.Targets.empty() && aJournal.Damage.empty()) aJournal.Damage = kNoRecord;
  calls.Close(fd);
  return complete;
}

}  // namespace

std::vector<TzfCompleteJournal> Tzf1xJournalEngine::CompleteJournals(const UnicodeString& aPath) {
  std::vector<TzfCompleteJournal> found;
  try {
    const UnicodeString folder = WithDelimiter(aPath);
    for (const UnicodeString& name : JournalNames(folder)) {
      TzfCompleteJournal j{folder + name, {}, {}};
      if (ReadCompleteJournal(j.File, j)) found.push_back(std::move(j));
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
  const std::vector<UnicodeString> journals = JournalNames(folder);
  auto tell = [&](TzfJournalCheckEvent aEvent, const UnicodeString& aError, const UnicodeString& aFile) {
    return zfJournalCheckCallback ? zfJournalCheckCallback(aEvent, aAlias, aPath, aError, aFile) : false;
  };
  for (const UnicodeString& name : journals) {
    const UnicodeString full = folder + name;
    std::unique_ptr<TzfBaseFile> f;
    bool replaying = false;
    try {
      f = TzfBaseFile::Alloc(false, full, nullptr);
      f->OpenFile(omReadOnly, smExclusive, false, false);
      uint8_t h[kzfJournalHeaderSize] = {};
      const int64_t size = f->FileSize();
      const uint32_t got = f->ReadFileAt(0, kzfJournalHeaderSize, h);
      const TJournalHeader state = got == std::min<int64_t>(size, kzfJournalHeaderSize) ? ClassifyHeader(h, size)
                                                                                         : TJournalHeader::jhNotAJournal;
      const uint32_t flag = zfGetLE32(h + 4), kind = zfGetLE32(h + 8);
      if (state == TJournalHeader::jhNotAJournal ||
          (state == TJournalHeader::jhComplete && (got < kzfJournalHeaderSize || flag != kComplete || kind > 2)))
        throw Ezf1xJournalEngineException(
            zfErrCantOpenFile, u"\"%s\" is not a ZofrinDB formatted file, or its file header is corrupt", {full});
      if (state == TJournalHeader::jhComplete) {
        bool after = kind == 1;
        if (kind == 0) after = aClass.Kind == 0 ? (!zfJournalCheckCallback || tell(jceChooseImages, {}, full)) : aClass.Kind != 2;
        replaying = true;
        ReplayJournal(*f, after, folder);
      } else {
        tell(jceIncomplete, {}, full);
      }
      // Removed while its lock is held: a commit that made a file under the name meanwhile either
      // fails to lock it or finds its name gone (PrepareJournal).
      zfDeleteFile(full);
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

namespace {

// The bytes of a journal's image buffer written in one call at most.
constexpr size_t kWriteOutChunk = 1 << 20;
// The blocks read from a table file in one call at most.
constexpr uint32_t kReadRunBytes = 256 * 1024;

[[noreturn]] void RaiseJournalIO(const UnicodeString& aFile, const char16_t* aWhat, int aError) {
  throw Ezf1xJournalEngineException(zfErrWriteErr, u"The journal \"%s\" could not be %s (error %d, %s)",
                                    {aFile, UnicodeString(aWhat), aError, rtl::u16(std::strerror(aError))});
}

class TWriteOutJournalFile final : public TzfWriteOutJournal {
 public:
  TWriteOutJournalFile(UnicodeString aName, int aFd) : wjName(std::move(aName)), wjFd(aFd) {}
  ~TWriteOutJournalFile() override {
    const TzfFileSystemCalls& calls = zfFileSystemCalls();
    if (wjFd >= 0) calls.Close(wjFd);
    if (!wjKeep) calls.Unlink(rtl::u8(wjName).c_str());
  }

  void WriteAll(const void* aData, size_t aBytes, int64_t aAt) {
    const TzfFileSystemCalls& calls = zfFileSystemCalls();
    const auto* p = static_cast<const uint8_t*>(aData);
    while (aBytes > 0) {
      const ssize_t n = calls.PWrite(wjFd, p, aBytes, off_t(aAt));
      if (n < 0 && errno == EINTR) continue;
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

  void WriteHeader() {
    uint8_t h[kzfJournalHeaderSize];
    std::memcpy(h, "ZFJH", 4);
    zfPutLE32(h + 4, 0);
    zfPutLE32(h + 8, 2);
    WriteAll(h, sizeof h, 0);
  }

  void SetFlag(bool aComplete) {
    uint8_t flag[4];
    zfPutLE32(flag, aComplete ? kComplete : 0);
    WriteAll(flag, sizeof flag, 4);
  }

  bool Begin(const std::vector<TzfBaseFile*>& aFiles) override {
    ZF_ASSERT(!wjComplete && wjUsable, "zfseJournalEngine");
    // The buffers stay with the journal: a commit after another reuses their memory.
    std::vector<uint8_t>& out = wjOut;
    std::vector<TzfBlockNumber>& blocks = wjBlocks;
    std::vector<uint8_t>& run = wjRun;
    out.clear();
    int64_t pos = kzfJournalHeaderSize;
    auto emit = [&] {
      if (out.empty()) return;
      WriteAll(out.data(), out.size(), pos);
      pos += int64_t(out.size());
      out.clear();
    };
    for (TzfBaseFile* f : aFiles) {
      uint32_t before = 0;
      f->QueuedOverwrites(blocks, before);
      if (blocks.empty()) continue;
      const uint32_t size = f->PhysicalBlockBytes();
      uint8_t h[kzfJournalRecordHeaderSize] = {};
      std::memcpy(h, "ZFJR", 4);
      h[8] = uint8_t(f->fiBlockSize);
      h[9] = kBeforeImage;
      const UnicodeString name = rtl::ExtractFileName(f->fiName);
      const rtl::AnsiString ansi = rtl::UnicodeToAnsi(name);
      if (ansi.Length() == 0 || ansi.Length() > 255 || rtl::AnsiToUnicode(ansi) != name)
        throw Ezf1xJournalEngineException(zfErrInvalidTableName, u"The table file name \"%s\" cannot be journalled",
                                          {name});
      h[kNameField] = uint8_t(ansi.Length());
      std::memcpy(h + kNameField + 1, ansi.View().data(), ansi.Length());
      // The file's length first, then the blocks as the file holds them, read in runs.
      zfPutLE32(h + 4, before);
      h[10] = kLengthRecord;
      out.insert(out.end(), h, h + sizeof h);
      h[10] = 0;
      const uint32_t perRun = std::max<uint32_t>(1, kReadRunBytes / size);
      for (size_t i = 0; i < blocks.size();) {
        size_t j = i + 1;
        while (j < blocks.size() && j - i < perRun && blocks[j] == blocks[j - 1] + 1) ++j;
        run.resize((j - i) * size);
        f->ReadFileExactAt(int64_t(blocks[i]) * size, uint32_t(run.size()), run.data());
        out.reserve(std::max(out.capacity(), out.size() + (j - i) * (sizeof h + size)));
        for (size_t k = i; k < j; ++k) {
          zfPutLE32(h + 4, blocks[k]);
          out.insert(out.end(), h, h + sizeof h);
          out.insert(out.end(), run.begin() + ptrdiff_t((k - i) * size), run.begin() + ptrdiff_t((k - i + 1) * size));
        }
        i = j;
        if (out.size() >= kWriteOutChunk) emit();
      }
    }
    emit();
    if (pos == kzfJournalHeaderSize) return false;
    // Records of an earlier write-out behind these would be read as this one's.
    if (wjSize > pos) {
      int rc;
      do {
        rc = zfFileSystemCalls().FTruncate(wjFd, off_t(pos));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        wjUsable = false;
        RaiseJournalIO(wjName, u"cut back", errno);
      }
      wjSize = pos;
    }
    wjComplete = true;  // from here on the flag may be on the disk
    SetFlag(true);
    return true;
  }

  void Drop() override {
    if (!wjComplete) return;
    try {
      SetFlag(false);
      wjComplete = false;
      return;
    } catch (const rtl::Exception&) {
      // The flag could not be cleared: the file goes (a cut to nothing first: it frees space).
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
  std::vector<TzfBlockNumber> wjBlocks;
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
    struct stat opened {}, there {};
    if (calls.FStat(fd, &opened) != 0 || ::stat(rtl::u8(name).c_str(), &there) != 0 ||
        opened.st_dev != there.st_dev || opened.st_ino != there.st_ino) {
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
    struct stat opened {}, there {};
    if (calls.FStat(named, &opened) != 0 || ::stat(rtl::u8(j->wjName).c_str(), &there) != 0 ||
        opened.st_dev != there.st_dev || opened.st_ino != there.st_ino) {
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

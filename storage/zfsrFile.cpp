#include "storage/zfsrFile.h"
#include "storage/zfsrHeaderLSN.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/zfllConst.h"
#include "foundation/zfllConvertException.h"
#include "foundation/zfllErrors.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfsrFileImpl.h"

namespace zf {

namespace {

constexpr const char* kUnit = "zfsrFile";

// Removes "." and ".." components and doubled separators of an absolute path.
rtl::UnicodeString NormalisePath(const rtl::UnicodeString& aPath) {
  std::vector<rtl::UnicodeString> parts;
  for (const rtl::UnicodeString& p : rtl::SplitString(aPath, u'/')) {
    if (p.empty() || p == u".") continue;
    if (p == u"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  rtl::UnicodeString r;
  for (const rtl::UnicodeString& p : parts) r += u"/" + p;
  return r.empty() ? rtl::UnicodeString(u"/") : r;
}

rtl::UnicodeString CurrentDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return u"/";
  return rtl::u16(buf);
}

// ---- factory registry ----

struct TFactoryRegistry {
  std::mutex Lock;
  std::unique_ptr<std::map<std::string, const TzfFileHeaderAccessFactoryClass*>> List;
};

TFactoryRegistry& Factories() {
  static TFactoryRegistry r;
  return r;
}

std::string SignatureKey(const TzfBlockSignature& aSignature) { return std::string(aSignature.data(), 4); }

thread_local int tHalfWrittenOpens = 0;
thread_local int tWriteOuts = 0;

// The registered class for aSignature; 15414 when nothing is registered, nullptr when the
// signature is unknown.
const TzfFileHeaderAccessFactoryClass* LookupFactory(const TzfBlockSignature& aSignature) {
  TFactoryRegistry& r = Factories();
  std::lock_guard<std::mutex> g(r.Lock);
  if (!r.List) throw EzfFileHeaderAccessException(zfErrNoFileHeaderAccessFactories);
  auto it = r.List->find(SignatureKey(aSignature));
  return it == r.List->end() ? nullptr : it->second;
}

const TzfFileHeaderAccessFactoryClass& RequireFactory(const TzfBlockSignature& aSignature) {
  const TzfFileHeaderAccessFactoryClass* c = LookupFactory(aSignature);
  if (!c) throw EzfFileHeaderAccessException(zfErrFileHeaderAccessNotSupported);
  return *c;
}

// Reads aBytes of block 0 of aFile into aBlock: 0, or, when the file holds fewer, or zeros where
// its header belongs (a build, or a copy, cut short before block 0 was written whole; a build grows
// its files before it writes them, block 0 last), 8962 with its text pending.
uint32_t ReadBlockZeroBytes(TzfBaseFile& aFile, uint32_t aBytes, uint8_t* aBlock) {
  const uint32_t got = aFile.ReadFileAt(0, aBytes, aBlock);
  rtl::UnicodeString what;
  if (got < aBytes)
    what = rtl::Format(u"holds %d bytes, fewer than its header block (%d bytes)", {int64_t(got), int64_t(aBytes)});
  else if (aBytes == kzfMinBlockSizeBytes && std::all_of(aBlock, aBlock + aBytes, [](uint8_t b) { return b == 0; }))
    what = u"holds zeros where its header block belongs";
  else
    return 0;
  return EzfBaseException::zfSetMessage(
      zfErrFileCorrupt,
      u"Table file \"%s\" %s: it was cut short before its header was written whole (a build of the table stopped "
      u"by a kill or a power loss, or a copy of the file cut short), and nothing of its table can be read from it. "
      u"A table whose build was cut short holds no records: build it again with overwrite. Where the table held "
      u"records and its main file is whole, put back a whole copy of this file, or recover the table: %s",
      {aFile.FileName(), what, zfTableRecoverRemedy(aFile)});
}

}  // namespace

rtl::UnicodeString zfFileFolderOf(const rtl::UnicodeString& aName) {
  rtl::UnicodeString folder = rtl::ExtractFilePath(aName);
  if (folder.empty() || folder[0] != u'/') folder = CurrentDir() + u"/" + folder;
  folder = NormalisePath(folder);
  char resolved[PATH_MAX];
  if (::realpath(rtl::u8(folder).c_str(), resolved)) folder = rtl::u16(resolved);
  if (folder.empty() || folder.back() != u'/') folder += u'/';
  return folder;
}

// ---------------------------------------------------------------------------------------------
// TzfBaseFile

const TzfFileClass* TzfBaseFile::TableFileInfoClass = nullptr;
const TzfFileClass* TzfBaseFile::DefaultFileInfoClass = nullptr;

TzfBaseFile::TzfBaseFile() = default;

// The cache detaches a file (its blocks and snapshot links) before the owner frees it; the
// encryption engine and the factory go with the object.
TzfBaseFile::~TzfBaseFile() = default;

std::unique_ptr<TzfBaseFile> TzfBaseFile::Alloc(bool aForTable, const rtl::UnicodeString& aName,
                                                TzfBufferManager* aBufMgr) {
  const TzfFileClass* cls = aForTable ? TableFileInfoClass : DefaultFileInfoClass;
  if (!cls) rtl::AssertionFailure(kUnit, __LINE__);
  std::unique_ptr<TzfBaseFile> file = cls->Create();
  file->fiName = aName;
  file->fiPath = zfFileFolderOf(aName);
  file->fiBufMgr = aBufMgr;
  return file;
}

rtl::UnicodeString TzfBaseFile::ExpandRelativeFileName(const rtl::UnicodeString& aFileName) {
  rtl::UnicodeString name = rtl::Trim(aFileName);
  if (!name.empty() && name[0] == u'/') return name;
  fiPath = zfFileFolderOf(fiName);
  return fiPath + name;
}

uint32_t TzfBaseFile::PhysicalBlockCount() {
  return rtl::RangeChecked<uint32_t>(FileSize() / static_cast<int64_t>(PhysicalBlockBytes()));
}

rtl::UnicodeString TzfBaseFile::FileName() const {
  if (HasAttribute(zffaTemporary)) return u"(memory)";
  return fiPath + rtl::ExtractFileName(fiName);
}

void TzfBaseFile::fiUpdateTableChecksum(PzfBlock aHeader) {
  ZF_ASSERT(fiEncryptionEngine != nullptr, kUnit);
  ZF_ASSERT(fiChecksum.size() == fiEncryptionEngine->ClassType().ChecksumSize(), kUnit);
  PzfByteArray area = fiHeaderAccessFactory ? fiHeaderAccessFactory->GetTableChecksum(aHeader) : nullptr;
  if (area && !fiChecksum.empty()) std::memcpy(area, fiChecksum.data(), fiChecksum.size());
}

uint32_t TzfBaseFile::InitHeader(PzfBlock aBlock0, const TzfUnicodeStrings& aPasswords,
                                 const TzfBlockSignature& aSignature) {
  fiHeaderAccessFactory.reset();
  fiHeaderSignature = aSignature;
  fiHeaderAccessFactory = TzfBaseFileHeaderAccessFactory::CreateFactory(aSignature, aBlock0, *this);
  fiEncryptionEngine.reset();
  uint32_t result = 0;
  if (!fiEncryptionEngineName.empty())
    result = TzfBaseEncryptionEngine::CreateEngine(fiEncryptionEngineName, aPasswords,
                                                   fiHeaderAccessFactory->GetEncryptionEngineHeader(aBlock0), true,
                                                   fiForServer, fiEncryptionEngine);
  if (result == 0) fiHeaderAccessFactory->InitTableChecksum(aBlock0, true);
  return result;
}

uint32_t TzfBaseFile::ReadHeader(const TzfUnicodeStrings& aPasswords, bool& aIsReadOnly) {
  aIsReadOnly = false;
  uint32_t result = 0;
  fiHeaderAccessFactory.reset();
  TzfPooledBlock buffer(TzfBlockSizeAll::zfbs64k);
  uint8_t* block = buffer.Data();
  try {
    result = ReadBlockZeroBytes(*this, kzfMinBlockSizeBytes, block);
    if (result == 0) {
      fiHeaderSignature = zfGetBlockSignature(block);
      fiHeaderAccessFactory = TzfBaseFileHeaderAccessFactory::CreateFactory(TzfBlockSignature{}, block, *this);
      if (PhysicalBlockBytes() > kzfMinBlockSizeBytes) result = ReadBlockZeroBytes(*this, PhysicalBlockBytes(), block);
    }
    if (result != 0) {
      fiHeaderAccessFactory.reset();
      fiEncryptionEngine.reset();
      return result;
    }
    fiHeaderAccessFactory->CheckHeader(block);
    if (fiZofrinVersion > zfEngineVersion) {
      result = EzfBaseException::zfSetMessage(
          zfErrTableTooNew,
          u"Table \"%s\" was created with version %5.4f of ZofrinDB, which is newer than this server's version "
          u"(%5.4f).",
          {FileName(), fiZofrinVersion / 10000.0, zfEngineVersion / 10000.0});
    } else {
      int64_t maxBlocks = CalcMaxFileSize() >> BlockShift();
      fiMaxBlocks = maxBlocks > int64_t(0xFFFFFFFF) ? 0xFFFFFFFFu : static_cast<uint32_t>(maxBlocks < 0 ? 0 : maxBlocks);
      fiEncryptionEngine.reset();
      if (!fiEncryptionEngineName.empty()) {
        result = TzfBaseEncryptionEngine::CreateEngine(fiEncryptionEngineName, aPasswords,
                                                       fiHeaderAccessFactory->GetEncryptionEngineHeader(block), false,
                                                       fiForServer, fiEncryptionEngine);
        if (result == zfErrTableReadOnly) {
          aIsReadOnly = true;
          result = 0;
        }
      }
      if (result == 0) fiHeaderAccessFactory->InitTableChecksum(block, false);
      if (result == 0 && fiEncryptionEngine) fiEncryptionEngine->VerifyHeaderChecksum(block, PhysicalBlockBytes());
      const int32_t mark = fiHeaderAccessFactory->HalfWrittenOffset();
      const uint8_t value = mark >= 0 ? block[mark] : kzfMarkNone;
      // An unsynced mark of the running boot: every write of its commits is in the system's cache.
      const bool unsyncedThisBoot = value == kzfMarkUnsynced && MarkOfThisBoot(block);
      fiHalfWritten = value != kzfMarkNone && !unsyncedThisBoot;
      {
        // One left by a process that ended before it synced the file is on the device: the
        // folder's writer (the only one opening table files for writing) keeps it, so that block 0
        // and its journals' images go on carrying it, and clears it once it has synced the file.
        // The process may have ended between the mark's write and its sync: the file is synced
        // here first, else the mark is taken for not on the device (the next write-out sets it).
        bool onDevice = unsyncedThisBoot && fiOpenMode != omReadOnly;
        if (onDevice) try {
            FlushToDevice();
          } catch (const EzfBaseException& e) {
            // The system tells a failed write-back to one sync only: this process's commits of the
            // file may not be on the device, and a later sync of it would not say so.
            zfNoteWriteBackFailure(fiName, e.ErrorCode(), e.Message());
            onDevice = false;
          }
        std::lock_guard<std::mutex> g(fiMarkLock);
        fiUnsyncedMark = onDevice;
        // Synced now: the device holds block 0 as read.
        const int32_t idAt = fiHeaderAccessFactory->WriterIdOffset();
        fiSyncedIdKnown = onDevice && idAt >= 0 && std::memcmp(block, "ZF!2", 4) == 0;
        if (fiSyncedIdKnown) std::memcpy(fiSyncedId.data(), block + idAt, kzfWriterIdBytes);
      }
      if (result == 0 && fiHalfWritten && !TzfHalfWrittenOpen::Active()) {
        if (value == kzfMarkUnsynced)
          result = EzfBaseException::zfSetMessage(
              zfErrFileCorrupt,
              u"Table file \"%s\" took commits whose writes had not all reached the disk when the system "
              u"stopped (a power loss or a crash of the machine): its table cannot be read as it stands. %s",
              {FileName(), zfTableRecoverRemedy(*this)});
        else if (value == kzfMarkJournalled)
          result = EzfBaseException::zfSetMessage(
              zfErrFileCorrupt,
              u"Table file \"%s\" was left half-written by a fail-safe commit whose write-out did not finish, and "
              u"the journal of its folder that puts it back (a \"*.z$2\" file) is missing: the file was taken "
              u"away from its folder without the journal, or the journal was moved. Put the table's files back "
              u"beside that journal and open the table there, which puts them back; without the journal its "
              u"table cannot be read as it stands. %s A commit that another process is writing right now shows "
              u"the same mark until its write-out ends.",
              {FileName(), zfTableRecoverRemedy(*this)});
        else
          result = EzfBaseException::zfSetMessage(
              zfErrFileCorrupt,
              u"Table file \"%s\" was left half-written by a commit whose write-out did not finish (a full disk, "
              u"a write error or the end of its process): its table cannot be read as it stands. %s A commit "
              u"that another process is writing right now shows the same mark until its write-out ends.",
              {FileName(), zfTableRecoverRemedy(*this)});
      }
    }
  } catch (...) {
    fiHeaderAccessFactory.reset();
    fiEncryptionEngine.reset();
    throw;
  }
  if (result != 0) {
    fiHeaderAccessFactory.reset();
    fiEncryptionEngine.reset();
  }
  return result;
}

bool TzfBaseFile::MarkOfThisBoot(const uint8_t* aBlock0) const {
  const int32_t at = fiHeaderAccessFactory ? fiHeaderAccessFactory->MarkBootOffset() : -1;
  std::array<uint8_t, kzfMarkBootBytes> boot{};
  return at >= 0 && os::BootId(boot) && std::equal(boot.begin(), boot.end(), aBlock0 + at);
}

void TzfBaseFile::PatchMark(uint8_t* aBlock0, uint8_t aValue, bool aBoot) const {
  aBlock0[fiHeaderAccessFactory->HalfWrittenOffset()] = aValue;
  const int32_t at = fiHeaderAccessFactory->MarkBootOffset();
  if (at < 0) return;
  std::array<uint8_t, kzfMarkBootBytes> boot{};
  if (aBoot) os::BootId(boot);
  std::copy(boot.begin(), boot.end(), aBlock0 + at);
}

void TzfBaseFile::WriteMark(uint8_t aValue, bool aWithBoot, int aOnlyOver) {
  ZF_ASSERT(fiHeaderAccessFactory != nullptr, kUnit);
  const int32_t at = fiHeaderAccessFactory->HalfWrittenOffset();
  if (at < 0) return;
  ZF_ASSERT(aOnlyOver < 0 || aWithBoot, kUnit);
  if (!fiEncryptionEngine && !aWithBoot) {
    WriteFileExactAt(at, 1, &aValue);
    return;
  }
  TzfPooledBlock buffer(zfBlockSizeAllOf(fiBlockSize));
  if (!fiEncryptionEngine) {
    // The mark and its boot in one write of the bytes from the mark to the boot's end.
    const int32_t boot = fiHeaderAccessFactory->MarkBootOffset();
    const uint32_t end = uint32_t(std::max(boot + int32_t(kzfMarkBootBytes), at + 1));
    ReadFileExactAt(0, end, buffer.Data());
    if (aOnlyOver >= 0 && buffer.Data()[at] != aOnlyOver) return;
    PatchMark(buffer.Data(), aValue, aValue == kzfMarkUnsynced);
    WriteFileExactAt(at, end - uint32_t(at), buffer.Data() + at);
    return;
  }
  ReadFileExactAt(0, PhysicalBlockBytes(), buffer.Data());
  if (aOnlyOver >= 0 && buffer.Data()[at] != aOnlyOver) return;
  if (aWithBoot)
    PatchMark(buffer.Data(), aValue, aValue == kzfMarkUnsynced);
  else
    buffer.Data()[at] = aValue;
  fiEncryptionEngine->UpdateHeaderChecksum(buffer.Data(), PhysicalBlockBytes());
  WriteFileExactAt(0, PhysicalBlockBytes(), buffer.Data());
}

void TzfBaseFile::WriteHalfWrittenMark(bool aSet, uint8_t aValue) {
  bool unsynced;
  {
    std::lock_guard<std::mutex> g(fiMarkLock);
    unsynced = fiUnsyncedMark;
  }
  // The boot of an unsynced mark stays on the disk beside a half-written one.
  WriteMark(aSet ? aValue : unsynced ? kzfMarkUnsynced : kzfMarkNone, false);
}

void TzfBaseFile::BeginWriteOut(bool aMark) {
  std::lock_guard<std::mutex> g(fiMarkLock);
  ++fiWriteOutSerial;
  ++fiWriteOutsRunning;
  if (!aMark || fiUnsyncedMark || fiWriteThru || HasAttribute(zffaTransWriteThrough) || !fiHeaderAccessFactory ||
      fiHeaderAccessFactory->HalfWrittenOffset() < 0 || fiHeaderAccessFactory->MarkBootOffset() < 0)
    return;
  std::array<uint8_t, kzfMarkBootBytes> boot{};
  if (!os::BootId(boot)) return;
  bool idKnown = false;
  std::array<uint8_t, kzfWriterIdBytes> id{};
  try {
    // A file whose block 0 is not written yet gets it with the mark from this write-out: no open
    // takes a file without its block 0, so nothing needs to be on the device before.
    if (FileSize() >= int64_t(PhysicalBlockBytes())) {
      // No mark: the file was synced since its last write-out, block 0 is on the device as read.
      const int32_t idAt = fiHeaderAccessFactory->WriterIdOffset();
      if (idAt >= 0) {
        std::vector<uint8_t> head(size_t(idAt) + kzfWriterIdBytes);
        idKnown = ReadFileAt(0, uint32_t(head.size()), head.data()) == head.size() &&
                  std::memcmp(head.data(), "ZF!2", 4) == 0;
        if (idKnown) std::memcpy(id.data(), head.data() + idAt, kzfWriterIdBytes);
      }
      WriteMark(kzfMarkUnsynced, true);
      FlushToDevice();
    }
  } catch (...) {
    --fiWriteOutsRunning;
    throw;
  }
  fiUnsyncedMark = true;
  fiSyncedIdKnown = idKnown;
  fiSyncedId = id;
}

void TzfBaseFile::EndWriteOut() {
  std::lock_guard<std::mutex> g(fiMarkLock);
  --fiWriteOutsRunning;
}

bool TzfBaseFile::UnsyncedMarkSet() {
  std::lock_guard<std::mutex> g(fiMarkLock);
  return fiUnsyncedMark;
}

bool TzfBaseFile::SyncedWriterId(std::array<uint8_t, kzfWriterIdBytes>& aId) {
  std::lock_guard<std::mutex> g(fiMarkLock);
  if (!fiUnsyncedMark || !fiSyncedIdKnown) return false;
  aId = fiSyncedId;
  return true;
}

uint64_t TzfBaseFile::WriteOutSerial() {
  std::lock_guard<std::mutex> g(fiMarkLock);
  // A sync that starts while a write-out runs may miss its later writes: no count matches.
  return fiWriteOutsRunning != 0 ? kNoWriteOutSerial : fiWriteOutSerial;
}

void TzfBaseFile::ClearUnsyncedMark(uint64_t aSerial) {
  std::lock_guard<std::mutex> g(fiMarkLock);
  if (!fiUnsyncedMark || fiWriteOutsRunning != 0 || fiWriteOutSerial != aSerial || !fiHeaderAccessFactory) return;
  // Whatever happens now, the mark no longer counts as on the device: a write-out sets it again.
  fiUnsyncedMark = false;
  // A half-written mark put over it (a write-out that failed, a damaged journal) stays.
  WriteMark(kzfMarkNone, true, kzfMarkUnsynced);
  FlushToDevice();
}

rtl::UnicodeString zfTableRecoverRemedy(const TzfBaseFile& aFile) {
  const rtl::UnicodeString tool = rtl::UnicodeString(u".") + kzfRecoveryToolExtension;
  rtl::UnicodeString main = aFile.FileName();
  if (!rtl::SameText(rtl::ExtractFileExt(main), tool)) {
    // A file of the table other than its main file: the main file beside it, if it is the tool's.
    const rtl::UnicodeString beside = rtl::ChangeFileExt(main, tool);
    std::error_code ec;
    if (!aFile.fiLogFile.empty() && std::filesystem::is_regular_file(rtl::u8(beside), ec)) main = beside;
  }
  const rtl::UnicodeString table =
      aFile.fiLogTable.empty() ? rtl::ChangeFileExt(rtl::ExtractFileName(aFile.fiName), u"") : aFile.fiLogTable;
  return zfTableRecoverRemedy(main, table);
}

rtl::UnicodeString zfTableRecoverRemedy(const rtl::UnicodeString& aMainFile, const rtl::UnicodeString& aTable) {
  if (rtl::SameText(rtl::ExtractFileExt(aMainFile), rtl::UnicodeString(u".") + kzfRecoveryToolExtension))
    return u"Recover the table with the recovery tool (zfRecover \"" + aMainFile + u"\").";
  return u"Recover the table with the engine's table recover (TableRecover of a database on its folder), which "
         u"salvages its records into \"" +
         aTable + u"_Recovered\" and \"" + aTable + u"_Failed\"; the recovery tool (zfRecover) takes only \"" +
         kzfRecoveryToolExtension + u"\" tables.";
}

rtl::UnicodeString zfBlockOutsideFileRemedy(const rtl::UnicodeString& aFileName) {
  std::error_code ec;
  if (aFileName.empty() || !std::filesystem::is_regular_file(rtl::u8(aFileName), ec)) return rtl::UnicodeString();
  // A file of the table other than its main file: the main file beside it, if it is the tool's.
  const rtl::UnicodeString tool = rtl::UnicodeString(u".") + kzfRecoveryToolExtension;
  rtl::UnicodeString main = aFileName;
  if (!rtl::SameText(rtl::ExtractFileExt(main), tool) &&
      std::filesystem::is_regular_file(rtl::u8(rtl::ChangeFileExt(main, tool)), ec))
    main = rtl::ChangeFileExt(main, tool);
  return u" The table's files do not agree with each other: they are damaged, or were copied while a commit "
         u"wrote them (copy a table only while no process writes it). " +
         zfTableRecoverRemedy(main, rtl::ChangeFileExt(rtl::ExtractFileName(aFileName), u""));
}

namespace {

// The newest LSN block 0 of each disk file is known to hold (zfsrHeaderLSN.h), by the file's device
// and inode: every object of the file in this process (a table closed and opened again, a second
// open of its files) sees what this process's commits stamped, and a copy is another file. A
// forked process starts with none: it did not write what its parent noted.
struct THeaderLSNs {
  std::mutex Lock;
  int64_t Process = 0;
  std::map<std::pair<uint64_t, uint64_t>, TzfLSN> Known;
};
THeaderLSNs& HeaderLSNs() {
  static auto* known = new THeaderLSNs;  // files may outlive the statics
  return *known;
}

// The key of aFile in HeaderLSNs, the device and inode of its open descriptor (false: none is
// kept for it: a temporary file, one not open, or not a disk file).
bool HeaderLSNKey(const TzfBaseFile& aFile, std::pair<uint64_t, uint64_t>& aKey) {
  if (aFile.HasAttribute(zffaTemporary) || aFile.HasAttribute(zffaMemTable)) return false;
  const auto* disk = dynamic_cast<const TzfBaseWin32File*>(&aFile);
  const int handle = disk ? disk->dfiHandle : -1;
  if (handle < 0) return false;
  // Asked of the system once per open of the file, not at every checked read.
  if (disk->dfiKeyHandle.load(std::memory_order_acquire) != handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return false;
    disk->dfiKeyDevice.store(uint64_t(st.st_dev), std::memory_order_relaxed);
    disk->dfiKeyInode.store(uint64_t(st.st_ino), std::memory_order_relaxed);
    disk->dfiKeyHandle.store(handle, std::memory_order_release);
  }
  aKey = {disk->dfiKeyDevice.load(std::memory_order_relaxed), disk->dfiKeyInode.load(std::memory_order_relaxed)};
  return true;
}

// The entry of aKey, with h.Lock held (the map is emptied first in a forked process).
TzfLSN& KnownHeaderLSN(THeaderLSNs& h, const std::pair<uint64_t, uint64_t>& aKey) {
  const int64_t process = int64_t(::getpid());
  if (h.Process != process) {
    h.Known.clear();
    h.Process = process;
  }
  return h.Known[aKey];
}

}  // namespace

void zfNoteHeaderLSN(const TzfBaseFile& aFile, TzfLSN aLSN) {
  std::pair<uint64_t, uint64_t> key;
  if (!HeaderLSNKey(aFile, key)) return;
  THeaderLSNs& h = HeaderLSNs();
  std::lock_guard<std::mutex> g(h.Lock);
  TzfLSN& known = KnownHeaderLSN(h, key);
  known = std::max(known, aLSN);
}

TzfLSN zfKnownHeaderLSN(const TzfBaseFile& aFile) {
  std::pair<uint64_t, uint64_t> key;
  if (!HeaderLSNKey(aFile, key)) return std::numeric_limits<TzfLSN>::max();
  THeaderLSNs& h = HeaderLSNs();
  std::lock_guard<std::mutex> g(h.Lock);
  return KnownHeaderLSN(h, key);
}

void zfCheckNotNewerThanHeader(TzfBaseFile& aFile, const uint8_t* aBlock, TzfBlockNumber aBlockNum) {
  if (aBlockNum == 0 || aFile.fiSalvageReads || TzfHalfWrittenOpen::Active() ||
      !aFile.fiHeaderAccessFactory || zfGetBlockLSN(aBlock) <= zfKnownHeaderLSN(aFile))
    return;
  const int32_t idAt = aFile.fiHeaderAccessFactory->WriterIdOffset();
  if (idAt < 0) return;
  // Block 0 as the disk holds it now (never enciphered): its LSN and the writer identity.
  std::vector<uint8_t> head(size_t(idAt) + kzfWriterIdBytes);
  aFile.ReadFileExactAt(0, uint32_t(head.size()), head.data());
  const TzfLSN header = zfGetBlockLSN(head.data());
  zfNoteHeaderLSN(aFile, header);
  const TzfLSN lsn = zfGetBlockLSN(aBlock);
  if (lsn <= header || std::all_of(head.begin() + idAt, head.end(), [](uint8_t b) { return b == 0; })) return;
  throw EzfBaseException(zfErrFileCorrupt, u"Block " + rtl::IntToStr(int64_t(aBlockNum)) + u" of \"" +
                                               aFile.FileName() + u"\" was written by a later commit (LSN " +
                                               rtl::IntToStr(lsn) + u") than its header block (LSN " +
                                               rtl::IntToStr(header) + u")." +
                                               zfBlockOutsideFileRemedy(aFile.FileName()));
}

uint64_t zfTableFilesCheck(const std::vector<const uint8_t*>& aOtherHeaders) {
  uint64_t hash = 14695981039346656037ull;
  const auto add = [&hash](const uint8_t* aBytes, size_t aCount) {
    for (size_t i = 0; i < aCount; ++i) hash = (hash ^ aBytes[i]) * 1099511628211ull;
  };
  static const uint8_t kNoWriter[kzfWriterIdBytes] = {};
  for (const uint8_t* h : aOtherHeaders) {
    add(h + 8, 8);  // the LSN
    add(std::memcmp(h, "ZF!2", 4) == 0 ? h + kzfHdrWriterId : kNoWriter, kzfWriterIdBytes);
  }
  return hash != 0 ? hash : 1;
}

bool zfTableFilesOfOneCommit(const uint8_t* aMainHeader, const std::vector<const uint8_t*>& aOtherHeaders) {
  if (aOtherHeaders.empty() || std::memcmp(aMainHeader, "ZF!2", 4) != 0) return true;
  const uint64_t kept = zfGetLE64(aMainHeader + kzfHdrFilesCheck);
  const uint8_t* writer = aMainHeader + kzfHdrWriterId;
  return kept == 0 || std::all_of(writer, writer + kzfWriterIdBytes, [](uint8_t b) { return b == 0; }) ||
         kept == zfTableFilesCheck(aOtherHeaders);
}

void zfCheckTableFilesOfOneCommit(const TzfBaseFile& aMain, const uint8_t* aMainHeader,
                                  const std::vector<const uint8_t*>& aOtherHeaders) {
  if (TzfHalfWrittenOpen::Active() || zfTableFilesOfOneCommit(aMainHeader, aOtherHeaders)) return;
  throw EzfBaseException(zfErrFileCorrupt, u"The files of the table of \"" + aMain.FileName() +
                                               u"\" are not of one commit: a file holds another state than the "
                                               u"last commit that wrote the table left in it." +
                                               zfBlockOutsideFileRemedy(aMain.FileName()));
}

TzfHalfWrittenOpen::TzfHalfWrittenOpen() { ++tHalfWrittenOpens; }
TzfHalfWrittenOpen::~TzfHalfWrittenOpen() { --tHalfWrittenOpens; }
bool TzfHalfWrittenOpen::Active() { return tHalfWrittenOpens > 0; }

TzfWriteOutOnThread::TzfWriteOutOnThread() { ++tWriteOuts; }
TzfWriteOutOnThread::~TzfWriteOutOnThread() { --tWriteOuts; }
bool TzfWriteOutOnThread::Active() { return tWriteOuts > 0; }

namespace {

// The bytes the whole-file walk reads in one call at most (at least one block).
constexpr uint32_t kIterateRunBytes = 256 * 1024;

// Runs aRead, answering whether it completed; a coded failure goes to aFailure (out of memory
// passes on).
template <class F>
bool ReadInto(TzfBlockReadFailure& aFailure, F&& aRead) {
  try {
    aRead();
    return true;
  } catch (const rtl::EOutOfMemory&) {
    throw;
  } catch (const EzfBaseException& e) {
    aFailure.ErrorCode = e.ErrorCode();
    aFailure.Message = e.Message();
  } catch (const std::exception& e) {
    aFailure.ErrorCode = zfConvertException(e, nullptr, nullptr);
    aFailure.Message = rtl::u16(e.what());
  }
  return false;
}

}  // namespace

// With an encryption engine: block 0's header checksum verified, any other block decoded.
void TzfBaseFile::DecodeReadBlock(int64_t aOffset, uint32_t aBytes, uint8_t* aBuffer, TzfByteDynArray& aCookie) {
  aCookie.clear();
  if (!fiEncryptionEngine) return;
  if (aOffset == 0)
    fiEncryptionEngine->VerifyHeaderChecksum(aBuffer, aBytes);
  else
    fiEncryptionEngine->DecodeBlockEx(aBuffer, aBytes, static_cast<uint32_t>(aOffset / aBytes), aCookie);
}

// The walk reads runs of blocks in one call; a run that cannot be read whole (a read error, the
// file shorter than it was) is read again block by block, so each block is reported as on its own.
TzfBlockIteratorResult TzfBaseFile::Iterate(void* aCookie, bool aDecrypt, const TzfBlockCookieIterator& aIterator) {
  const uint32_t bytes = PhysicalBlockBytes();
  TzfPooledBlock buffer(zfBlockSizeAllOf(fiBlockSize));
  TzfByteDynArray cookie;
  TzfBlockIteratorResult result = birContinue;
  // A failure of FileSize passes on: it must not pass for an empty file.
  const int64_t size = FileSize();
  const uint32_t count = rtl::RangeChecked<uint32_t>(size / bytes);
  const uint32_t runBlocks = std::max<uint32_t>(1, kIterateRunBytes / bytes);
  std::vector<uint8_t> run(count > 1 ? size_t(std::min(runBlocks, count)) * bytes : 0);
  for (uint32_t first = 0; first < count && result != birStop;) {
    const uint32_t blocks = std::min(runBlocks, count - first);
    // The run in one read; when it does not come whole, each block of it is read on its own.
    bool whole = false;
    if (blocks > 1) {
      TzfBlockReadFailure ignored;
      uint32_t got = 0;
      const int64_t offset = static_cast<int64_t>(first) << BlockShift();
      whole = ReadInto(ignored, [&] { got = ReadFileAt(offset, blocks * bytes, run.data()); }) && got == blocks * bytes;
    }
    for (uint32_t i = first; i < first + blocks && result != birStop; ++i) {
      TzfBlockReadFailure failure;
      cookie.clear();
      const int64_t offset = static_cast<int64_t>(i) << BlockShift();
      uint8_t* data = whole ? run.data() + size_t(i - first) * bytes : buffer.Data();
      const bool ok = ReadInto(failure, [&] {
        if (whole) {
          if (aDecrypt) DecodeReadBlock(offset, bytes, data, cookie);
        } else if (aDecrypt) {
          ReadDecryptFileExactAt(offset, bytes, data, cookie);
        } else {
          ReadFileExactAt(offset, bytes, data);
        }
      });
      if (aIterator) result = aIterator(aCookie, i, ok ? data : nullptr, cookie, ok ? nullptr : &failure);
    }
    first += blocks;
  }
  // A partial block at the end is a block that cannot be read in full: it is reported, not dropped.
  const int64_t tail = size - static_cast<int64_t>(count) * bytes;
  if (result != birStop && tail > 0 && aIterator) {
    TzfBlockReadFailure failure;
    failure.ErrorCode = zfErrReadErr;
    failure.Message = rtl::Format(u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
                                  {FileName(), bytes});
    cookie.clear();
    result = aIterator(aCookie, count, nullptr, cookie, &failure);
  }
  return result;
}

TzfBlockIteratorResult TzfBaseFile::IterateBlocks(void* aCookie, const TzfBlockIterator& aIterator) {
  return Iterate(aCookie, true,
                 [&](void* c, TzfBlockNumber n, PzfBlock b, const TzfByteDynArray&, const TzfBlockReadFailure* f) {
                   return aIterator ? aIterator(c, n, b, f) : birContinue;
                 });
}

TzfBlockIteratorResult TzfBaseFile::IterateBlocksRaw(void* aCookie, const TzfBlockIterator& aIterator) {
  return Iterate(aCookie, false,
                 [&](void* c, TzfBlockNumber n, PzfBlock b, const TzfByteDynArray&, const TzfBlockReadFailure* f) {
                   return aIterator ? aIterator(c, n, b, f) : birContinue;
                 });
}

TzfBlockIteratorResult TzfBaseFile::IterateBlockCookies(void* aCookie, const TzfBlockCookieIterator& aIterator) {
  return Iterate(aCookie, true, aIterator);
}

// ---------------------------------------------------------------------------------------------
// TzfBaseFileHeaderAccess

TzfBaseFileHeaderAccess::TzfBaseFileHeaderAccess(TzfBaseFile& aFile, bool aMarkDirty, TzfBlockAccess* aBlockAccess)
    : bfhaHeaderFile(&aFile), bfhaIsDirty(aMarkDirty), bfhaBlockAccess(aBlockAccess) {}

TzfBaseFileHeaderAccess::~TzfBaseFileHeaderAccess() {
  if (Header && bfhaRelease) bfhaRelease(Header);
}

void TzfBaseFileHeaderAccess::ChangePassword(const rtl::UnicodeString&) {
  throw EzfFileHeaderAccessException(zfErrNotSupported, u"%s not supported by %s", {u"ChangePassword", ClassName()});
}

// ---------------------------------------------------------------------------------------------
// TzfBaseFileHeaderAccessFactory

void TzfBaseFileHeaderAccessFactory::RaiseBlockMismatch(TzfBlockNumber aExpected, TzfBlockNumber aStored) const {
  throw EzfFileHeaderAccessException(zfErrFileCorrupt,
                                     u"Block %d is identified as block %d in the block header in file \"%s\"",
                                     {aExpected, aStored, bfhafFile->FileName()});
}

void TzfBaseFileHeaderAccessFactory::VerifyID(const uint8_t* aBlock, TzfBlockNumber aBlockNum, int32_t aID) {
  if (!TzfBaseFileHeaderAccessFactory::Belongs(aBlock, aBlockNum, aID)) RaiseBlockMismatch(aBlockNum, zfGetThisBlock(aBlock));
}

bool TzfBaseFileHeaderAccessFactory::Belongs(const uint8_t* aBlock, TzfBlockNumber aBlockNum, int32_t aID) {
  const TzfBlockNumber stored = zfGetThisBlock(aBlock);
  return stored == aBlockNum || (aID == 0 && stored == 0);
}

void TzfBaseFileHeaderAccessFactory::ValidateBlock(const uint8_t* aBlock, TzfBlockNumber aBlockNum) {
  const TzfBlockNumber stored = zfGetThisBlock(aBlock);
  if (stored != aBlockNum) RaiseBlockMismatch(aBlockNum, stored);
}

void TzfBaseFileHeaderAccessFactory::Register(const TzfFileHeaderAccessFactoryClass& aClass,
                                              const TzfBlockSignature& aSignature) {
  TFactoryRegistry& r = Factories();
  std::lock_guard<std::mutex> g(r.Lock);
  if (!r.List) r.List = std::make_unique<std::map<std::string, const TzfFileHeaderAccessFactoryClass*>>();
  if (!r.List->emplace(SignatureKey(aSignature), &aClass).second)
    throw rtl::EStringListError(u"String list does not allow duplicates");
}

void TzfBaseFileHeaderAccessFactory::UnRegister(const TzfFileHeaderAccessFactoryClass& aClass) {
  TFactoryRegistry& r = Factories();
  std::lock_guard<std::mutex> g(r.Lock);
  if (!r.List) return;
  for (auto it = r.List->begin(); it != r.List->end();) it = it->second == &aClass ? r.List->erase(it) : std::next(it);
  if (r.List->empty()) r.List.reset();
}

const TzfFileHeaderAccessFactoryClass* TzfBaseFileHeaderAccessFactory::FindFactoryClass(
    const TzfBlockSignature& aSignature) {
  TFactoryRegistry& r = Factories();
  std::lock_guard<std::mutex> g(r.Lock);
  if (!r.List) return nullptr;
  auto it = r.List->find(SignatureKey(aSignature));
  return it == r.List->end() ? nullptr : it->second;
}

std::unique_ptr<TzfBaseFileHeaderAccessFactory> TzfBaseFileHeaderAccessFactory::CreateFactory(
    const TzfBlockSignature& aSignature, PzfBlock aHeader, TzfBaseFile& aFile) {
  const TzfBlockSignature sig = zfIsZeroSignature(aSignature) ? zfGetBlockSignature(aHeader) : aSignature;
  const TzfFileHeaderAccessFactoryClass* c = LookupFactory(sig);
  if (!c)
    throw EzfFileHeaderAccessException(zfErrCantOpenFile,
                                       u"\"%s\" is not a ZofrinDB formatted file, or its file header is corrupt",
                                       {aFile.FileName()});
  return c->Create(aSignature, aFile, aHeader);
}

void TzfBaseFileHeaderAccessFactory::CheckValid(TzfDataDictionary& aDictionary, bool aForBuild) {
  RequireFactory(aDictionary.HeaderSignature).CheckValid(aDictionary, aForBuild);
}

int32_t TzfBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(const TzfBlockSignature& aSignature) {
  return RequireFactory(aSignature).GetAdditionalReservedSpace();
}

rtl::TUnitInit& zfsrFileUnit() {
  static rtl::TUnitInit unit("zfsrFile", nullptr, nullptr);
  return unit;
}

}  // namespace zf

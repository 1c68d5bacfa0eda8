/*
 * Creates the BLOB engine a table's descriptor names, gives default answers for the operations an
 * engine need not override, and reads the external files behind file BLOBs. Creation and checking
 * look the engine class up by name under ClassInfo. Both external file methods run their work
 * through WithExternalFile, which opens and closes the file and turns certain exceptions into
 * returned codes. Two adapters at the top turn a link handler into the callables that the length
 * and read operations take.
 */
#include "storage/zfsrBlobEngineBase.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "storage/zfsrFile.h"

namespace zf {

// The returned method holds the bare handler pointer, so the handler must outlive each copy of it.
TzfBlobLinkGetLength zfBlobLinkGetLengthOf(TzfBaseBlobLinkHandler* aHandler) {
  // An empty function can be tested by the receiver; a lambda around a null handler would look
  // assigned and crash when called.
  if (!aHandler) return {};
  return [aHandler](const UnicodeString& aTable, int64_t aBlobNr, uint32_t& aLength) {
    return aHandler->BlobLinkGetLength(aTable, aBlobNr, aLength);
  };
}

// The same lifetime rule applies here: the handler is captured as a pointer and not owned.
TzfBlobLinkRead zfBlobLinkReadOf(TzfBaseBlobLinkHandler* aHandler) {
  if (!aHandler) return {};
  return [aHandler](const UnicodeString& aTable, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                    rtl::TStream& aStream) { return aHandler->BlobLinkRead(aTable, aBlobNr, aOffset, aLen, aStream); };
}

// The version and the BLOB file may come from different files: with file number 1 the version is
// read from aFiles[0] and bbeBlobFile is aFiles[1]. A null descriptor falls back to ID 0 and file
// 0.
TzfBaseBlobEngine::TzfBaseBlobEngine(TzfBaseBlobDescriptor* aDescriptor, TzfBaseTransaction*,
                                     const TzfBlockAccessList& aFiles)
    : TzfBaseSubEngine(aDescriptor ? aDescriptor->diID : 0, zfSubEngineFile(aFiles, 0)->baFile->fiZofrinVersion),
      bbeBlobFile(zfSubEngineFile(aFiles, aDescriptor ? aDescriptor->bbdFileNumber : 0)) {}

const TzfBlobEngineClass& TzfBaseBlobEngine::ClassInfo() {
  static const TzfBlobEngineClass info(u"TzfBaseBlobEngine", &TzfBaseSubEngine::ClassInfo(),
                                       &zfFamilyList<TzfBaseBlobEngine>, &TzfBaseBlobEngine::CheckValidDescriptor,
                                       nullptr);
  return info;
}

std::unique_ptr<TzfBaseBlobEngine> TzfBaseBlobEngine::CreateEngine(TzfBaseTableDescriptor& aTable,
                                                                   const TzfBlockAccessList& aFiles,
                                                                   TzfBaseTransaction* aTrans) {
  return CreateEngine(aTable.tdBlobDescriptor.get(), aFiles, aTrans);
}

std::unique_ptr<TzfBaseBlobEngine> TzfBaseBlobEngine::CreateEngine(TzfBaseBlobDescriptor* aDescriptor,
                                                                   const TzfBlockAccessList& aFiles,
                                                                   TzfBaseTransaction* aTrans) {
  if (!aDescriptor) return nullptr;
  const auto& c =
      zfFindSubEngine<TzfBlobEngineClass, EzfBaseBlobEngineException>(ClassInfo(), aDescriptor->bbdBlobEngine);
  // The base class itself has a null Create, so a class found without one is raised as unknown
  // rather than called.
  if (!c.Create) zfRaiseUnknownSubEngine<EzfBaseBlobEngineException>(ClassInfo(), aDescriptor->bbdBlobEngine);
  return c.Create(aDescriptor, aTrans, aFiles);
}

void TzfBaseBlobEngine::CheckValidDescriptor(TzfBaseTableDescriptor& aTable) {
  CheckValidFromDescriptor(aTable.tdBlobDescriptor.get());
}

void TzfBaseBlobEngine::CheckValidFromDescriptor(TzfBaseBlobDescriptor* aDescriptor) {
  if (!aDescriptor) return;
  const auto& c =
      zfFindSubEngine<TzfBlobEngineClass, EzfBaseBlobEngineException>(ClassInfo(), aDescriptor->bbdBlobEngine);
  // Engines without their own check pass once their name has been found.
  if (c.CheckValidEngineDescriptor) c.CheckValidEngineDescriptor(aDescriptor);
}

void TzfBaseBlobEngine::Rollback(TzfBaseTransaction*) {}

// The number is not looked at here, so even one that names no BLOB gets 0 from the base.
int64_t TzfBaseBlobEngine::RootBlockLSN(TzfBaseTransaction*, int64_t) { return 0; }

void TzfBaseBlobEngine::TreeSegments(TzfBaseTransaction*, int64_t, std::unordered_set<int64_t>&) {}

bool TzfBaseBlobEngine::LiveSegmentsOfBlock(const uint8_t*, TzfBlockNumber, std::vector<int64_t>&) { return false; }

namespace {

// Runs aWork on the external file opened read-only and shared, without the buffer manager, and
// closes it; the engine's open, read and close failures become the file BLOB codes.
uint32_t WithExternalFile(TzfBlockAccess* aBlobFile, const UnicodeString& aFileName,
                          const std::function<void(TzfBaseFile&)>& aWork) {
  // The outer try sees failures of the open, the work and the final close alike, so one switch can
  // translate them all.
  try {
    const UnicodeString name = aBlobFile->baFile->ExpandRelativeFileName(aFileName);
    // Only a regular file (a link followed to one) is opened: the name may be anything, also after
    // damage, and the open of a FIFO without a writer or of a device may wait for ever.
    struct stat st {};
    // When stat itself fails, for example on a missing file, control goes on to OpenFile, which
    // then reports the error.
    if (::stat(rtl::u8(name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return zfErrFileBlobOpen;
    std::unique_ptr<TzfBaseFile> file = TzfBaseFile::Alloc(true, name, nullptr);
    file->OpenFile(omReadOnly, smShared, false, false);
    try {
      aWork(*file);
    } catch (...) {
      // A second failure while closing is swallowed so that the throw below still passes on the
      // first one, which tells what went wrong.
      try {
        file->CloseFile();
      } catch (...) {
      }
      throw;
    }
    // This close stands outside the inner try, so a failure here does not lead to a second
    // CloseFile; it goes straight to the switch below.
    file->CloseFile();
    return 0;
  } catch (const EzfBaseException& e) {
    // Only these three codes become results. Other errors leave as exceptions, so callers must be
    // ready for both a nonzero answer and a raise.
    switch (e.ErrorCode()) {
      case zfErrReadErr:
        return zfErrFileBlobRead;
      case zfErrFileBusy:
        return zfErrFileBlobOpen;
      case zfErrFileCloseFailed:
        return zfErrFileBlobClose;
      default:
        throw;
    }
  }
}

}  // namespace

uint32_t TzfBaseBlobEngine::ExternalFileLength(const UnicodeString& aFileName, uint32_t& aLength) {
  // The size is 64-bit but aLength is 32-bit: unchecked, a file of 4294967296 bytes would be
  // reported as length 0. If the open fails, aLength keeps its old value.
  return WithExternalFile(bbeBlobFile, aFileName,
                          [&](TzfBaseFile& f) { aLength = rtl::RangeChecked<uint32_t>(f.FileSize()); });
}

uint32_t TzfBaseBlobEngine::ReadExternalFile(const UnicodeString& aFileName, uint32_t aOffset, rtl::TStream& aStream,
                                             uint32_t aLen) {
  return WithExternalFile(bbeBlobFile, aFileName, [&](TzfBaseFile& f) {
    // Only what the file holds is read, so a damaged length never sizes the buffer.
    const int64_t size = f.FileSize();
    // An offset at or past the end is no error: nothing is appended and the result is 0.
    if (aLen == 0 || int64_t(aOffset) >= size) return;
    // With size 1000, offset 900 and aLen 500 this gives min(500, 100) = 100. The subtraction is
    // done in 64 bits, and the result never exceeds aLen, so the cast loses nothing.
    const uint32_t n = uint32_t(std::min<int64_t>(aLen, size - int64_t(aOffset)));
    std::vector<uint8_t> buffer(n);
    // The read may return fewer bytes than asked; only those received go to the stream, not the
    // zeros left in the rest of the buffer.
    const uint32_t got = f.ReadFileAt(aOffset, n, buffer.data());
    aStream.WriteBuffer(buffer.data(), got);
  });
}

namespace {
void Init() { zfRegisterSubEngineBase(TzfBaseBlobEngine::ClassInfo()); }
void Fini() { zfUnregisterSubEngineBase(TzfBaseBlobEngine::ClassInfo()); }
}  // namespace

rtl::TUnitInit& zfsrBlobEngineBaseUnit() {
  static rtl::TUnitInit unit("zfsrBlobEngineBase", &Init, &Fini);
  return unit;
}

}  // namespace zf

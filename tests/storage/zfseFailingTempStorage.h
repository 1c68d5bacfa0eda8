// A temporary store that fails as a full disk or a broken device would: the chunked store, whose
// writes fail (9218 "disk full") from a chosen one on and whose reads fail while FailReads (the
// store's own OS error: its handle can no longer read, EBADF). For tests of the work that writes
// its overflow to temporary stores of its own.
//
// Each store made nameless fails its writes from its NamelessFailFrom-th on, each other one from its
// NamedFailFrom-th on (0: none fail). Made lists every store asked for through Class() (made or
// not: a folder that cannot take one fails as the chunked store does): its folder and whether it
// was to be nameless.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/zfllErrors.h"
#include "storage/zfseTemporaryStorageChunked.h"

namespace zf::test {

class TFailingTempStorage : public TzfChunkedTempStorage {
 public:
  TFailingTempStorage(const rtl::UnicodeString& aDir, bool aNameless, int32_t aFailFrom)
      : TzfChunkedTempStorage(aDir, aNameless), fFailFrom(aFailFrom) {}
  struct TMade {
    std::string Folder;
    bool Nameless;
    auto operator<=>(const TMade&) const = default;
  };
  static inline int32_t NamelessFailFrom = 0, NamedFailFrom = 0;
  static inline bool FailReads = false;
  static inline std::vector<TMade> Made;
  // Sets what fails and counts anew.
  static void Arm(int32_t aNamelessFailFrom, int32_t aNamedFailFrom, bool aFailReads) {
    NamelessFailFrom = aNamelessFailFrom;
    NamedFailFrom = aNamedFailFrom;
    FailReads = aFailReads;
    Made.clear();
  }
  static const TzfTempStorageClass& Class() {
    static const TzfTempStorageClass info{u"TFailingTempStorage", &Make<false>, &Make<true>};
    return info;
  }
  TzfBlockTmpNum WriteBlock(PzfBlock aBlock, TzfBlockSizeAll aSize) override {
    if (fFailFrom > 0 && ++fWrites >= fFailFrom) throw EzfChunkedTempStorageException(zfErrWriteErr, u"disk full");
    return TzfChunkedTempStorage::WriteBlock(aBlock, aSize);
  }
  void ReadBlock(TzfBlockTmpNum aNum, TzfBlockSizeAll aSize, PzfBlock aBlock) override {
    if (FailReads) {
      const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (writeOnly >= 0) {
        ::dup2(writeOnly, FileHandle());
        ::close(writeOnly);
      }
    }
    TzfChunkedTempStorage::ReadBlock(aNum, aSize, aBlock);
  }

 private:
  template <bool Nameless>
  static std::unique_ptr<TzfBaseTempStorage> Make(const rtl::UnicodeString& aDir) {
    Made.push_back({rtl::u8(aDir), Nameless});
    return std::make_unique<TFailingTempStorage>(aDir, Nameless, Nameless ? NamelessFailFrom : NamedFailFrom);
  }
  int32_t fFailFrom;
  int32_t fWrites = 0;
};

}  // namespace zf::test

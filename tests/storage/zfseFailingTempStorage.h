// A temporary store that fails as a full disk or a broken device would: the chunked store, whose
// writes fail (9218) from the FailFrom'th on and whose reads fail (9217) while FailReads. For
// tests of the work that writes its overflow to a temporary store of its own.
#pragma once
#include <memory>

#include "foundation/zfllErrors.h"
#include "storage/zfseTemporaryStorageChunked.h"

namespace zf::test {

class TFailingTempStorage : public TzfChunkedTempStorage {
 public:
  using TzfChunkedTempStorage::TzfChunkedTempStorage;
  static inline int32_t FailFrom = 0;  // 0: no write fails
  static inline int32_t Writes = 0;    // write calls so far, of every such store
  static inline bool FailReads = false;
  // Sets what fails and counts anew.
  static void Arm(int32_t aFailFrom, bool aFailReads) {
    FailFrom = aFailFrom;
    FailReads = aFailReads;
    Writes = 0;
  }
  static const TzfTempStorageClass& Class() {
    static const TzfTempStorageClass info{u"TFailingTempStorage",
                                          [](const rtl::UnicodeString& aDir) -> std::unique_ptr<TzfBaseTempStorage> {
                                            return std::make_unique<TFailingTempStorage>(aDir);
                                          }};
    return info;
  }
  TzfBlockTmpNum WriteBlock(PzfBlock aBlock, TzfBlockSizeAll aSize) override {
    if (++Writes >= FailFrom && FailFrom > 0) throw EzfChunkedTempStorageException(zfErrWriteErr, u"disk full");
    return TzfChunkedTempStorage::WriteBlock(aBlock, aSize);
  }
  void ReadBlock(TzfBlockTmpNum aNum, TzfBlockSizeAll aSize, PzfBlock aBlock) override {
    if (FailReads) throw EzfChunkedTempStorageException(zfErrReadErr, u"cannot read");
    TzfChunkedTempStorage::ReadBlock(aNum, aSize, aBlock);
  }
};

}  // namespace zf::test

// Thread timeouts and cancellation, the null temporary store, lock-failure reasons and the
// encryption engine registries (with a small test cipher driving a table file's encrypted paths).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "foundation/zfllErrors.h"
#include "foundation/zfllSync.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfsrTempStorage.h"
#include "storage/zfsrTimeoutHandling.h"
#include "zfsrTestUtil.h"

namespace zf::test {
namespace {

// Runs f on a fresh thread, so the thread's timeout state starts from zero.
void OnFreshThread(const std::function<void()>& f) {
  // An exception that leaves a std::thread's function ends the process, so it is caught there,
  // carried over and rethrown on the caller's thread after the join. A test body may therefore
  // throw as if it ran directly.
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // The join must come before failure is read: it makes the other thread's write visible here
  // without a lock.
  t.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(TimeoutTest, NoDeadlineNeverExpires) {
  OnFreshThread([] {
    zfSetTimeout(0);
    EXPECT_EQ(zfDeadlineNone, zfTimeoutDeadline());
    // Zero milliseconds left does not mean expired. The next test reads the same 0 for a deadline
    // that was never set, and there the check raises, so only zfCheckTimeout or the deadline
    // itself tells the two apart.
    EXPECT_EQ(0, zfRemainingTimeout());
    EXPECT_NO_THROW(zfCheckTimeout());
  });
}

TEST(TimeoutTest, NeverSetDeadlineFailsTheFirstCheck) {
  OnFreshThread([] {
    EXPECT_EQ(zfDeadlineNeverSet, zfTimeoutDeadline());
    EXPECT_EQ(0, zfRemainingTimeout());
    EXPECT_EQ(zfErrTimeout, RaisedCode([] { zfCheckTimeout(); }));
  });
}

TEST(TimeoutTest, FewerThanTenMillisecondsLeftIsATimeout) {
  OnFreshThread([] {
    // No sleep is needed: with 5 ms the check fails at once, although the deadline still lies
    // ahead.
    zfSetTimeout(5);
    const rtl::UnicodeString outcome = StorageOutcome([] { zfCheckTimeout(); });
    EXPECT_EQ(0u, outcome.find(u"#15461:"));
    EXPECT_NE(rtl::UnicodeString::npos, outcome.find(u"allotted time"));
    zfSetTimeout(60000);
    EXPECT_NO_THROW(zfCheckTimeout());
    const int32_t left = zfRemainingTimeout();
    // The lower bound leaves a second for a slow machine between setting the time-out and reading
    // it back.
    EXPECT_GT(left, 59000);
    EXPECT_LE(left, 60000);
    // The deadline lives on the 64-bit clock: far beyond any 32-bit tick.
    const int64_t ahead = zfTimeoutDeadline() - static_cast<int64_t>(zf::os::GetTickCount64());
    EXPECT_GT(ahead, 59000);
    EXPECT_LE(ahead, 60000);
  });
}

TEST(TimeoutTest, ADeadlineIsNeverLaterThanAskedNorMoreThanATickEarlier) {
  // Long time-outs are counted from the clock's last tick, short ones from the clock itself.
  OnFreshThread([] {
    for (const uint32_t timeout : {20u, 999u, 1000u, 5000u, 60000u}) {
      SCOPED_TRACE(timeout);
      // The clock is read on both sides of the call, so whatever moment zfSetTimeout counted from
      // lies between the two. With before 5000, after 5001 and a time-out of 1000, the deadline
      // must fall from 5980 to 6001; the 20 ms below allow for a coarse tick.
      const int64_t before = static_cast<int64_t>(zf::os::GetTickCount64());
      zfSetTimeout(timeout);
      const int64_t after = static_cast<int64_t>(zf::os::GetTickCount64());
      EXPECT_LE(zfTimeoutDeadline(), after + timeout);
      EXPECT_GE(zfTimeoutDeadline(), before + timeout - 20);
    }
  });
}

TEST(TimeoutTest, SuspensionKeepsTheDeadlineUnlessForced) {
  OnFreshThread([] {
    zfSetTimeout(0);
    zfSuspendTimeout();
    // While suspended, a plain zfSetTimeout is ignored without an error, so the deadline stays at
    // none; only the force argument two lines on gets through.
    zfSetTimeout(1000);
    EXPECT_EQ(zfDeadlineNone, zfTimeoutDeadline());
    zfSetTimeout(1000, true);
    EXPECT_NE(zfDeadlineNone, zfTimeoutDeadline());
    zfResumeTimeout();
    zfSetTimeout(0);
    EXPECT_EQ(zfDeadlineNone, zfTimeoutDeadline());
    // The one suspension was already resumed above. Suspend and resume must pair up, and a resume
    // without its suspend is an assertion failure.
    EXPECT_THROW(zfResumeTimeout(), rtl::EAssertionFailed);
  });
}

TEST(TimeoutTest, CancelFlagStopsTheNextCheck) {
  OnFreshThread([] {
    zfSetTimeout(0);
    // The address is taken on the thread that is to be cancelled and handed to the other one,
    // which could not ask for it itself because the timeout state belongs to the calling thread.
    std::atomic<bool>* flag = zfGetCancelFlagAddress();
    std::thread other([flag] { flag->store(true); });  // set from another thread, as a session lock does
    other.join();
    // Without a deadline this call returns 0, as the first test shows; the set flag turns it into
    // 1.
    EXPECT_EQ(1, zfRemainingTimeout());
    const rtl::UnicodeString outcome = StorageOutcome([] { zfCheckTimeout(); });
    // Cancellation raises the same code as an expired deadline, so only the message text tells
    // them apart.
    EXPECT_EQ(0u, outcome.find(u"#15461:"));
    EXPECT_NE(rtl::UnicodeString::npos, outcome.find(u"Processing cancelled"));
  });
}

TEST(TimeoutTest, CallbackRunsAtMostOncePerSecond) {
  OnFreshThread([] {
    int calls = 0;
    zfSetThreadCallback([&calls] { ++calls; });
    zfSetTimeout(0);
    // The first check runs the callback and the others fall into the same second. The count of 1
    // relies on the loop taking less than that.
    for (int i = 0; i < 10000; ++i) zfCheckTimeout();
    // The callback refers to the local counter, so it is taken off before the counter goes out of
    // scope.
    zfSetThreadCallback(nullptr);
    EXPECT_EQ(1, calls);
  });
}

// ---- temporary store and lock failure reasons ----

TEST(TempStorageTest, NullStoreHasNoRoom) {
  TzfNullTempStorage store(u"/tmp");
  EXPECT_EQ(0, store.StorageSize());
  EXPECT_EQ(0, store.StorageInUse());
  for (int s = 0; s < kzfBlockSizeCount; ++s) EXPECT_FALSE(store.HasSpaceFor(static_cast<TzfBlockSizeAll>(s)));
  // One 4 KB buffer serves every call, even the peek of a 4 MB block, because each call is
  // expected to raise instead of filling it.
  uint8_t block[4096] = {};
  struct Op {
    const char16_t* Name;
    std::function<void()> Call;
  };
  const Op ops[] = {
      {u"WriteBlock", [&] { store.WriteBlock(block, TzfBlockSizeAll::zfbs4k); }},
      {u"ReadBlock", [&] { store.ReadBlock(1, TzfBlockSizeAll::zfbs4k, block); }},
      {u"PeekBlock", [&] { store.PeekBlock(1, TzfBlockSizeAll::zfbs4M, block); }},
      {u"ReleaseBlock", [&] { store.ReleaseBlock(1, TzfBlockSizeAll::zfbs4k); }},
  };
  // A call that does not raise is recorded and the loop goes on, so one run reports all the
  // methods that misbehave. The message must name the method that was called.
  for (const Op& op : ops) {
    try {
      op.Call();
      ADD_FAILURE() << "no exception";
    } catch (const EzfServerException& e) {
      EXPECT_EQ(zfErrNotSupported, e.ErrorCode());
      EXPECT_NE(rtl::UnicodeString::npos,
                e.Message().find(rtl::UnicodeString(op.Name) + u" is not supported by TzfNullTempStorage"));
    }
  }
  EXPECT_EQ(u"TzfNullTempStorage", rtl::UnicodeString(TzfNullTempStorage::ClassInfo().Create(u"")->ClassName()));
}

TEST(TempStorageTest, LockFailureReasonClears) {
  TzfLockFailureReason reason;
  reason.Add(u"Table locked by session 2");
  reason.SameSession = true;
  reason.Clear();
  EXPECT_EQ(0, reason.Count());
  EXPECT_FALSE(reason.SameSession);
}

// ---- encryption engines ----

// A test cipher: XOR with the randomizer, a 16-byte trailer mark in every block, and a header
// checksum over the first 200 bytes of block 0 kept in block 0's trailer.
class XorEngine : public TzfBaseEncryptionEngine {
 public:
  static const TzfEncryptionEngineClass& ClassInfo() { return zfEncryptionEngineClassOf<XorEngine>(u"TXorEngine"); }
  const TzfEncryptionEngineClass& ClassType() const override { return ClassInfo(); }
  static uint32_t beeReservedSpacePerBlock(TzfBlockSize) { return 16; }
  static uint32_t beeReservedHeaderSpace() { return 32; }
  static uint32_t beeChecksumSize() { return 8; }
  static uint32_t CreateInstance(const rtl::UnicodeString&, const TzfUnicodeStrings& aPasswords, PzfByteArray, bool,
                                 bool, std::unique_ptr<TzfBaseEncryptionEngine>& aEngine) {
    // The password alone picks the outcome. "wrong" returns before an engine is made, while
    // "reader" makes one and still returns a nonzero code, so a caller must not take every nonzero
    // code to mean that there is no engine.
    if (!aPasswords.empty() && aPasswords[0] == u"wrong") return zfErrInvalidPassword;
    if (!aPasswords.empty() && aPasswords[0] == u"reader") {
      zfEncryptionCreateGuarded([] { return new XorEngine(); }, aEngine);
      return zfErrTableReadOnly;
    }
    return zfEncryptionCreateGuarded([] { return new XorEngine(); }, aEngine);
  }
  void CodeBlock(const uint8_t* aIn, uint8_t* aOut, uint32_t aLen, uint32_t aRandomizer) override {
    // The key is one byte, bits 12 to 19 of the randomizer: 0x2000 gives 2, which turns 0x05 into
    // 0x07, and a randomizer below 4096 leaves the data as it is. aLen must be at least 16, or the
    // unsigned subtraction wraps. The last 16 input bytes are not carried over, since the trailer
    // takes their place.
    for (uint32_t i = 0; i < aLen - 16; ++i) aOut[i] = aIn[i] ^ static_cast<uint8_t>(aRandomizer >> 12);
    std::memset(aOut + aLen - 16, 0x5A, 16);
  }
  void DecodeBlock(uint8_t* aBlock, uint32_t aLen, uint32_t aRandomizer) override {
    // The trailer is checked before any byte is changed, so a block that is refused stays as it
    // was read. The same XOR then undoes CodeBlock.
    for (uint32_t i = aLen - 16; i < aLen; ++i)
      if (aBlock[i] != 0x5A) throw EzfBaseEncryptionEngineException(zfErrFileCorrupt, u"Block does not decode");
    for (uint32_t i = 0; i < aLen - 16; ++i) aBlock[i] ^= static_cast<uint8_t>(aRandomizer >> 12);
  }
  static uint32_t Sum(const uint8_t* aBlock) {
    uint32_t s = 0;
    // The sum wraps at 32 bits and depends on the order: leading bytes 1, 2 give 33 and 2, 1 give
    // 63. As 31 is odd, a change to a single byte in the range always changes the result; bytes
    // from 200 on are not covered.
    for (int i = 0; i < 200; ++i) s = s * 31 + aBlock[i];
    return s;
  }
  // The sum goes into the space reserved at the block's end, outside the 200 bytes it covers, so
  // storing it does not alter it. It overwrites the place of the 0x5A mark, so a block with this
  // checksum would not pass DecodeBlock.
  void UpdateHeaderChecksum(uint8_t* aBlock, uint32_t aLen) override { zfPutLE32(aBlock + aLen - 16, Sum(aBlock)); }
  void VerifyHeaderChecksum(uint8_t* aBlock, uint32_t aLen) override {
    if (zfGetLE32(aBlock + aLen - 16) != Sum(aBlock))
      throw EzfBaseEncryptionEngineException(zfErrHeaderCorrupt, u"Header checksum mismatch");
  }
};

// Inherits the cipher and the reserved sizes and differs only in its class, so that a test can
// tell by the name which of two registered engines was chosen.
class OtherEngine : public XorEngine {
 public:
  static const TzfEncryptionEngineClass& ClassInfo() { return zfEncryptionEngineClassOf<OtherEngine>(u"TOtherEngine"); }
  const TzfEncryptionEngineClass& ClassType() const override { return ClassInfo(); }
  static uint32_t CreateInstance(const rtl::UnicodeString&, const TzfUnicodeStrings&, PzfByteArray, bool, bool,
                                 std::unique_ptr<TzfBaseEncryptionEngine>& aEngine) {
    return zfEncryptionCreateGuarded([] { return new OtherEngine(); }, aEngine);
  }
};

class EncryptionTest : public StorageStarted {};

TEST_F(EncryptionTest, RegistriesByNameAndPriority) {
  rtl::TStringList names;
  // The last argument picks the registry: false for the one of user files, true for the server's
  // own.
  TzfBaseEncryptionEngine::GetRegisteredEngines(names, false);
  // The started storage layer has the Blowfish/RC4 engine under "zf1xDefault"; "" comes first.
  ASSERT_EQ(2, names.Count());
  EXPECT_EQ(u"", names[0]);
  EXPECT_EQ(u"zf1xDefault", names[1]);
  EXPECT_EQ(0u, TzfBaseEncryptionEngine::ReservedHeaderSpace(u"", false));
  EXPECT_EQ(zfErrSubEngineNotSupported,
            RaisedCode([] { TzfBaseEncryptionEngine::ReservedSpacePerBlock(u"", false, TzfBlockSize::zfbs4k); }));

  // The lower priority is registered first, so that the choice of XorEngine below comes from its
  // priority and not from the order of registration.
  TzfBaseEncryptionEngine::Register(OtherEngine::ClassInfo(), u"TestPriority", false, 0);
  TzfBaseEncryptionEngine::Register(XorEngine::ClassInfo(), u"TestPriority", false, 10);
  // The same class and priority under the name in capitals is refused: case does not make a new
  // name.
  EXPECT_ANY_THROW(TzfBaseEncryptionEngine::Register(XorEngine::ClassInfo(), u"TESTPRIORITY", false, 10));
  std::unique_ptr<TzfBaseEncryptionEngine> engine;
  EXPECT_EQ(0u, TzfBaseEncryptionEngine::CreateEngine(u"testpriority", {}, nullptr, true, false, engine));
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(u"TXorEngine", rtl::UnicodeString(engine->ClassName()));
  // The engine's 32 bytes of header space plus its 8 bytes of checksum.
  EXPECT_EQ(40u, TzfBaseEncryptionEngine::ReservedHeaderSpace(u"TestPriority", false));
  // The user registry does not serve the server's files.
  EXPECT_EQ(zfErrSubEngineNotSupported, TzfBaseEncryptionEngine::CreateEngine(u"TestPriority", {}, nullptr, true, true, engine));
  // The engine made above is gone too: a failed CreateEngine clears what the pointer held.
  EXPECT_EQ(nullptr, engine);
  // Unregistering goes by class, so the other engine under the same name stays and now serves it.
  TzfBaseEncryptionEngine::Unregister(XorEngine::ClassInfo());
  EXPECT_EQ(0u, TzfBaseEncryptionEngine::CreateEngine(u"TestPriority", {}, nullptr, true, false, engine));
  EXPECT_EQ(u"TOtherEngine", rtl::UnicodeString(engine->ClassName()));
  TzfBaseEncryptionEngine::GetRegisteredEngines(names, false);
  // The list held two names from the first call, so a count of three shows that it is filled anew
  // and not appended to.
  ASSERT_EQ(3, names.Count());
  EXPECT_EQ(u"TestPriority", names[1]);
  const rtl::UnicodeString change = StorageOutcome([&] { engine->ChangePassword(nullptr, u"x"); });
  EXPECT_NE(rtl::UnicodeString::npos, change.find(u"ChangePassword not supported by TOtherEngine"));
  // The registry outlives the test, and an engine left in it would upset the counts other tests
  // expect.
  TzfBaseEncryptionEngine::Unregister(OtherEngine::ClassInfo());
  EXPECT_EQ(nullptr, TzfBaseEncryptionEngine::FindEngineClass(u"TestPriority", false));
}

class EncryptedFileTest : public StorageStarted {
 protected:
  void SetUp() override { TzfBaseEncryptionEngine::Register(XorEngine::ClassInfo(), u"Xor", false, 0); }
  void TearDown() override { TzfBaseEncryptionEngine::Unregister(XorEngine::ClassInfo()); }

  // A 3-block encrypted table file: block 0 by the engine, blocks 1 and 2 enciphered.
  std::unique_ptr<TzfBaseFile> Make(const rtl::UnicodeString& aName) {
    // The engine name is set on the file object that creates the table. The object opened next is
    // given no name and has to learn the engine from the header on disk, which is why ReadHeader
    // comes before the block writes.
    CreateTableFile(aName, zfHeaderSignature2, TzfBlockSize::zfbs4k,
                    [](TzfBaseFile& f) { f.fiEncryptionEngineName = u"Xor"; });
    std::unique_ptr<TzfBaseFile> file = TzfBaseFile::Alloc(true, aName, nullptr);
    file->OpenFile(omReadWrite, smExclusive, false, false);
    bool readOnly = false;
    zfRaiseIfError(file->ReadHeader({}, readOnly));
    for (uint32_t i = 1; i < 3; ++i) {
      // Each block is filled with its own number, so a byte past the block header shows after
      // decoding whether the right block came back: byte 100 of block 2 must be 2.
      std::vector<uint8_t> b(4096, static_cast<uint8_t>(i));
      zfSetThisBlock(b.data(), i);
      TzfByteDynArray cookie;
      file->WriteEncryptFileExactAt(int64_t(i) * 4096, 4096, b.data(), cookie);
    }
    return file;
  }
};

TEST_F(EncryptedFileTest, GeometryAndHeaderAreaOfAnEncryptedFile) {
  TempDir dir;
  std::unique_ptr<TzfBaseFile> file = Make(dir.File("e.dvl7"));
  EXPECT_EQ(4076u, file->fiBlockSizeBytes);  // 4096 - 16 - 4
  EXPECT_EQ(8u, file->fiCheckSumSize);
  EXPECT_EQ(TzfByteDynArray(8, 0), file->fiChecksum);
  std::vector<uint8_t> b0(4096);
  file->ReadFileExactAt(0, 4096, b0.data());
  EXPECT_EQ(40, zfGetLE16(b0.data() + 17));    // engine area: header space + checksum
  EXPECT_EQ(4035, zfGetLE16(b0.data() + 256));  // 4076 - 40 - 1
  // The engine's area starts at 4035; its 32 bytes of header space end at 4067, where the 8 bytes
  // of table checksum begin. They end at 4075, one byte short of the usable 4076.
  EXPECT_EQ(b0.data() + 4035, file->fiHeaderAccessFactory->GetEncryptionEngineHeader(b0.data()));
  EXPECT_EQ(b0.data() + 4067, file->fiHeaderAccessFactory->GetTableChecksum(b0.data()));
  EXPECT_EQ(3, b0[40]);
  file->CloseFile();
}

TEST_F(EncryptedFileTest, PasswordOutcomes) {
  TempDir dir;
  // Make returns the file open and exclusive, so it must be closed before the shared open below.
  Make(dir.File("e.dvl7"))->CloseFile();
  std::unique_ptr<TzfBaseFile> file = TzfBaseFile::Alloc(true, dir.File("e.dvl7"), nullptr);
  file->OpenFile(omReadOnly, smShared, false, false);
  bool readOnly = false;
  EXPECT_EQ(zfErrInvalidPassword, file->ReadHeader({u"wrong"}, readOnly));
  EXPECT_EQ(nullptr, file->fiHeaderAccessFactory);
  // The same open file can be tried again after a refused password. The engine's read-only code
  // does not come back as an error: ReadHeader returns 0 and reports it through readOnly.
  EXPECT_EQ(0u, file->ReadHeader({u"reader"}, readOnly));
  EXPECT_TRUE(readOnly);
  file->CloseFile();
}

TEST_F(EncryptedFileTest, BlocksThatDoNotDecodeAreReportedAndTheWalkGoesOn) {
  TempDir dir;
  std::unique_ptr<TzfBaseFile> file = Make(dir.File("e.dvl7"));
  uint8_t junk[16] = {};
  // Zeros replace the 0x5A mark at offset 8176, so only the trailer is damaged and DecodeBlock
  // refuses the block.
  file->WriteFileExactAt(4096 + 4096 - 16, 16, junk);  // block 1's trailer
  std::vector<std::pair<TzfBlockNumber, uint32_t>> seen;
  std::vector<uint8_t> fills;
  auto it = [&](void*, TzfBlockNumber n, PzfBlock b, const TzfBlockReadFailure* f) {
    seen.emplace_back(n, f ? f->ErrorCode : 0);
    // The block pointer may be null for a block that could not be read; 0xFF stands in so that
    // fills keeps one entry per block.
    fills.push_back(b ? b[100] : 0xFF);
    return birContinue;
  };
  file->IterateBlocks(nullptr, it);
  const std::vector<std::pair<TzfBlockNumber, uint32_t>> expected = {{0, 0}, {1, zfErrFileCorrupt}, {2, 0}};
  EXPECT_EQ(expected, seen);
  EXPECT_EQ(2, fills[2]);  // deciphered
  seen.clear();
  file->IterateBlocksRaw(nullptr, it);  // raw: nothing is decoded, every block is handed on
  EXPECT_EQ(3u, seen.size());
  EXPECT_EQ(0u, seen[1].second);

  // A damaged block 0 (bad header checksum) reaches the iterator as unreadable; the rest is read.
  uint8_t byte = 0x77;
  // Byte 150 lies within the 200 bytes that the header checksum covers, and the stored sum is not
  // updated with it.
  file->WriteFileExactAt(150, 1, &byte);
  seen.clear();
  file->IterateBlocks(nullptr, it);
  // The count is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(zfErrHeaderCorrupt, seen[0].second);
  EXPECT_EQ(0u, seen[2].second);
  file->CloseFile();
}

}  // namespace
}  // namespace zf::test

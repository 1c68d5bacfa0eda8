// One physical file of a table as the storage layer sees it (TzfBaseFile), the base classes of
// its header block's access (factory and per-use access, registered by block-0 signature), the
// part of a cached block that the file's reads and write-out use, and the replication log
// interface fed during write-out.
//
// A file object is made by Alloc, opened by OpenFile, gets its header by AddHeader (new file) or
// ReadHeader (existing file, called by the buffer manager's AddFile), is detached from the cache
// by the buffer manager's RemoveFile, then closed and freed by its owner. Its OS operations are
// abstract here; zfsrFileImpl puts them on operating-system files.
//
// The whole-file iterations (IterateBlocks and its raw and cookie forms) read the disk, never the
// cache, with a private buffer and no lock: they are the road of every table recovery. They hand
// every readable block to the iterator and report every block they cannot read with its number
// and the reason; a failed read never ends the walk early and never passes for the end of the file.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "dictionary/zfsdDataDictionary.h"
#include "dictionary/zfsdFileDescriptor.h"
#include "dictionary/zfsdOpenModes.h"
#include "foundation/zfllConst.h"
#include "foundation/zfllMemoryManager.h"
#include "platform/rtl/rtlText.h"
#include "storage/zfsrBlock.h"
#include "storage/zfsrEncryptionEngineBase.h"
#include "storage/zfsrExceptions.h"

namespace zf {

// The cache, block objects, transactions and block access (the buffer-manager cluster).
class TzfBufferManager;
class TzfBaseTransaction;
class TzfBaseTransactionLevel;
class TzfBlockAccess;
class TzfReadOnlyBlock;
class TzfFileSnapShotLink;
struct TzfBlockContainer;
class TzfBaseTempStorage;
class TzfWriteOutJournals;

class TzfBaseFile;

// Values of block 0's half-written mark (HalfWrittenOffset): none, a write-out that overwrites
// blocks, commits whose writes may not all be on the device (with the boot that wrote them), a
// fail-safe commit's write-out that overwrites blocks (its folder's journal puts them back).
inline constexpr uint8_t kzfMarkNone = 0;
inline constexpr uint8_t kzfMarkWriting = 1;
inline constexpr uint8_t kzfMarkUnsynced = 2;
inline constexpr uint8_t kzfMarkJournalled = 3;
inline constexpr uint32_t kzfMarkBootBytes = 16;
inline constexpr uint32_t kzfWriterIdBytes = 16;
// Puts the writer identity of aCache (a random one of its own without a cache) at aAt.
void zfPutWriterId(uint8_t* aAt, const TzfBufferManager* aCache);
class TzfBaseFileHeaderAccess;
class TzfBaseFileHeaderAccessFactory;

ZF_DECLARE_ENGINE_EXCEPTION(EzfFileHeaderAccessException, EzfServerException)


// zffaTemporary: no OS file, the blocks live in the cache and the temporary store;
// zffaTransWriteThrough: never queued for a deferred flush; zffaReplicationLog: its writes are
// passed to the replication log.
enum TzfFileAttribute : uint8_t { zffaTemporary, zffaMemTable, zffaTransWriteThrough, zffaReplicationLog };
using TzfFileAttributes = uint8_t;
constexpr TzfFileAttributes zfFileAttr(TzfFileAttribute a) { return static_cast<TzfFileAttributes>(1u << a); }

enum TzfBlockIteratorResult : uint8_t { birContinue, birStop };

// Why a block of a whole-file iteration could not be read: the engine code and message of the
// failure (a short read of a truncated tail, an OS read error, a header checksum or decoding
// failure).
struct TzfBlockReadFailure {
  uint32_t ErrorCode = 0;
  rtl::UnicodeString Message;
};

// Called for every physical block in order. aBlock is the block's bytes (the file's physical block
// size), or nullptr when it could not be read; aFailure then says why (nullptr otherwise).
using TzfBlockIterator = std::function<TzfBlockIteratorResult(void* aCookie, TzfBlockNumber aBlockNr, PzfBlock aBlock,
                                                              const TzfBlockReadFailure* aFailure)>;
// The same with the block's encryption cookie.
using TzfBlockCookieIterator =
    std::function<TzfBlockIteratorResult(void* aCookie, TzfBlockNumber aBlockNr, PzfBlock aBlock,
                                         const TzfByteDynArray& aBlockCookie, const TzfBlockReadFailure* aFailure)>;

// ---------------------------------------------------------------------------------------------
// What the file's block read and write-out use of a cached block. The buffer manager's block
// objects (TzfReadOnlyBlock) implement it.

class TzfBaseCachedBlock {
 public:
  virtual ~TzfBaseCachedBlock() = default;
  virtual TzfBlockNumber CachedBlockNumber() const = 0;
  // The block's cache memory in the mapped state. For a read it must be mapped already (asserted
  // by the caller's state); for the write-out the block brings it there under the buffer
  // manager's lock, updates its list position without counting and lets the cache trim.
  virtual PzfBlock MappedMemory(bool aForWriteOut) = 0;
  virtual TzfByteDynArray& EncryptionCookie() = 0;
  // LSN of the image being written (for the replication log).
  virtual TzfLSN LastLSN() const = 0;
  virtual bool Unwritten() const = 0;
  virtual void SetUnwritten(bool aValue) = 0;
  // Takes the block's pending write back (the commit failed).
  virtual void RollbackUnwritten() = 0;
  // The buffer manager's read and written counters.
  virtual void CountRead() = 0;
  virtual void CountWritten() = 0;
};

// ---------------------------------------------------------------------------------------------
// Replication log: no concrete class exists; every caller tests for nil.

class TzfBaseReplicationLog : public TzfObject {
 public:
  virtual void BeginTrans(TzfLSN aLSN) = 0;
  virtual void EndTrans() = 0;
  virtual void BeginFile(const rtl::UnicodeString& aAlias, const rtl::UnicodeString& aTable,
                         const rtl::UnicodeString& aFile, TzfBlockSize aBlockSize) = 0;
  virtual void EndFile() = 0;
  virtual void WriteBlock(TzfBlockNumber aBlockNumber, TzfLSN aOldLSN, const uint8_t* aBlock) = 0;
};

// ---------------------------------------------------------------------------------------------
// What a commit without a journal learns from the write-out of each of its files.

class TzfWriteOutWatch {
 public:
  virtual ~TzfWriteOutWatch() = default;
  // Called by aFile's write-out once, just before it writes the first block that lies inside the
  // file as it was before the commit (new blocks past its end come first, block 0 last). When it
  // raises, the write-out stops before that block.
  virtual void BeforeOverwrite(TzfBaseFile& aFile) = 0;
  // Whether it marks the files half-written (block 0 of a marked file is then written in two
  // calls, its first bytes last).
  virtual bool MarksFiles() const { return true; }
};

// The rollback journal of a commit without a fail-safe journal: before the write-out writes any
// block of its files, it holds what those files hold of every block the write-out overwrites and
// their lengths, and it is complete; once the write-out ended whole it counts no more. A process
// killed in between, or a write-out that failed, leaves it complete for the folder's next check to
// put the files back as they were (zfseJournalEngine holds the format). No device flush: it covers
// a kill and a failed write, as the page cache keeps the order of the writes for every later
// reader; a power loss is not covered.
class TzfWriteOutJournal {
 public:
  virtual ~TzfWriteOutJournal() = default;
  // Writes the images and lengths of aFiles (files of the journal's folder, after PrepareFlushFile)
  // and marks the journal complete; False (nothing written) when none of them overwrites a block.
  // aMarked: the write-out marks each of aFiles half-written before it overwrites a block of any
  // and clears each mark with the file's block 0, written last (the journal may then be written
  // in one call, header first). Raises when it cannot; the journal may then be complete (Drop must
  // take it away before a table file is written).
  virtual bool Begin(const std::vector<TzfBaseFile*>& aFiles, TzfLSN aLSN, bool aMarked) = 0;
  // The write-out ended whole (or never began): the journal no longer counts. Raises when it could
  // not be made to (it is then complete and must be kept for replay).
  virtual void Drop() = 0;
};

// A folder's journals for commits without a fail-safe journal, kept open and reused (one per
// write-out running at a time).
class TzfWriteOutJournals {
 public:
  virtual ~TzfWriteOutJournals() = default;
  // A journal for one write-out (owned by the pool; give it back with Release). Raises when none
  // can be made.
  virtual TzfWriteOutJournal* Acquire() = 0;
  // Gives a journal back: with aKeep, its file stays on disk as it is for the folder's replay and
  // the journal is not used again.
  virtual void Release(TzfWriteOutJournal* aJournal, bool aKeep) = 0;
};

// While one exists on a thread, the table files that thread reads the header of may carry the
// half-written mark (ReadHeader): the recover's walk reads such a table, and a delete or rename
// reads its dictionary. Everywhere else a marked file is refused.
class TzfHalfWrittenOpen {
 public:
  TzfHalfWrittenOpen();
  ~TzfHalfWrittenOpen();
  TzfHalfWrittenOpen(const TzfHalfWrittenOpen&) = delete;
  TzfHalfWrittenOpen& operator=(const TzfHalfWrittenOpen&) = delete;
  static bool Active();
};

// While one exists on a thread, that thread writes blocks of a file out (FlushFile): the eviction
// its cache work runs meanwhile starts no write-out of its own (a write-through commit), which
// would take the write-out's place in the thread's run buffer and its file's queue.
class TzfWriteOutOnThread {
 public:
  TzfWriteOutOnThread();
  ~TzfWriteOutOnThread();
  TzfWriteOutOnThread(const TzfWriteOutOnThread&) = delete;
  TzfWriteOutOnThread& operator=(const TzfWriteOutOnThread&) = delete;
  static bool Active();
};

// The extension of the tables the recovery tool (zfRecover) takes; a table of any other extension
// is recovered with the engine's own table recover.
inline constexpr char16_t kzfRecoveryToolExtension[] = u"dvl7";
// The sentence that tells how to recover the table of aFile (a file the refusal names): the
// recovery tool with the main file for a table whose main file has the tool's extension (for a
// file of the table other than its main file: when that main file lies beside it), the engine's
// table recover otherwise.
rtl::UnicodeString zfTableRecoverRemedy(const TzfBaseFile& aFile);
// The same for the table aTable whose main file is aMainFile (with its folder).
rtl::UnicodeString zfTableRecoverRemedy(const rtl::UnicodeString& aMainFile, const rtl::UnicodeString& aTable);
// What a reader of table file aFileName is told when a block reference in it leads outside what the
// file holds (15409): its blocks do not agree (damage, or a copy taken while a commit wrote it),
// and the remedy. Empty for a file that is not on disk (a table in memory).
rtl::UnicodeString zfBlockOutsideFileRemedy(const rtl::UnicodeString& aFileName);

// ---------------------------------------------------------------------------------------------
// Table file

// Class reference of a file class: its name and virtual constructor.
struct TzfFileClass {
  const char16_t* Name;
  std::unique_ptr<TzfBaseFile> (*Create)();
};

class TzfBaseFile : public TzfObject {
 public:
  TzfBaseFile();
  ~TzfBaseFile() override;
  TzfBaseFile(const TzfBaseFile&) = delete;
  TzfBaseFile& operator=(const TzfBaseFile&) = delete;
  virtual const TzfFileClass& ClassType() const = 0;
  const char16_t* ClassName() const { return ClassType().Name; }

  // The classes Alloc makes for tables and for every other file (set by the file unit's start
  // when nothing set them before).
  static const TzfFileClass* TableFileInfoClass;
  static const TzfFileClass* DefaultFileInfoClass;

  // A file object of TableFileInfoClass (aForTable) or DefaultFileInfoClass; fiName := aName,
  // fiPath := its folder (expanded, with a trailing delimiter), fiBufMgr := aBufMgr. An unset
  // class is an assertion failure.
  static std::unique_ptr<TzfBaseFile> Alloc(bool aForTable, const rtl::UnicodeString& aName, TzfBufferManager* aBufMgr);

  // ---- virtual operations in slot order ----

  // Trims blanks; an absolute name stays as it is; any other is put into fiPath.
  virtual rtl::UnicodeString ExpandRelativeFileName(const rtl::UnicodeString& aFileName);
  virtual void CloseFile() = 0;
  virtual bool FileIsOpen() = 0;
  // Orders the pending write-outs and grows the file before a commit writes any block.
  virtual void PrepareFlushFile() = 0;
  // Writes the pending blocks; aFailSafe flushes to the device now, else the flush is deferred.
  virtual void FlushFile(bool aFailSafe, TzfBaseReplicationLog* aReplicationLog) = 0;
  virtual void OpenFile(TzfOpenMode aOpenMode, TzfShareMode aShareMode, bool aWriteThru, bool aCreateFile) = 0;
  // Size of the file (64-bit), positioned at its end.
  virtual int64_t PositionFileEOF() = 0;
  virtual int64_t FileSize() = 0;
  // Sequential and positioned transfers; the exact forms raise when fewer bytes moved.
  virtual uint32_t ReadFile(uint32_t aToRead, void* aBuffer) = 0;
  virtual void ReadFileExact(uint32_t aToRead, void* aBuffer) = 0;
  virtual uint32_t ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) = 0;
  virtual void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) = 0;
  virtual void WriteFileExact(uint32_t aToWrite, const void* aBuffer) = 0;
  virtual void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) = 0;
  // The largest file the volume of the file allows (0 when it cannot be told).
  virtual int64_t CalcMaxFileSize() = 0;
  // Reads exactly, then with an encryption engine verifies block 0's checksum (offset 0) or
  // decodes the block (offset div length as block number). The cookie is cleared first.
  virtual void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, uint8_t* aBuffer, TzfByteDynArray& aCookie) = 0;
  // Direct write outside the commit path, enciphered as the write-out does.
  virtual void WriteEncryptFileExactAt(int64_t aOffset, uint32_t aToWrite, uint8_t* aBuffer,
                                       TzfByteDynArray& aCookie) = 0;
  // Reads one cached block from the file / queues it for the next write-out.
  virtual void ReadBlock(TzfBaseCachedBlock& aBlock) = 0;
  virtual void WriteBlock(TzfBaseCachedBlock& aBlock) = 0;
  // Takes back every queued write-out (RollbackUnwritten of each block) and empties the queue.
  virtual void RollbackUnwritten() = 0;
  // Every later operation but closing raises aCode and aMessage until the file is closed. Base:
  // nothing.
  virtual void MarkFlushFailed(uint32_t, const rtl::UnicodeString&) {}
  // Whether blocks wait in the file's write-out queue. Base: none.
  virtual bool HasQueuedWrites() const { return false; }
  // After PrepareFlushFile: the blocks the file held then (its length in blocks before the
  // write-out grows it) into aBlocksBefore, and the numbers of the queued blocks below it (the
  // blocks the write-out overwrites), ascending, each once, into aBlocks. Base: none.
  virtual void QueuedOverwrites(std::vector<TzfBlockNumber>& aBlocks, uint32_t& aBlocksBefore) const {
    aBlocks.clear();
    aBlocksBefore = 0;
  }
  // Before-images from memory for the journal of a write-out without a fail-safe journal: a commit
  // that replaces a block's cached content while that content is what the file holds (the block
  // clean, neither new nor queued) hands it to KeepBeforeImage just before it queues the block's
  // write; the copy lives until the queue is written or taken back. Whether the file takes such
  // copies at all (only where its blocks go to the file as cached: no encryption). Base: never.
  virtual bool KeepsBeforeImages() const { return false; }
  // Keeps aContent (block aBlock as the file holds it now). One that does not fit the file's
  // allowance is not kept: the journal reads that block from the file. Base: nothing.
  virtual void KeepBeforeImage(TzfBlockNumber, const uint8_t*) {}
  // For each of aBlocks (ascending, as QueuedOverwrites gives them) the kept content, or nullptr
  // where none is kept (block 0 never is: the file layer patches its marks on write). Base: none.
  virtual void KeptBeforeImages(const std::vector<TzfBlockNumber>& aBlocks, std::vector<const uint8_t*>& aImages) {
    aImages.assign(aBlocks.size(), nullptr);
  }
  // Block 0 as the file holds it, where this object knows it: every write of it since it was
  // noted (NoteBlockZero) went through this object and returned whole. Copied to aOut (the block's
  // bytes): true. Base: never.
  virtual bool KnownBlockZero(uint8_t*) { return false; }
  // aBlock0 is block 0 as just read from the file (no write of it running): known from here on,
  // until a write of it fails, a cut goes below its end or the file is closed. Base: nothing.
  virtual void NoteBlockZero(const uint8_t*) {}

  // ---- header ----

  // Creates block 0 of a new file: obtains block 0 from the cache (AddBlock, dirty for aTrans),
  // InitHeader on it and releases it. 0 or the encryption engine's code. Defined with the buffer
  // manager.
  uint32_t AddHeader(TzfBaseTransaction* aTrans, const TzfUnicodeStrings& aPasswords, const TzfBlockSignature& aSignature);
  // AddHeader's work on a zero-filled block 0 in memory: the factory for aSignature initialises
  // it and the file's fields, then the named encryption engine is made and the factory's
  // InitTableChecksum runs. 0 or the encryption engine's code (15503 for an unknown engine).
  uint32_t InitHeader(PzfBlock aBlock0, const TzfUnicodeStrings& aPasswords, const TzfBlockSignature& aSignature);
  // Reads and checks block 0 of an existing file into the file's fields. 0; 15415 (newer engine
  // version, message pending); the encryption engine's code (10763 becomes 0 with aIsReadOnly);
  // 8962 (message pending: recover the table with the recovery tool) for a file that carries the
  // half-written mark, unless a TzfHalfWrittenOpen is active on the thread (a fail-safe commit's
  // mark: the text says its folder's journal is missing). A file shorter than its block 0 (a build
  // or a copy cut short) answers 8962 too, naming the remedy. A damaged block 0 raises 8961, an
  // unknown signature 9992. On failure no factory is left.
  uint32_t ReadHeader(const TzfUnicodeStrings& aPasswords, bool& aIsReadOnly);
  // Sets (aSet, to aValue: kzfMarkWriting or kzfMarkJournalled) or clears the half-written mark in
  // block 0 on disk: the mark's byte alone, or with an encryption engine block 0 as the file holds
  // it, its header checksum taken again; raises what the read or the write raises (nothing for a
  // format without the mark). The cache is not touched: block 0 as cached never carries the mark.
  // Cleared, the mark goes back to "unsynced" while the file is so marked (BeginWriteOut).
  void WriteHalfWrittenMark(bool aSet, uint8_t aValue = kzfMarkWriting);

  // ---- the unsynced mark: what a power loss may leave of commits that sync nothing ----
  //
  // A commit without a fail-safe journal writes its blocks without waiting for the device, which
  // may keep any part of them after a power loss. Before the first such write-out of a file, the
  // file's block 0 on the device is marked "unsynced" (kzfMarkUnsynced with the identity of the
  // running boot, synced); every block 0 the write-outs write keeps that mark, and only once the
  // file is synced with no write-out since (the flush thread, the file's close) is the mark cleared
  // again (synced). An open in the same boot reads such a file: what was written is in the
  // system's cache, whole. An open in another boot refuses it (8962, naming the recover).

  // Called by a write-out before it writes any block of the file, aMark for a commit that syncs
  // nothing: the unsynced mark is then set on the device unless it is already (nothing for a format
  // without the mark, a write-through file, or where the system tells no boot identity). Raises
  // what the write or the sync raises; the write-out then counts as ended.
  void BeginWriteOut(bool aMark);
  // The write-out begun by BeginWriteOut ended (whole or not).
  void EndWriteOut();
  // Whether the unsynced mark is set on the device.
  bool UnsyncedMarkSet();
  // While the unsynced mark is set: the writer identity block 0 held on the device when it was set
  // (the last state of the file known synced, which a power loss may leave under the mark). False
  // when the mark is not set, or the identity was not read.
  bool SyncedWriterId(std::array<uint8_t, kzfWriterIdBytes>& aId);
  // Taken before a sync of the file: the count of write-outs begun so far (the sync covers them),
  // or kNoWriteOutSerial while one runs (the sync may miss its later writes).
  uint64_t WriteOutSerial();
  static constexpr uint64_t kNoWriteOutSerial = ~uint64_t(0);
  // Clears the unsynced mark (synced) once the file was synced after aSerial write-outs, none
  // running then, since or now; else nothing. Raises what the write or the sync raises (the mark then counts
  // as not on the device, so the next write-out sets it again).
  void ClearUnsyncedMark(uint64_t aSerial);
  // Makes the file's writes durable on the device. Base: nothing.
  virtual void FlushToDevice() {}
  // Whether block 0 (as read from the file) carries the running boot's identity beside its mark.
  bool MarkOfThisBoot(const uint8_t* aBlock0) const;
  // Sets the mark's byte in a copy of block 0 to aValue and its boot to the running one (aBoot) or
  // zeros (nothing but the byte for a format without the boot).
  void PatchMark(uint8_t* aBlock0, uint8_t aValue, bool aBoot) const;

 private:
  // Writes aValue into the mark's byte on disk; aWithBoot writes the boot beside it too (the
  // running one for kzfMarkUnsynced, else zeros); aOnlyOver >= 0 (with aWithBoot) writes nothing
  // unless the byte on disk holds that value.
  void WriteMark(uint8_t aValue, bool aWithBoot, int aOnlyOver = -1);

 public:

  // ---- whole-file iterations (disk, not cache) ----

  // Every physical block in order, decoded (block 0 checksum-verified), until birStop.
  TzfBlockIteratorResult IterateBlocks(void* aCookie, const TzfBlockIterator& aIterator);
  // The same without decryption.
  TzfBlockIteratorResult IterateBlocksRaw(void* aCookie, const TzfBlockIterator& aIterator);
  // As IterateBlocks, passing each block's encryption cookie too.
  TzfBlockIteratorResult IterateBlockCookies(void* aCookie, const TzfBlockCookieIterator& aIterator);

  // Decodes in place a block that was read from aOffset without ReadDecryptFileExactAt, as that
  // does after its read (nothing without an encryption engine). The cookie is cleared first.
  void DecodeReadBlock(int64_t aOffset, uint32_t aBytes, uint8_t* aBuffer, TzfByteDynArray& aCookie);
  // FileSize div the physical block size, partial tail block not counted (must fit 32 bits).
  uint32_t PhysicalBlockCount();
  // "(memory)" for a temporary file, else fiPath + the name part of fiName.
  rtl::UnicodeString FileName() const;
  // Copies fiChecksum into the header's table-checksum area (asserts engine and size).
  void fiUpdateTableChecksum(PzfBlock aHeader);

  // Physical block size in bytes and the shift from block number to offset.
  uint32_t PhysicalBlockBytes() const { return zfBlockBytes(fiBlockSize); }
  uint32_t BlockShift() const { return zfBlockShift(fiBlockSize); }
  bool HasAttribute(TzfFileAttribute a) const { return (fiAttributes & zfFileAttr(a)) != 0; }

  // ---- transaction membership (defined with the storage transactions) ----

  // Binds the file to aTrans on first touch and records the level.
  void TouchedBy(TzfBaseTransaction* aTrans);
  // Unlinks the file from its transaction.
  void LeaveTransaction();

  // ---- fields ----

  // Write-outs that list the file (a TzfFlushList, from its Prepare to its end): while one does,
  // the file's table is not closed (TzfBufferManager::FileHeld).
  std::atomic<int32_t> fiWriteOutHolds{0};
  // Transaction membership (changed under the buffer manager's lock).
  TzfBaseTransaction* fiTrans = nullptr;
  TzfBaseTransactionLevel* fiTransLevel = nullptr;
  TzfBaseFile* fiTransNext = nullptr;
  TzfBaseFile* fiTransPrev = nullptr;
  // Snapshot links (Part of the cache; changed under the buffer manager's lock).
  std::vector<uint8_t> fiSnapShotFlags;
  std::vector<TzfFileSnapShotLink*> fiSnapShotLinks;
  TzfFileSnapShotLink* fiSnapShotLinkHead = nullptr;
  TzfFileSnapShotLink* fiSnapShotLinkTail = nullptr;
  uint32_t fiSnapShotCounter = 0;
  // While a commit's write-out runs, the snapshot-like transaction that holds the file's blocks as
  // they were before that commit (TzfFlushList::flWriteOutView): every reader but the file's own
  // modifier is served those, so that no read sees a commit before its write-out ended well. Set
  // and cleared under the buffer manager's lock (with the lock-free readers kept out).
  std::atomic<TzfBaseTransaction*> fiWriteOutView{nullptr};

  rtl::UnicodeString fiName;
  rtl::UnicodeString fiPath;
  TzfOpenMode fiOpenMode = omReadOnly;
  TzfShareMode fiShareMode = smExclusive;
  bool fiWriteThru = false;
  TzfBlockSignature fiHeaderSignature{};
  rtl::UnicodeString fiEncryptionEngineName;
  rtl::UnicodeString fiStreamEngineName;
  // Engine version recorded at block 0 offset 36: read from block 0, or set by the creator
  // before AddHeader (the engine's own version unless it sets another).
  int32_t fiZofrinVersion = zfEngineVersion;
  uint32_t fiCheckSumSize = 0;
  TzfByteDynArray fiChecksum;
  bool fiCheckSumVerified = false;
  TzfFileAttributes fiAttributes = 0;
  bool fiForServer = false;
  std::unique_ptr<TzfBaseEncryptionEngine> fiEncryptionEngine;
  TzfBaseTempStorage* fiTempStore = nullptr;
  TzfBufferManager* fiBufMgr = nullptr;
  std::unique_ptr<TzfBaseFileHeaderAccessFactory> fiHeaderAccessFactory;
  TzfBlockSize fiBlockSize = TzfBlockSize::zfbs4k;
  // Usable bytes per block as set by the header factory.
  uint32_t fiBlockSizeBytes = 0;
  uint32_t fiMaxBlocks = 0;
  uint32_t fiUsedBlocks = 0;
  uint32_t fiTransUsedBlocks = 0;
  TzfGrowSize fiInitialSize = 1;
  TzfGrowSize fiGrowSize = 1;
  // Blocks a cache miss reads in one call: the missed block and the uncached blocks in use after
  // it (0 or 1: the missed block alone). Set by a reader that reads the file's committed blocks
  // about in order and each once (a recover's source).
  uint32_t fiReadAheadBlocks = 0;
  // Set by a reader that salvages the file (a recover's walk, which holds the file alone and writes
  // nothing to it): ValidBlock then answers for every block the file holds on disk, also past the
  // used-block count of its block 0, where a commit cut short may have written the memos and BLOBs
  // of the records the walk finds in its blocks.
  bool fiSalvageReads = false;
  // Cache index (the buffer manager's).
  TzfReadOnlyBlock* fiBlockListHead = nullptr;
  TzfReadOnlyBlock* fiBlockListTail = nullptr;
  TzfReadOnlyBlock* fiBlockZero = nullptr;
  TzfBlockContainer* fiBlockContainerList = nullptr;
  std::array<void*, 256> fiBlocks{};
  uint32_t* fiSnapshotBlockCount = nullptr;
  // Highest block owner ID accepted; the root table sets the dictionary's current ID.
  int32_t fiMaxID = 2147483647;
  // Block 0 carried the half-written mark when ReadHeader read it (an unsynced mark of another
  // boot included; one of the running boot is not).
  bool fiHalfWritten = false;
  // The unsynced mark's state (BeginWriteOut): set on the device, write-outs begun and running.
  std::mutex fiMarkLock;
  bool fiUnsyncedMark = false;
  bool fiSyncedIdKnown = false;
  std::array<uint8_t, kzfWriterIdBytes> fiSyncedId{};
  uint64_t fiWriteOutSerial = 0;
  int32_t fiWriteOutsRunning = 0;
  // Set by a commit without a journal for the length of this file's write-out (not owned).
  TzfWriteOutWatch* fiWriteOutWatch = nullptr;
  // The journals of the file's folder into which a commit without a fail-safe journal writes the
  // before-images of what it overwrites (TzfFlushList::Flush); none: the half-written mark alone.
  // Set by the owner of a table's files (the server's root table).
  std::shared_ptr<TzfWriteOutJournals> fiWriteOutJournals;
  // The table whose file this is, set by the owner of a table's files (the server's root table)
  // while they are open: on the main file the table's other files in file order (empty for a table
  // of one file), on every file of the table its main file. A commit that writes a file of the
  // table keeps the check of the others' blocks 0 in the main file's (zfStampTableFiles).
  std::vector<TzfBaseFile*> fiTableFiles;
  TzfBaseFile* fiTableMain = nullptr;
  rtl::UnicodeString fiLogAlias;
  rtl::UnicodeString fiLogTable;
  rtl::UnicodeString fiLogFile;

 private:
  TzfBlockIteratorResult Iterate(void* aCookie, bool aDecrypt, const TzfBlockCookieIterator& aIterator);
};

// fiPath's rule: the folder of aName, expanded to a full path, with a trailing delimiter.
rtl::UnicodeString zfFileFolderOf(const rtl::UnicodeString& aName);

// ---------------------------------------------------------------------------------------------
// Header access: one short-lived object per use of a (sub-)file's header block, made by the
// file's factory and freed by the caller.

class TzfBaseFileHeaderAccess;

// Class reference of a header-access class: name and virtual constructor (construct, then Init).
struct TzfFileHeaderAccessClass {
  const char16_t* Name;
  std::unique_ptr<TzfBaseFileHeaderAccess> (*Create)(TzfBaseFile& aFile, TzfBaseTransaction* aTrans, bool aMarkDirty,
                                                     TzfBlockAccess* aBlockAccess);
};

class TzfBaseFileHeaderAccess : public TzfObject {
 public:
  TzfBaseFileHeaderAccess(TzfBaseFile& aFile, bool aMarkDirty, TzfBlockAccess* aBlockAccess);
  // Releases the header block (when one is held) and frees the root table's access.
  ~TzfBaseFileHeaderAccess() override;
  virtual const TzfFileHeaderAccessClass& ClassType() const = 0;
  const char16_t* ClassName() const { return ClassType().Name; }

  // Second phase of the virtual constructor: for a sub-file first the root table's access of the
  // same kind (bfhaMainHeader), then ReadHeaderBlock. Defined with the block access.
  void Init(TzfBaseTransaction* aTrans);

  // For a nested table the root table's answer, else the values at offsets 32 and 28 of block 0.
  virtual uint32_t UsedBlockCount() = 0;
  virtual uint32_t FreeBlockCount() = 0;
  // Gets the header block through the block access (for change when dirty). Defined with the
  // block access.
  virtual void ReadHeaderBlock(TzfBaseTransaction* aTrans);
  // A new block owned by aID, writable; released through aReleaseMethod.
  virtual PzfBlock GetNewBlock(TzfBaseTransaction* aTrans, int32_t aID, TzfReleaseMethod& aReleaseMethod) = 0;
  // Gives a block obtained for change back to the free blocks.
  virtual void DeleteBlock(TzfBaseTransaction* aTrans, PzfBlock aBlock) = 0;
  // The offset in the header block of the named section of aSize bytes (creating it with aCreate).
  virtual uint16_t RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate, bool aOverwrite) = 0;
  // Base: 12289 "ChangePassword not supported by <class>".
  virtual void ChangePassword(const rtl::UnicodeString& aNewPassword);

  // Releases the header block and fetches it again for change (no-op when dirty already).
  // Defined with the block access.
  void MarkDirty(TzfBaseTransaction* aTrans);
  TzfLSN ReadHeaderLSN() const { return zfGetBlockLSN(Header); }

  TzfBaseFile* bfhaHeaderFile;
  bool bfhaIsDirty;
  TzfReleaseMethod bfhaRelease;
  TzfBlockAccess* bfhaBlockAccess;
  std::unique_ptr<TzfBaseFileHeaderAccess> bfhaMainHeader;
  PzfBlock Header = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Header-access factory: one per open file, chosen by the block-0 signature.

// Class reference of a factory class: name, virtual constructor and class functions.
struct TzfFileHeaderAccessFactoryClass {
  const char16_t* Name;
  // A non-zero aSignature initialises a new block 0 in aHeader and the file's matching fields;
  // a zero one reads an existing block 0 into the file (raising 8961 when it is damaged).
  std::unique_ptr<TzfBaseFileHeaderAccessFactory> (*Create)(const TzfBlockSignature& aSignature, TzfBaseFile& aFile,
                                                            PzfBlock aHeader);
  // Bytes the format reserves in every block besides the encryption engine's.
  int32_t (*GetAdditionalReservedSpace)();
  // The format's own check of a dictionary.
  void (*CheckValid)(TzfDataDictionary& aDictionary, bool aForBuild);
};

class TzfBaseFileHeaderAccessFactory : public TzfObject {
 public:
  explicit TzfBaseFileHeaderAccessFactory(TzfBaseFile& aFile) : bfhafFile(&aFile) {}
  virtual const TzfFileHeaderAccessFactoryClass& ClassType() const = 0;
  const char16_t* ClassName() const { return ClassType().Name; }

  // ---- virtual operations in slot order ----
  virtual const TzfFileHeaderAccessClass& GetFileHeaderAccessClass() const = 0;
  // Refuses to create a header of a format that cannot be created; base nothing.
  virtual void CheckHeaderCreation(PzfBlock aHeader, bool aCreating) {}
  // After the encryption engine was made: sets the file's checksum size and zero-fills (creating)
  // or loads (opening) the table checksum; base nothing.
  virtual void InitTableChecksum(PzfBlock aHeader, bool aCreating) {}
  // Checks the whole header block once it is read in full (block 0's section area and
  // directory); raises 8961 when it is damaged. Base nothing.
  virtual void CheckHeader(const uint8_t* aHeader) {}
  // A new header access of GetFileHeaderAccessClass (asserting that aBlockAccess belongs to this
  // file). Defined with the block access.
  std::unique_ptr<TzfBaseFileHeaderAccess> CreateFileHeaderAccess(TzfBaseTransaction* aTrans, bool aMarkDirty,
                                                                   TzfBlockAccess* aBlockAccess);
  // The stored block number must equal aBlockNum (or be 0 when aID is 0); else 8962.
  virtual void VerifyID(const uint8_t* aBlock, TzfBlockNumber aBlockNum, int32_t aID);
  // True when VerifyID would pass: the block is aBlockNum of the sub-file aID.
  virtual bool Belongs(const uint8_t* aBlock, TzfBlockNumber aBlockNum, int32_t aID);
  // The stored block number must equal aBlockNum; else 8962.
  virtual void ValidateBlock(const uint8_t* aBlock, TzfBlockNumber aBlockNum);
  // The block's owner ID; base 0.
  virtual int32_t GetID(const uint8_t* aBlock) { return 0; }
  virtual uint32_t GetUsedBlocks(const uint8_t* aHeader) = 0;
  // The byte of block 0 that holds the half-written mark (-1: the format has none). The mark is set
  // (kzfMarkWriting) while a commit without a journal overwrites blocks of the file, so that no open
  // takes a file it left part-way for whole; kzfMarkUnsynced while commits that sync nothing may
  // not be on the device (TzfBaseFile::BeginWriteOut); any other value but 0 counts as set.
  virtual int32_t HalfWrittenOffset() const { return -1; }
  // The 16 bytes of block 0 that hold the boot identity of an unsynced mark (-1: none, and an
  // unsynced mark is then taken for a half-written one).
  virtual int32_t MarkBootOffset() const { return -1; }
  // The 16 bytes of block 0 that name the writer of its LSN (-1: the format has none): a random
  // identity of the cache whose commit wrote the file last (written when the file is made, taken
  // with every commit's LSN, kept by renames). LSNs are unique per cache, so a file's state is named
  // by the two together, whatever a restore or a copy did to the folder's LSN counter.
  virtual int32_t WriterIdOffset() const { return -1; }
  // The encryption engine's area / the table checksum in block 0; base nullptr.
  virtual PzfByteArray GetEncryptionEngineHeader(PzfBlock aHeader) { return nullptr; }
  virtual PzfByteArray GetTableChecksum(PzfBlock aHeader) { return nullptr; }
  static int32_t ClassAdditionalReservedSpace() { return 0; }
  static void ClassCheckValid(TzfDataDictionary&, bool) {}

  // ---- registry ----
  // Adds aClass under the four signature characters; a taken signature raises EStringListError.
  static void Register(const TzfFileHeaderAccessFactoryClass& aClass, const TzfBlockSignature& aSignature);
  // Removes every entry of aClass (the registry goes when it is empty).
  static void UnRegister(const TzfFileHeaderAccessFactoryClass& aClass);
  // The factory for aSignature, or for the first four bytes of aHeader when aSignature is zero:
  // 15414 without any factory, 9992 '"%s" is not a ZofrinDB formatted file, or its file header is
  // corrupt' (file name) for an unknown signature.
  static std::unique_ptr<TzfBaseFileHeaderAccessFactory> CreateFactory(const TzfBlockSignature& aSignature,
                                                                       PzfBlock aHeader, TzfBaseFile& aFile);
  // 15414 without factories, 15504 for an unregistered signature, else the class's check.
  static void CheckValid(TzfDataDictionary& aDictionary, bool aForBuild);
  // The class's additional reserve (same errors).
  static int32_t GetAdditionalReservedSpace(const TzfBlockSignature& aSignature);
  // The class registered for aSignature, nullptr when none.
  static const TzfFileHeaderAccessFactoryClass* FindFactoryClass(const TzfBlockSignature& aSignature);

  TzfBaseFile* bfhafFile;

 protected:
  // 8962 "Block %d is identified as block %d in the block header in file "%s"".
  [[noreturn]] void RaiseBlockMismatch(TzfBlockNumber aExpected, TzfBlockNumber aStored) const;
};

rtl::TUnitInit& zfsrFileUnit();

}  // namespace zf

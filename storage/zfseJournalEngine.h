// The fail-safe journal: a fail-safe commit writes the images of the blocks it commits into a
// journal file before any table file is written. When the process stops between the two, the next
// Check of the folder finds the journal and replays it: after-images bring the table files forward
// to the committed state, before-images bring them back to the state before the commit.
//
// Classes: Tzf1xJournalEngine (both images, kind 0) > Tzf1xCommitJournalEngine (after-images,
// kind 1), Tzf1xRollbackJournalEngine (before-images, kind 2, the default of the engine setting).
//
// Journal file (folder + transaction number + ".z$2"), little-endian:
//
// | offset | size | header                                                                |
// |--------|------|-----------------------------------------------------------------------|
// | 0      | 4    | "ZFJH"                                                                |
// | 4      | 4    | count of records once complete; 0 while being written and once the  |
// |        |      | commit point is passed (the journal no longer counts)                 |
// | 8      | 4    | journal kind: 0 both images, 1 after-images, 2 before-images; a plain |
// |        |      | commit's (2) may carry 1 in byte 9: written in one call, header first,|
// |        |      | on files the write-out marks half-written; 2 in byte 9: images checked|
// |        |      | in four lanes; any kind 4 in byte 9: each file record is followed by  |
// |        |      | its file's facts (below)                                              |
// | 12     | 4    | layout: 2                                                             |
// | 16     | 4    | a random value of the commit, which seeds every check                 |
// | 20     | 4    | check of the header (this field taken as 0)                           |
// | 24     | 8    | the commit's LSN                                                      |
//
// then the records from offset 32, as many as the header counts (bytes behind them are not read):
//
// | offset | size          | record                                                         |
// |--------|---------------|----------------------------------------------------------------|
// | 0      | 4             | "ZFJR"                                                         |
// | 4      | 4             | block number (a file record: the file's length before, blocks) |
// | 8      | 1             | block size code of the table file (0..4)                       |
// | 9      | 1             | 0xFF before-image, 0 after-image                               |
// | 10     | 1             | 1: the block had no committed content (new in the commit);     |
// |        |               | 2: a file record (before-image kind, no image follows)         |
// | 11     | 1             | zero                                                           |
// | 12     | 256           | table file name: length byte, ANSI name (no folder), zeros     |
// | 268    | 8             | a file record: the LSN its block 0 held before the commit      |
// | 276    | 4             | check of bytes 0..275 and the image, seeded by the header's    |
// |        |               | value                                                          |
// | 280    | physical size | the image as the table file stores it (encrypted when it is)   |
//
// A file record of a journal with facts (byte 9 of the kind holds 4) is followed by 40 bytes that
// its check covers: the writer identity its block 0 held before the commit (16; zeros for a file
// without one), the identity the commit's block 0 carries (16), a flag byte (1: the file carried
// the unsynced mark on the device through the write-out; 2: it carried it when the commit read the
// state it found, so the device may hold an older state, marked; 4: with 2, the first 7 bytes of
// the writer identity of the state synced when the mark was set follow, the only writer such an
// older state of the commit's own file can bear), then those 7 bytes or zeros. Both kinds of
// commit write them. A journal without facts (an older build's) is judged by the LSNs alone.
//
// Each file's records begin with its file record. A before-image of a block that is new in its
// commit has no content: it is written as zeros with byte 10 set and the replay skips it. The
// replay of before-images cuts a file longer than its file record's length back to it.
//
// One reader (JudgeJournal) judges a journal for both the replay (Check) and the refusal of its
// tables (CompleteJournals). No count (0, or a header cut short before a byte of it): incomplete,
// removed. Zeros where the header belongs (a header that never reached the device): removed once
// no one holds the file. A counted journal is whole when every record it counts is there and
// checks; it is current when each file it names exists as a table file of the journal's folder,
// with the record's block size, its blocks within the file's old length (an image) or what the
// commit can add (a new block, an after-image), one image per block and kind, and its block 0 holds
// the state the commit found or the one it left: the LSN (the greater of that and the commit's) and,
// with facts, the writer identity beside it (a cache's LSNs never repeat, so the two name one state
// whatever a restore or a copy did to the folder's LSN counter). A whole journal one of whose files
// holds a later LSN (with facts: under the identity the commit left) is stale: a later commit wrote
// the file, the journal is removed and never applied; so is one each of whose files holds what the
// commit left without the unsynced mark its facts say it carried through the write-out (synced
// since). A whole journal none of whose existing files holds one of its states (another writer, or
// an older state unmarked: a restore or a copy put other files under its names) is not theirs: it
// is set aside ("<name>.aside", told in the storage log), never applied, and refuses no table; so
// is one whose other files are its own but were never written by its commit (each holds, unmarked
// and at its old length, what the commit found, block for block as its before-images keep it: a
// file a backup shares with the journal's history). Any other one only some of whose files are its
// own is damaged, and refuses only the tables of those. A plain commit's journal written in one call is stale as well when
// its records do not all check, its first does and the file it names holds, unmarked, the LSN the
// commit found (a call cut short before a table file was written). Any other counted journal is
// damaged: it is kept, never replayed,
// and the tables its whole records name are refused (every table of the folder when a record that
// cannot be read may name another). A journal of the older layout (a 12-byte
// header) with its flag set is damaged too; its records give the names. Journals are replayed the
// newest commit first when they put files back, the oldest first when they bring files forward.
//
// A fail-safe commit writes its records and syncs them, then the header and syncs it with the
// folder (the journal's name; a kept file's name is there since its first commit), before any table
// file is written; once every table file is synced, CommitPoint clears the count with a synced
// write before the commit answers, so the removal of the file that follows may be lost. Under a
// server folder the file is not removed but kept for the folder's next fail-safe commit
// (TzfFailSafeJournalFiles). A replay syncs the table files, then clears the count the
// same way before it removes the journal. A complete journal that is not replayed yet names table
// files that may hold part of its commit: CompleteJournals lists it (a damaged one with its damage,
// and the names of its whole records), so that no table of such a commit is read as its files
// stand. A journal its writer holds locked is never listed as damaged: it may be rewritten while
// it is read. A file that already carries a new journal's name is never overwritten: the new
// journal takes the first free name "<name>-<n>.z$2" beside it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/zfsrFile.h"
#include "storage/zfsrTransaction.h"

namespace zf {

ZF_DECLARE_ENGINE_EXCEPTION(Ezf1xJournalEngineException, EzfBaseJournalEngineException)

inline constexpr char16_t kzfJournalExtension[] = u"z$2";
inline constexpr uint32_t kzfJournalHeaderSize = 32;
inline constexpr uint32_t kzfJournalRecordHeaderSize = 280;

class Tzf1xJournalEngine;

// The checks the layout stores (see above), for tools that write or mend journals: a record's over
// its header's first 276 bytes and its image, seeded by the header's value aNonce; the header's over
// its 32 bytes with the check field taken as 0.
uint32_t zfJournalRecordCheck(uint32_t aNonce, const uint8_t* aRecordHeader, const uint8_t* aImage,
                              uint32_t aImageBytes);
uint32_t zfJournalHeaderCheck(const uint8_t* aHeader);
// The bytes a record takes (its header and what follows it) in a journal of header kind word aKind.
uint32_t zfJournalRecordBytes(uint32_t aKind, const uint8_t* aRecordHeader);
inline constexpr uint32_t kzfJournalKindFileFacts = 1u << 10;
inline constexpr uint32_t kzfJournalFileFactsSize = 40;

// A complete journal of a folder (its header whole, the complete flag set, or a flag or kind that
// is damaged: such a journal may have been complete) and the names of the table files its records
// name (without folder, as stored, each once, in record order). Damage is empty when the header and
// every record were read whole; otherwise it says what is wrong ("a damaged record at offset 32 (no
// record signature)", "a record cut short at offset 32") and Targets hold the names of the records
// that check. AnyTable: records that could not be read may name a file Targets does not (the
// journal cut short, a record whose length cannot be read, one failing its check whose name no
// record that checks gives): the journal may name any table file of its folder. It is not set when
// every table file of a table Targets does not name holds, unmarked, a later LSN of the writer the
// journal's whole file records name (a later commit of that writer left it synced, or under a
// fail-safe journal of its own).
struct TzfCompleteJournal {
  UnicodeString File;
  std::vector<UnicodeString> Targets;
  UnicodeString Damage;
  bool AnyTable = false;
  // Its writer held it when it was read: its commit was being written out then. Once the writer
  // lets it go, it no longer counts (its count is cleared first), or it is left for replay.
  bool Held = false;
  // Whole, but a file it names holds no state its commit found or left (Damage says which): it
  // cannot be replayed over the files as they stand.
  bool FilesDiffer = false;
};

// Class reference of a journal class: name, kind and virtual constructor (the file name).
struct TzfJournalEngineClass {
  const char16_t* Name;
  int32_t Kind;
  std::unique_ptr<Tzf1xJournalEngine> (*Create)(const UnicodeString& aFileName);
};

// The journal classes by name (case ignored).
void zfRegisterJournalEngineClass(const TzfJournalEngineClass& aClass);
void zfUnregisterJournalEngineClass(const TzfJournalEngineClass& aClass);
const TzfJournalEngineClass* zfFindJournalEngineClass(const UnicodeString& aName);
// The engine's setting "JournalEngineClass" (the journal unit sets the rollback journal when it is
// still unset at start and clears it at stop when it holds one of its classes).
extern const TzfJournalEngineClass* zfJournalEngineClassSetting;

// Events of the journal-check callback: 0 a complete journal of both images under a class of kind 0
// (the answer True chooses after-images), 1 an incomplete journal (removed), 2 a journal that could
// not be opened or read, 3 a journal whose replay failed (aError: the message of the failure).
enum TzfJournalCheckEvent : int32_t { jceChooseImages = 0, jceIncomplete = 1, jceOpenFailed = 2, jceReplayFailed = 3 };
using TzfJournalCheckCallback =
    std::function<bool(TzfJournalCheckEvent aEvent, const UnicodeString& aAlias, const UnicodeString& aPath,
                       const UnicodeString& aError, const UnicodeString& aJournalFile)>;
// Unset in the engine; an application (or a test) may install one.
extern TzfJournalCheckCallback zfJournalCheckCallback;

// Points at which a test may make the process "stop": the hook answers True to stop there. The
// journal then stays on disk as it is (the file is closed, never deleted) and the operation raises
// 9218, as when the process died. jcpPrepared: after the header; jcpRecord: after each record
// (aRecords written so far); jcpFinalized: after the complete flag; jcpBeforeDelete: when a
// finished commit frees its journal.
enum class TzfJournalCrashPoint { jcpPrepared, jcpRecord, jcpFinalized, jcpBeforeDelete };
using TzfJournalCrashHook = std::function<bool(TzfJournalCrashPoint aPoint, int32_t aRecords)>;
extern TzfJournalCrashHook zfJournalCrashHook;

// The journal files of one folder's fail-safe commits, each kept open and locked (its writer's
// exclusive lock, so the folder's check passes it over) from one commit to the next instead of
// being made, named in the folder and removed per commit. A file is taken back only with no count
// on the device (its commit point synced, or no header written): the next commit writes its
// records over the old ones under a value of its own, syncs them, then the header that counts
// them, so stale records are never read. A file whose name reached the device (the folder synced
// once after it was made) needs no sync of its folder again. A file grown past kKeptBytes by a
// large commit is removed instead of kept.
class TzfFailSafeJournalFiles {
 public:
  struct TKept {
    std::unique_ptr<TzfBaseFile> File;
    UnicodeString Name;
    bool NameDurable = false;
    // The memory of the records a commit gathers, kept for the next one.
    std::vector<uint8_t> Buffer;
    // The file's length: the end of the furthest write to it.
    int64_t Bytes = 0;
  };
  static constexpr int64_t kKeptBytes = 4 << 20;
  TzfFailSafeJournalFiles();
  // Closes and removes the files not in use (no count on the device: a removal the device loses
  // leaves an incomplete journal, which the folder's check removes); in the process that made the
  // set only (a forked child leaves its parent's journals alone).
  ~TzfFailSafeJournalFiles();
  // A file not in use whose name still leads to it; false when there is none.
  bool Take(TKept& aOut);
  void Give(TKept aKept);
  // Whether a file waits for the next commit (it may be taken by another meanwhile).
  bool HasIdle();

 private:
  std::mutex fjLock;
  std::vector<TKept> fjIdle;
  int64_t fjProcess;
};

class Tzf1xJournalEngine : public TzfBaseJournalEngine {
 public:
  explicit Tzf1xJournalEngine(UnicodeStringView aFileName) : TzfBaseJournalEngine(aFileName) {}
  // Closes the journal and deletes the file it created; not after a test crash point, and not
  // a finalized journal whose commit's write-out failed (the next check replays it).
  ~Tzf1xJournalEngine() override;

  static const TzfJournalEngineClass& ClassInfo();
  virtual const TzfJournalEngineClass& ClassType() const { return ClassInfo(); }

  // Replays and removes the journals of folder aPath under the journal class aClass (see the unit
  // comment); a folder that does not exist raises 10018. A journal that fails stays in place; with
  // aFailures, its full name and the message of its failure are put there.
  static void Check(const TzfJournalEngineClass& aClass, const UnicodeString& aAlias, const UnicodeString& aPath,
                    std::map<UnicodeString, UnicodeString>* aFailures = nullptr);
  // The complete journals of folder aPath, in name order, with the table files they name. Reads
  // without a lock (a journal's content no longer changes once it is complete) and never raises: a
  // record that cannot be read whole ends the list of targets there and is told in Damage.
  static std::vector<TzfCompleteJournal> CompleteJournals(const UnicodeString& aPath);

  // Creates the journal file (under another free name beside it when the name is taken) and
  // writes the header (incomplete), flushed to disk.
  void PrepareJournal() override;
  // A before-image record (kinds 0 and 2), then an after-image record (kinds 0 and 1).
  void AddBlock(TzfBaseTransaction* aTrans, TzfReadOnlyBlock* aBlock) override;
  // Syncs the records, then writes the header that counts them, synced with the folder (the
  // journal's name); a journal without a record is deleted instead.
  void FinalizeJournal() override;
  // The commit's files are on the device: clears the count of records, synced.
  void CommitPoint() override;
  // A finalized journal whose write-out failed is not deleted when the object goes.
  bool KeepForReplay() override {
    jeKeep = jeFinalized;
    return jeKeep;
  }

  virtual int32_t JournalKind() const { return 0; }
  // aStarted: the file's record header as StartRecord leaves it.
  void WriteJournalRecord(TzfReadOnlyBlock* aBlock, TzfBaseTransaction* aTrans, TzfBlockSize aBlockSize, bool aBefore,
                          const uint8_t* aStarted);

  std::unique_ptr<TzfBaseFile> jeJournalFile;
  int64_t jeWritePos = 0;
  // The journal file's length as this object and the kept file's earlier users wrote it.
  int64_t jeFileBytes = 0;
  int32_t jeRecords = 0;
  uint32_t jeNonce = 0;
  TzfLSN jeLSN = 0;
  std::vector<const TzfBaseFile*> jeFiles;  // the files whose file record is written
  // For each of jeFiles, the start of its records' headers (signature, block size, name).
  std::vector<std::array<uint8_t, kzfJournalRecordHeaderSize>> jeFileHeads;
  // A record's image, and its coded form for an enciphered file.
  std::vector<uint8_t> jeImage, jeCoded;
  bool jeAbandoned = false;
  bool jeCreated = false;
  bool jeFinalized = false;
  bool jeKeep = false;
  // The folder's kept journal files (nil: a file of its own, made and removed per commit); the
  // name of this one is on the device; its count is not (it may go back to the set).
  std::shared_ptr<TzfFailSafeJournalFiles> jeKeptFiles;
  bool jeNameDurable = false;
  bool jeReusable = false;
  // Records not written yet: they go to the file in large writes, all before its first sync.
  std::vector<uint8_t> jePending;

 private:
  void CrashPoint(TzfJournalCrashPoint aPoint);
  // Appends aBytes to the records, written at once when many are pending.
  void AddRecordBytes(const uint8_t* aBytes, size_t aCount);
  void WritePending();
};

class Tzf1xCommitJournalEngine : public Tzf1xJournalEngine {
 public:
  using Tzf1xJournalEngine::Tzf1xJournalEngine;
  static const TzfJournalEngineClass& ClassInfo();
  const TzfJournalEngineClass& ClassType() const override { return ClassInfo(); }
  int32_t JournalKind() const override { return 1; }
};

class Tzf1xRollbackJournalEngine : public Tzf1xJournalEngine {
 public:
  using Tzf1xJournalEngine::Tzf1xJournalEngine;
  static const TzfJournalEngineClass& ClassInfo();
  const TzfJournalEngineClass& ClassType() const override { return ClassInfo(); }
  int32_t JournalKind() const override { return 2; }
};

// The journals of one folder's commits without a fail-safe journal (TzfWriteOutJournal): rollback
// journals (kind 2) under the folder's journal names, each kept open and reused by one write-out
// after another. Each file's records begin with its file record (its length before the commit and
// its block 0's LSN); the replay cuts a longer file back to that length. Such a journal journals
// only files with blocks to overwrite (a file the commit makes has nothing to put back).
//
// Between write-outs a journal's header counts no record: a process killed then leaves an
// incomplete journal, which the folder's next check removes. A write-out writes the records from
// offset 32 under a new random value, then the header that counts them (records of an earlier
// write-out behind them are never read), writes the table files and clears the count again. No
// write is flushed to the device: after a power loss such a journal may be incomplete, damaged
// (refusing the tables its whole records name), stale (a later commit's LSN in a file it names:
// removed) or whole and current (replayed).
class TzfWriteOutJournalPool final : public TzfWriteOutJournals {
 public:
  // aNextName answers the full name of a new journal file of the folder (a name that exists is
  // passed over: the next is asked for); aKept runs when a journal stays on disk for replay.
  TzfWriteOutJournalPool(std::function<UnicodeString()> aNextName, std::function<void()> aKept);
  // Closes the journals not in use and deletes their files.
  ~TzfWriteOutJournalPool() override;
  // A journal not in use, else a new one (its file made exclusively and locked, the header
  // written); raises 9218 naming the file and the system's error when none can be made.
  TzfWriteOutJournal* Acquire() override;
  void Release(TzfWriteOutJournal* aJournal, bool aKeep) override;

 private:
  // Acquire's aAttempt-th try at a new journal (one removed by a check before it was locked).
  TzfWriteOutJournal* Acquire(int aAttempt);
  std::function<UnicodeString()> wpNextName;
  std::function<void()> wpKept;
  std::mutex wpLock;
  std::vector<TzfWriteOutJournal*> wpIdle;
};

// Before-images of the plain commits' journals taken from memory (KeepBeforeImage) instead of read
// from the table files. With zfCheckJournalImages each is compared with the file's bytes as well:
// zfJournalImageMismatches counts those that differ (tests; nothing else sets it).
extern std::atomic<bool> zfCheckJournalImages;
extern std::atomic<uint64_t> zfJournalImagesFromMemory;
extern std::atomic<uint64_t> zfJournalImageMismatches;

rtl::TUnitInit& zfseJournalEngineUnit();

}  // namespace zf

// The table recover: salvage of a damaged table into "<name>_Recovered" and "<name>_Failed".
//
// TzfServerDatabase::TableRecover builds the two tables on a private database of the same folder
// (the recovered one with the source's whole data dictionary, the failed one with its fields
// only), opens exclusive cursors on the three tables and hands them to a recover container, which
// a background task (TzfServerRecoverTaskInfo) runs. The container walks every physical block of
// the files that hold the records of the source's root or nested tables; each block whose owner ID
// names one of those tables goes to that table's record engine, which hands every record it can
// vouch for to the source cursor's stcRecoverRecord. That inserts the record, with its BLOBs, into
// the recovered table with validation inside a nested transaction level, or into the failed table
// when that is not possible. The task's status counts blocks: read = every block walked, written =
// every block that could be read.
//
// Keys: the indexes of the recovered tables that can never refuse a key (reference numbers, or
// duplicates of every key allowed) are not kept record by record during the walk but bulk built
// from the placed records at its end, inside the outer transaction; the build holds a bounded part
// of their keys in memory and writes the rest to sorted runs in a temporary file, and the blocks it
// reads back leave the cache as it goes. The unique indexes are deferred too when, decided once
// before the walk, the placed keys of the records expected (the source header's count where the
// file could hold that many, else as many as the file could hold) fit in a quarter of the cache
// budget: each then checks a record's key against those placed keys and refuses it at once,
// exactly as its tree would (in walk order the first record with a key stays and later ones go to
// the failed table), and is bulk built with the others; otherwise a unique index takes each
// record's key into its tree as the record is inserted, as it does when the file's size is
// unknown. Should the placed keys outgrow that quarter (more records than the header counts), the
// unique indexes' trees are built from the records placed so far at the end of a group and take
// the later keys one by one. Nothing is deferred when bulk keys are switched off, and a full-text
// token index never is (its keys do not come from the record alone). When a build fails (also when
// its temporary file cannot be written) the walk's level is rolled back and the build's code is the
// result; what a group's commit already wrote through to the files (once the level held more than
// HeldBytes of the recovered tables' blocks) stays there, without the deferred indexes' keys.
//
// Reading: the walk reads the source's files block by block from disk; the BLOBs its records name
// are read through the cache, whose misses read the source's next blocks in the same call
// (ReadAheadBytes), and the source's blocks leave the cache after each group.
//
// What stops the walk: a cancel (13062), a transaction level that cannot be started or committed,
// and a transaction that the storage layer marked broken (a write error of the target files). A
// block or record that cannot be salvaged is logged through the engine's event log with its file,
// block and code, and the walk goes on. The records salvaged so far are committed at the end, also
// when the walk stopped early; the walk's own code stands as the result, the closing commit's only
// when the walk ended clean.
//
// Ownership: the task owns the container; the container owns its nodes and the private database;
// each node owns its three cursors. Freeing the task (which joins its thread first) frees all of
// it and closes the folder's inactive tables.
//
// Threads: the container is built under the caller's session lock; the walk runs on the task
// thread without the session lock, through the private database's exclusive cursors and the
// workers of the cursor (never their public frames).
#pragma once
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/zfsrServerTableCursor.h"
#include "server/zfsrTaskInfo.h"
#include "storage/zfsrFile.h"

namespace zf {

class TzfServerDatabase;
class TzfServerRootTable;
class TzfServerSession;
class TzfServerRecoverContainer;
class TzfServerRecoverNode;
class TzfServerRecoverTaskInfo;
class TzfBaseTableMapperDescriptor;

// The state handed to every block and record iterator of one walk.
struct TzfRecoverCookie {
  const uint8_t* rcRecord = nullptr;  // the record being salvaged (the record engine sets it)
  TzfServerTableCursor* rcTargetCursor = nullptr;
  TzfServerTableCursor* rcFailedCursor = nullptr;
  uint32_t rcErrorCode = 0;     // 0, or the code that stops the walk
  int32_t rcTransLevel = 0;     // levels the salvage has open (1 = the outer transaction only)
  const std::vector<int32_t>* rcBlobFields = nullptr;
  int32_t rcFileIndex = 0;
  TzfBlockNumber rcBlockNr = 0;
  // Beside the walk's own state: the container (for the event log), the node's record buffers
  // (allocated once per node, so the walk allocates nothing per record) and the largest
  // auto-increment value salvaged for the node's tables.
  TzfServerRecoverContainer* rcContainer = nullptr;
  std::vector<uint8_t>* rcTargetBuffer = nullptr;
  std::vector<uint8_t>* rcFailedBuffer = nullptr;
  int32_t rcAutoIncField = -1;
  uint32_t rcMaxAutoInc = 0;  // of the records placed by the current pass over a block
  // The level a record starts from: 1 (every record in a nested level of its own over the outer
  // transaction) or 2 (the level of the group of blocks: records without BLOBs are placed
  // straight into it).
  int32_t rcBaseLevel = 1;
  // Set in the group's level when a record met a failure that may have left writes behind: the
  // group's level is rolled back and its blocks salvaged again record by record.
  bool rcRedo = false;
  // The node whose block is salvaged (its value checks and what it counts).
  TzfServerRecoverNode* rcNode = nullptr;
  // The record engine's report of the pass over the block: where the record being handed on is
  // stored in the block.
  const TzfRecoverStats* rcStats = nullptr;
};

// The salvage target of one root or nested table.
class TzfServerRecoverNode : public TzfObject {
 public:
  // Takes the three cursors (freed with the node, also when the constructor raises) and copies
  // the source's auto-increment value to the two new tables (12289 counts as success; another
  // code raises).
  TzfServerRecoverNode(TzfServerRecoverContainer* aOwner, TzfServerTableCursor* aSourceCursor,
                       TzfServerTableCursor* aTargetCursor, TzfServerTableCursor* aFailedCursor);
  ~TzfServerRecoverNode() override;
  // One pass over the records of one block of the node's table, each placed from aBaseLevel (see
  // the cookie); rirStop when the walk must end (rcErrorCode set) or, in the group's level, when
  // the group must be salvaged again record by record (rcRedo set).
  TzfRecordIteratorResult SalvageBlock(TzfRecoverCookie& aCookie, TzfBlockNumber aBlockNr, const uint8_t* aBlock,
                                       int32_t aBaseLevel);

  // The source's fields whose stored bytes may not read back (zfStoredValueCanBeUnreadable), found
  // once: a record's values are checked against them as it is salvaged, and one that would not
  // read is NULL in the failed table that takes the record, so that it reads without an error.
  // Answers how many of aRecord's values do not read; their fields are the first in
  // srnUnreadable (sized once: nothing is allocated per record). aTrusted: false when the slot
  // holds bytes no writer makes for the layout: a value that does not read, a Boolean other than
  // 0, 1 or $FF, a NULL value whose bytes are not zero, a memo or BLOB that is not NULL and names
  // BLOB 0, an auto-increment value 0, filler bytes between the fields and the null bitmap that
  // are not zero, or bits of the bitmap past the last field not as every writer's record buffer
  // has them (InitRecord sets them). Zero values are values: a slot is never judged by being zero.
  // Such a slot goes to the failed table only.
  size_t FindUnreadableValues(const uint8_t* aRecord, uint32_t aLength, bool& aTrusted);
  // Before a block's records are placed: which 512-byte sectors of the block a device's damage
  // may have replaced (zeroed or random bytes), judged from the records the engine finds in it.
  // A sector is damaged when a record that lies in it holds bytes no writer makes, or when it is
  // all zero where a record lies (in a heap block, one with records after it: its free room is
  // zero). A sound table fills a sector with zeros only with records holding 512 zero bytes in a
  // row: those are taken for damage (the failed table keeps them). A record that lies in a damaged
  // sector is no record the walk can vouch for (InDamagedSector).
  void JudgeSectors(const uint8_t* aBlock, TzfBlockNumber aBlockNr);
  bool InDamagedSector(uint32_t aOffset, uint32_t aBytes) const;
  // Of a record file left half-written by a commit without a fail-safe journal where a power loss
  // may have come since (its mark beside another boot's identity, or none): the device may have kept any of the 512-byte sectors a
  // write-out that did not reach block 0 wrote and lost the others, so such a block (one of a
  // later LSN than block 0's: block 0 is written last) may hold sectors of two versions. A sector
  // is written whole or not at all: a record that lies in one sector is a version some commit
  // wrote; one that crosses a sector edge (its heap segment's size word counted) may be cut from
  // two, and is no record the walk can vouch for. False for any other file or block.
  bool MayHoldTwoVersions(uint32_t aOffset, uint32_t aBytes) const;
  // The block being salvaged is such a block (SalvageBlock sets it from srnTornAfterLSN).
  bool srnTornSectors = false;
  // Block 0's LSN of the node's record file when that file is judged so, else INT64_MAX
  // (TzfServerRecoverContainer::NoteNewestRecordLSNs).
  int64_t srnTornAfterLSN = INT64_MAX;
  // Records placed in the failed table because they cross a sector edge of such a file.
  int64_t srnTwoVersionRecords = 0;

  TzfServerRecoverContainer* srnOwner;
  TzfServerTableCursor* srnSourceCursor = nullptr;
  TzfServerTableCursor* srnTargetCursor = nullptr;
  TzfServerTableCursor* srnFailedCursor = nullptr;
  std::vector<int32_t> srnBlobFields;  // BLOB fields both tables have alike, in field order
  int32_t srnID = 0;
  int32_t srnFileNumber = 0;
  std::vector<uint8_t> srnTargetBuffer, srnFailedBuffer;
  uint32_t srnMaxAutoInc = 0;
  TzfRecordIterator srnIterator;
  enum class TCheckKind : uint8_t { ckPlain, ckValue, ckBlob, ckAutoInc, ckBoolean };
  struct TValueCheck {
    int32_t Field;
    uint32_t Offset;
    int32_t Length;
    TzfFieldType Type;
    uint32_t NullByte;  // the byte of the record's null bitmap that holds the field's bit
    uint8_t NullMask;
    TCheckKind Kind;
  };
  // Every field that lies wholly inside the record, in field order.
  std::vector<TValueCheck> srnValueChecks;
  std::vector<int32_t> srnUnreadable;
  // The filler between the fields and the null bitmap ([srnFillerFrom, srnFillerTo)); the bitmap's
  // last byte that holds a field's bit with the mask of its bits past the last field, and the
  // bitmap's bytes after it ([srnSpareFrom, srnSpareTo)).
  uint32_t srnFillerFrom = 0, srnFillerTo = 0;
  uint32_t srnLastBitmapByte = 0;
  uint8_t srnSpareBits = 0;
  uint32_t srnSpareFrom = 0, srnSpareTo = 0;
  // The physical block's bytes and, for the block being salvaged, its damaged sectors.
  uint32_t srnBlockBytes = 0;
  bool srnSlotsLayout = false;  // the static engine's blocks of slots (a heap block's otherwise)
  uint32_t srnUsableBytes = 0;  // the block's bytes before its owner word
  std::vector<uint32_t> srnHandedOffsets;  // where the records the engine handed on lie
  std::vector<uint8_t> srnZeroSectors, srnZeroTouched, srnDamagedSectors;
  // Records placed (in either table) with values that would not read set to NULL.
  int64_t srnNulledRecords = 0;
  // The references, in the failed table, of the records placed there without a memo or BLOB they
  // named (it could not be read whole: the field is NULL there), in the order placed.
  std::vector<int64_t> srnLostBlobRefs;
  // The references, in the failed table, of the slots placed there as no record that could be read
  // back (FindUnreadableValues' aTrusted false), in the order placed.
  std::vector<int64_t> srnUntrustedRefs;
  // Of a table file left half-written: the newest LSN of the blocks that hold its records (0: not
  // half-written, nothing judged). A record whose memo or BLOB has its root in a block of a later
  // commit goes to the failed table with it (TzfServerTableCursor::stcRecoverRecord): the reference
  // there and the field, in the order placed.
  int64_t srnNewestRecordLSN = 0;
  std::vector<std::pair<int64_t, int32_t>> srnDoubtedBlobs;
  // Of a table file left half-written: the memo and BLOB roots whose trees share a segment with
  // another record's (a root more than one of the records its blocks hold name, or a part of a
  // tree that another tree reaches too, as its root or as a part), sorted. The engine never lets
  // two records share a segment: each of them may name a place a commit that did not reach the
  // disk whole gave from one to the other, and goes to the failed table with it, as above.
  // NoteBlobRoots adds the roots the records of one block name (a block the engine cannot take
  // adds what it found); KeepSharedRoots walks each root's tree (the BLOB engine's TreeSegments)
  // and then leaves only those roots.
  std::vector<int64_t> srnSharedRoots;
  // Of the same file: the memo and BLOB roots that deleted records of its blocks still name where
  // they lie (the engine's RecoverDeletedIterate), each with the newest LSN of a block whose deleted
  // record names it, sorted by root. A commit that deletes a record and gives the record's memo or
  // BLOB place to a record it writes writes that place too, so the place's block is at least as
  // new as the commit: a record whose root is named so and lies in a block older than both the
  // block that deleted the other record and the record's own block may name what the deleted record
  // left there (that commit's write of the place lost), and goes to the failed table with it, as
  // above. NoteBlobRoots adds them too; KeepSharedRoots sorts them and adds the other segments of
  // their trees (TreeSegments) with the same LSN.
  std::vector<std::pair<int64_t, int64_t>> srnDeletedRoots;
  // Of the same file: the roots named by its records whose trees (root or any other part) lie in a
  // block of the BLOB file that also holds a live part reached by no record's memo or BLOB (nor by
  // a slot the walk cannot vouch for) and named by no deleted record (srnDeletedRoots), each with
  // the oldest LSN of such a block, sorted by root. The engine frees a record's memos and BLOBs in
  // the commit that deletes it: such a part says its block is older than a commit that freed
  // places there and left nothing else of the record it deleted (its slot given away), a commit
  // that may have given one of those places to a record it wrote, which then names what the
  // deleted record left. A record whose block is newer than that block goes to the failed table
  // with the memo or BLOB, as above (the records written before that commit, which cannot be told
  // apart from it, go too). NoteBlobRoots and the walk of the BLOB file's blocks
  // (srnLiveBlobParts) gather, NoteStaleBlobBlocks judges.
  // Where the record engine may give a deleted record's place to a record the same commit adds
  // (TzfBaseRecordEngine::DeletedPlacesTakenAtOnce: nothing of the deleted record is left, and a
  // place the commit freed and gave away looks like any other), a block of the BLOB file is taken
  // for such a block too when a record of a block of records newer than it names a part it does
  // not hold live (a slot past its slots, or a slot free there): it misses a write of a commit that
  // wrote that record, which may have given places the block still shows as another record's.
  std::vector<std::pair<int64_t, int64_t>> srnStaleBlockRoots;
  // Gathered for it: every live part of the BLOB file's blocks (the engine's LiveSegmentsOfBlock,
  // heap references) with its block's LSN; every part a root that records name reaches, with that
  // root (KeepSharedRoots); the roots that the slots the walk cannot vouch for name.
  std::vector<std::pair<int64_t, int64_t>> srnLiveBlobParts, srnReachedParts;
  std::vector<int64_t> srnUnvouchedRoots;
  // Every block of the BLOB file whose layout checks (LiveSegmentsOfBlock answered for it), with its
  // LSN; each root the records the walk vouches for name, with the newest LSN of a block of records
  // that names it (sorted by root once KeepSharedRoots ran).
  std::vector<std::pair<TzfBlockNumber, int64_t>> srnBlobBlocks;
  std::vector<std::pair<int64_t, int64_t>> srnRootRecordLSNs;
  // The oldest LSN of a block as above that aBlobNr's tree lies in; INT64_MAX when none.
  int64_t StaleBlockRootLSN(int64_t aBlobNr) const {
    const auto it = std::lower_bound(srnStaleBlockRoots.begin(), srnStaleBlockRoots.end(),
                                     std::pair<int64_t, int64_t>{aBlobNr, INT64_MIN});
    return it != srnStaleBlockRoots.end() && it->first == aBlobNr ? it->second : INT64_MAX;
  }
  // Of a table whose files are not of one commit, with this table's memos and BLOBs in another
  // file than its records: the newest LSN of that file's blocks (0: nothing judged). A record in a
  // block of a later commit may name a place that commit wrote after the copy of the BLOB file
  // was taken (one a deleted record's BLOB still holds there), and goes to the failed table with
  // its memos and BLOBs, as above.
  int64_t srnNewestBlobFileLSN = 0;
  // Judged so (the files not of one commit): an LSN of one file equal to one of the other may be
  // of another commit (a file of another history), and is doubted as a later one is.
  bool srnFilesOfOtherCommits = false;
  // A root of LSN aRootLSN lies in a block of a later commit than every block of records.
  bool RootOfLaterCommit(int64_t aRootLSN) const {
    return srnNewestRecordLSN > 0 &&
           (aRootLSN > srnNewestRecordLSN || (srnFilesOfOtherCommits && aRootLSN == srnNewestRecordLSN));
  }
  // The block being salvaged is of a later commit than every block of the BLOB file.
  bool SalvagedBlockAfterBlobFile() const {
    return srnNewestBlobFileLSN > 0 && (srnSalvagedBlockLSN > srnNewestBlobFileLSN ||
                                        (srnFilesOfOtherCommits && srnSalvagedBlockLSN == srnNewestBlobFileLSN));
  }
  // The LSN of the block being salvaged (SalvageBlock).
  int64_t srnSalvagedBlockLSN = 0;
  void NoteBlobRoots(const uint8_t* aBlock, TzfBlockNumber aBlockNr);
  void KeepSharedRoots();
  bool IsSharedRoot(int64_t aBlobNr) const {
    return std::binary_search(srnSharedRoots.begin(), srnSharedRoots.end(), aBlobNr);
  }
  // The newest LSN of a block whose deleted record names aBlobNr; 0 when none does.
  int64_t DeletedRootLSN(int64_t aBlobNr) const {
    const auto it = std::lower_bound(srnDeletedRoots.begin(), srnDeletedRoots.end(),
                                     std::pair<int64_t, int64_t>{aBlobNr, INT64_MIN});
    return it != srnDeletedRoots.end() && it->first == aBlobNr ? it->second : 0;
  }
};

// The salvage job.
class TzfServerRecoverContainer : public TzfObject {
 public:
  // Takes the three cursors of the root tables (freed with the container, also when it raises) and
  // the private database they belong to (freed last). Builds the nodes of every nested table
  // present in the source and the recovered table, the owner map and the file list.
  TzfServerRecoverContainer(TzfServerTableCursor* aSourceCursor, TzfServerTableCursor* aTargetCursor,
                            TzfServerTableCursor* aFailedCursor, TzfServerDatabase* aDatabase);
  ~TzfServerRecoverContainer() override;

  // The walk (on the task thread); publishes its last snapshot with the result.
  void Execute();
  // True when the task was cancelled. Counts are of the current file; the container adds the base.
  bool MakeSnapshot(uint32_t aBlocksRead, uint32_t aBlocksWritten, uint32_t aErrorCode);
  TzfServerSession* GetSession();
  // Physical blocks of every walked file (the task's total).
  uint32_t GetTotalBlockCount();
  // Writes a warning about aFile / aBlock with aCode into the engine's event log.
  void LogBlock(int32_t aFile, TzfBlockNumber aBlock, uint32_t aCode, const UnicodeString& aWhat);
  // The node that owns blocks of file aFile marked aID; nil for anything the map does not hold.
  TzfServerRecoverNode* NodeFor(int32_t aFile, int32_t aID) const;

  TzfServerRecoverTaskInfo* srcOwner = nullptr;
  std::vector<std::unique_ptr<TzfServerRecoverNode>> srcNodes;
  TzfServerRootTable* srcSourceRootTable = nullptr;
  TzfServerDatabase* srcSourceDatabase = nullptr;
  TzfServerDatabase* srcTargetDatabase = nullptr;
  UnicodeString srcPassword;
  UnicodeString srcSourceName, srcTargetName, srcFailedName;
  uint32_t srcBaseBlocksRead = 0, srcBaseBlocksWritten = 0;
  uint32_t srcCurrentBlocksRead = 0, srcCurrentBlocksWritten = 0;
  uint32_t srcBlocksRead = 0, srcBlocksWritten = 0;
  std::vector<std::vector<TzfServerRecoverNode*>> srcIDMap;
  std::vector<TzfBaseFile*> srcFiles;

  // True (the default): the bulk build of the indexes that can never refuse a key, described
  // above. False keeps every key record by record, the road the tests compare the bulk one with.
  static std::atomic<bool> BulkKeys;
  // What the walk's level may hold of the recovered tables' blocks, in bytes, before a group's
  // commit writes them through to their files (64 MiB; the tests make it small).
  static std::atomic<int64_t> HeldBytes;
  // What the unique indexes' placed keys may take, in bytes (-1, the default: a quarter of the
  // cache budget; the tests make it small).
  static std::atomic<int64_t> PlacedKeyBytes;
  // What a cache miss of the source's files reads in one call during the walk, in bytes (64 KB; 0
  // or less than a block: the missed block alone).
  static std::atomic<uint32_t> ReadAheadBytes;
  // How often the walk built the unique indexes' trees because their placed keys outgrew their
  // bound (more records than the source's header counts).
  int32_t srcPlacedKeyBuilds = 0;
  // Once the task has ended without an error: the references in the root's failed table of the
  // records placed there without a memo or BLOB they named (srnLostBlobRefs), sorted.
  std::vector<int64_t> srcLostBlobRecords;
  // Once the walk has ended without an error: the failed table's records (reference, field) whose
  // memo or BLOB may be another record's (srnDoubtedBlobs), sorted.
  std::vector<std::pair<int64_t, int32_t>> srcDoubtedBlobs;
  // Likewise, the references in the root's failed table of the slots that held no record that
  // could be read back (srnUntrustedRefs), sorted: they are never put back.
  std::vector<int64_t> srcUntrustedRecords;
  // Logs, once per block, that the record block aBlock of file aFile could not be read whole:
  // aLost of the aHeld records its header counts are not given back.
  void LogLostRecords(int32_t aFile, TzfBlockNumber aBlock, int64_t aLost, int64_t aHeld);

 private:
  // Blocks are salvaged in groups of one node's consecutive blocks, each group in one nested level
  // (2): GroupBlock places aBlock's records in the group's level, keeping a copy of the block;
  // a record that may have left writes behind (rcRedo) has the level rolled back and every block
  // of the group salvaged again, in walk order, record by record. CloseGroup commits the open
  // group (or does that second pass); 0 or the code that stops the walk.
  TzfBlockIteratorResult GroupBlock(TzfRecoverCookie& aCookie, TzfServerRecoverNode* aNode, TzfBlockNumber aBlockNr,
                                    const uint8_t* aBlock, uint32_t aBytes);
  uint32_t CloseGroup(TzfRecoverCookie& aCookie);
  struct TGroupBlock {
    TzfBlockNumber BlockNr;
    uint32_t Offset, Bytes;
  };
  TzfServerRecoverNode* srcGroupNode = nullptr;  // the node of the open group; nil: none open
  std::vector<TGroupBlock> srcGroupBlocks;
  std::vector<uint8_t> srcGroupData;  // the group's blocks, one after the other
  uint32_t srcGroupMaxAutoInc = 0;
  // What the group's node had counted when the group opened: a group rolled back takes its own
  // counts back with its records.
  size_t srcGroupLostBlobRefs = 0, srcGroupUntrustedRefs = 0, srcGroupDoubtedBlobs = 0;
  int64_t srcGroupNulledRecords = 0;
  int64_t srcGroupTwoVersionRecords = 0;
  // The walk reads each source block once: after each group the source's blocks that the BLOB
  // copies brought into the cache leave it, and their memory serves the next ones.
  void DropSourceBlocks();
  // Before a group's commit: when the walk's level and the group hold more of the recovered
  // tables' blocks than the walk keeps in memory, the commit writes them through to their files
  // (true); once written they leave the cache (DropWrittenBlocks), as the source's blocks do.
  bool WriteThroughPastBound(TzfServerTransContext& aContext, TzfServerRecoverNode& aNode);
  void DropWrittenBlocks(TzfServerRecoverNode& aNode);
  // After each write-through and the closing commit, the system starts writing the recovered and
  // failed tables' files to the device (the walk does not wait for it), so that whoever syncs them
  // afterwards finds little left to write. The descriptors are the files' own, opened for reading
  // with the container and closed with it.
  void StartWriteBack();
  std::vector<int> srcWriteBackFds;

  void DeferKeys();
  // After a group, at the walk's own level: when a node's unique indexes placed more keys than
  // their bound allows, their trees are built from the records placed so far and take the later
  // keys one by one. A failed build stops the walk and nothing of it is committed (srcKeysBroken).
  void BoundPlacedKeys(TzfRecoverCookie& aCookie, TzfServerRecoverNode& aNode);
  bool srcKeysBroken = false;
  // Builds the deferred indexes of every node; 0 or the first failure's code.
  uint32_t BuildDeferredKeys();
  void EndDeferral();
  void AddNestedNodes(const UnicodeString& aPath, TzfBaseTableMapperDescriptor& aMapper);
  void CopyNamedStreams();
  uint32_t Walk(TzfRecoverCookie& aCookie);
  // Of a table whose file was left half-written: each node's srnNewestRecordLSN, from the blocks
  // its owner word gives it (all stay 0 when a file cannot be walked), and its srnSharedRoots,
  // from the records of the same blocks, in the same read of the file. Of a table whose files are
  // not of one commit (srtFilesOfOneCommit), the same for each node whose memos and BLOBs lie in
  // another file than its records, and its srnNewestBlobFileLSN.
  void NoteNewestRecordLSNs();
  // Of the same walk, once every node's roots are known: each node's srnStaleBlockRoots, from the
  // live parts no node's records reach in each BLOB file.
  void NoteStaleBlobBlocks();
  // Adds to aStale (block, LSN) each block of aNode's BLOB file whose layout checks that lacks, live,
  // a part a root of aNode's records reaches, named by a record of a newer block of records.
  static void StaleBlocksOfMissingParts(const TzfServerRecoverNode& aNode,
                                        std::unordered_map<TzfBlockNumber, int64_t>& aStale);
  // The node of file aFile whose record engine knows aBlock as one of its record blocks by its own
  // bytes (an owner word that names no walked table; aSoundOnly: it names another owner of the
  // file); nil when none does, or more than one (logged).
  TzfServerRecoverNode* NodeByLayout(int32_t aFile, TzfBlockNumber aBlockNr, const uint8_t* aBlock, bool aSoundOnly);
  // The last block whose lost records were logged (walk order), so that a group salvaged again
  // logs none twice.
  int32_t srcLossLoggedFile = -1;
  TzfBlockNumber srcLossLoggedBlock = 0;
  void FreeAll();
};

class TzfServerRecoverTaskInfo : public TzfServerTaskInfo {
 public:
  // Takes the container (freed with the task, after its thread has been joined).
  explicit TzfServerRecoverTaskInfo(TzfServerRecoverContainer* aContainer);
  ~TzfServerRecoverTaskInfo() override;
  static const rtl::TClassInfo& ClassInfo();
  const rtl::TClassInfo& ClassType() const override { return ClassInfo(); }

  TzfServerRecoverContainer* Container() const { return rtiContainer; }

 protected:
  void Execute() override;

 private:
  TzfServerRecoverContainer* rtiContainer;
};

}  // namespace zf

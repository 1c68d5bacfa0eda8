#pragma once
// Blocks of a later commit than block 0 of their file.
//
// A commit gives block 0 of every file it writes an LSN at least its own and never an earlier one
// than block 0 had (TzfReadOnlyBlock::MakeDirty), before its write-out, which writes block 0 last.
// A block the disk holds with a later LSN than block 0 is then of a commit the file's header does
// not count: the file was copied while a commit wrote it. Each disk file (its device and inode)
// has the newest LSN its block 0 is known to hold in this process (read, or stamped by a commit of
// this process before its write-out, whichever object of the file it went through); a miss that
// reads a block newer than that reads block 0's LSN from the disk again.
//
// The files of one table are of one commit when the check its main file's block 0 keeps
// (kzfHdrFilesCheck) is the check of the other files' blocks 0 (their LSNs and writer identities,
// in file order). Every commit that writes a file of the table makes block 0 of the main file dirty
// and sets the check there (TzfBufferManager::StampTableFiles), so a commit that writes one file of
// several keeps the check true; a copy whose files were taken at different commits fails it.
#include <cstdint>
#include <vector>

#include "storage/zfsrBlock.h"

namespace zf {

class TzfBaseFile;

// Raises the LSN aFile's block 0 is known to hold to aLSN.
void zfNoteHeaderLSN(const TzfBaseFile& aFile, TzfLSN aLSN);
// The LSN aFile's block 0 is known to hold (0: none known; the largest LSN for a file of which
// none is kept: a temporary file, one not open).
TzfLSN zfKnownHeaderLSN(const TzfBaseFile& aFile);
// aBlock, block aBlockNum of aFile as just read from the disk: when it is newer than block 0 is
// known to be, block 0 is read from the disk again, and a block newer than that too answers 8962
// naming the remedy. Not for block 0, temporary files, a salvage (fiSalvageReads, a
// TzfHalfWrittenOpen), a format without a writer identity, nor a block 0 that names none (a file
// not known to be stamped by every commit).
void zfCheckNotNewerThanHeader(TzfBaseFile& aFile, const uint8_t* aBlock, TzfBlockNumber aBlockNum);

// The check of the other files of a table, from their blocks 0 in file order (never 0).
uint64_t zfTableFilesCheck(const std::vector<const uint8_t*>& aOtherHeaders);
// False when aMainHeader, block 0 of a table's main file, keeps a check that the blocks 0 of the
// table's other files fail (true for a block 0 that keeps none or names no writer).
bool zfTableFilesOfOneCommit(const uint8_t* aMainHeader, const std::vector<const uint8_t*>& aOtherHeaders);
// aMainHeader, block 0 of aMain, against the blocks 0 of the table's other files: 8962 naming the
// remedy when it keeps a check they fail. Not for a block 0 that keeps none (zeros: an older
// build's, or a table never committed since), one that names no writer, nor in a salvage (a
// TzfHalfWrittenOpen).
void zfCheckTableFilesOfOneCommit(const TzfBaseFile& aMain, const uint8_t* aMainHeader,
                                  const std::vector<const uint8_t*>& aOtherHeaders);

}  // namespace zf

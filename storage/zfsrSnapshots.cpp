// Snapshot pre-images and the links that tie snapshot transactions to blocks and files.
#include "platform/rtl/rtlException.h"
#include "storage/zfsrBlockObjects.h"
#include "storage/zfsrBufferManager.h"
#include "storage/zfsrFile.h"
#include "storage/zfsrTransaction.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zf {

namespace {
constexpr const char* kUnit = "zfsrBufferManager";
}

// The new pre-image takes the block's size before MoveFrom runs and joins the tail of the block's
// chain, so that chain runs from the oldest pre-image to the newest. It holds no link yet: a
// TzfBlockSnapShotLink must be made for it, since the end of its last link is what deletes it.
TzfBlockSnapShot::TzfBlockSnapShot(TzfReadOnlyBlock* aBlock)
    : TzfBlockObject(aBlock->boBufferManager), bssReadOnlyBlock(aBlock) {
  boBlockSize = aBlock->boBlockSize;
  MoveFrom(*aBlock);
  TzfChain<TzfBlockSnapShot, &TzfBlockSnapShot::bssBlockNext, &TzfBlockSnapShot::bssBlockPrev>::Append(
      aBlock->robSnapShotBlockHead, aBlock->robSnapShotBlockTail, this);
  // fiSnapshotBlockCount is a pointer and may be null, in which case nothing is counted; the
  // destructor makes the same test, so the count stays balanced.
  if (uint32_t* c = aBlock->robFile->fiSnapshotBlockCount) ++*c;
}

// Undoes the constructor through bssReadOnlyBlock, so the block and its file must outlive their
// pre-images.
TzfBlockSnapShot::~TzfBlockSnapShot() {
  TzfChain<TzfBlockSnapShot, &TzfBlockSnapShot::bssBlockNext, &TzfBlockSnapShot::bssBlockPrev>::Unlink(
      bssReadOnlyBlock->robSnapShotBlockHead, bssReadOnlyBlock->robSnapShotBlockTail, this);
  if (uint32_t* c = bssReadOnlyBlock->robFile->fiSnapshotBlockCount) --*c;
}

void TzfBlockSnapShot::Validate(const uint8_t* aBlock) { bssReadOnlyBlock->Validate(aBlock); }

// A pre-image is held back while its block is referenced, as a reader of the block may be reading
// the pre-image. Evict is then not even tried, whatever aForce says.
TzfEvictResult TzfBlockSnapShot::CheckedEvict(bool aForce) {
  if (bssReadOnlyBlock->IsReferenced()) return TzfEvictResult::erNone;
  return Evict(aForce) ? TzfEvictResult::erThis : TzfEvictResult::erNone;
}

// Ties one pre-image to one snapshot transaction. The link can be reached in three ways: by
// snapshot ID in the block's robSnapShotLinks, through the block's chain, and through the
// transaction's chain.
TzfBlockSnapShotLink::TzfBlockSnapShotLink(TzfBlockSnapShot* aSnapShot, TzfBaseTransaction* aTrans)
    : bsslBlockSnapShot(aSnapShot), bsslBlock(aSnapShot->bssReadOnlyBlock), bsslTrans(aTrans) {
  const size_t id = size_t(aTrans->btSnapshotID);
  auto& links = bsslBlock->robSnapShotLinks;
  // The table is indexed directly by snapshot ID and grows on demand: with 3 entries and ID 5 it
  // becomes 6 long, and the new slots are null, meaning no link for that ID.
  if (links.size() <= id) links.resize(id + 1, nullptr);
  // A block has at most one link for each snapshot ID; LinkSnapshot tests the slot before it makes
  // one.
  ZF_ASSERT(links[id] == nullptr, kUnit);
  links[id] = this;
  TzfChain<TzfBlockSnapShotLink, &TzfBlockSnapShotLink::bsslBlockNext, &TzfBlockSnapShotLink::bsslBlockPrev>::Append(
      bsslBlock->robSnapShotLinkHead, bsslBlock->robSnapShotLinkTail, this);
  TzfChain<TzfBlockSnapShotLink, &TzfBlockSnapShotLink::bsslTransNext, &TzfBlockSnapShotLink::bsslTransPrev>::Append(
      aTrans->btBlockSnapShotLinksHead, aTrans->btBlockSnapShotLinksTail, this);
  // Several snapshots can share a pre-image, so it counts its links.
  ++aSnapShot->bssLinkRefCount;
}

// Reads the ID from the transaction again, so bsslTrans must still be alive with its btSnapshotID
// unchanged.
TzfBlockSnapShotLink::~TzfBlockSnapShotLink() {
  const size_t id = size_t(bsslTrans->btSnapshotID);
  auto& links = bsslBlock->robSnapShotLinks;
  if (id < links.size() && links[id] == this) links[id] = nullptr;
  TzfChain<TzfBlockSnapShotLink, &TzfBlockSnapShotLink::bsslBlockNext, &TzfBlockSnapShotLink::bsslBlockPrev>::Unlink(
      bsslBlock->robSnapShotLinkHead, bsslBlock->robSnapShotLinkTail, this);
  TzfChain<TzfBlockSnapShotLink, &TzfBlockSnapShotLink::bsslTransNext, &TzfBlockSnapShotLink::bsslTransPrev>::Unlink(
      bsslTrans->btBlockSnapShotLinksHead, bsslTrans->btBlockSnapShotLinksTail, this);
  // The last link deletes the pre-image. This comes after the unlinking because the pre-image's
  // destructor works on the same block.
  if (--bsslBlockSnapShot->bssLinkRefCount == 0) delete bsslBlockSnapShot;
}

// Marks a file as read by a snapshot, from the moment of linking. Both tables are grown before the
// counter, chain or flag changes, so a failed allocation there leaves the file unmarked.
TzfFileSnapShotLink::TzfFileSnapShotLink(TzfBaseFile* aFile, TzfBaseTransaction* aTrans)
    : fsslFile(aFile), fsslTrans(aTrans) {
  const int32_t id = aTrans->btSnapshotID;
  ZF_ASSERT(id >= 0 && !zfFileSnapShotFlag(aFile, id), kUnit);
  auto& flags = aFile->fiSnapShotFlags;
  if (flags.size() <= size_t(id) / 8) flags.resize(size_t(id) / 8 + 1, 0);
  auto& links = aFile->fiSnapShotLinks;
  if (links.size() <= size_t(id)) links.resize(size_t(id) + 1, nullptr);
  ZF_ASSERT(links[size_t(id)] == nullptr, kUnit);
  // The counter also goes up when a link ends, so it numbers changes to the set of links and is
  // not a count of live ones.
  fsslFileCounter = ++aFile->fiSnapShotCounter;
  TzfChain<TzfFileSnapShotLink, &TzfFileSnapShotLink::fsslFileNext, &TzfFileSnapShotLink::fsslFilePrev>::Append(
      aFile->fiSnapShotLinkHead, aFile->fiSnapShotLinkTail, this);
  // One bit for each snapshot ID: ID 10 is byte 1, bit 2, so the mask is 4.
  flags[size_t(id) / 8] |= uint8_t(1u << (id % 8));
  links[size_t(id)] = this;
  // The block count is fixed at linking time; LinkSnapshot replaces it when the snapshot has to
  // see the file as it was before a running commit.
  fsslUsedBlocks = aFile->fiUsedBlocks;
  TzfChain<TzfFileSnapShotLink, &TzfFileSnapShotLink::fsslTransNext, &TzfFileSnapShotLink::fsslTransPrev>::Append(
      aTrans->btFileSnapShotLinksHead, aTrans->btFileSnapShotLinksTail, this);
}

TzfFileSnapShotLink::~TzfFileSnapShotLink() {
  const int32_t id = fsslTrans->btSnapshotID;
  ++fsslFile->fiSnapShotCounter;
  if (size_t(id) / 8 < fsslFile->fiSnapShotFlags.size())
    fsslFile->fiSnapShotFlags[size_t(id) / 8] &= uint8_t(~(1u << (id % 8)));
  if (size_t(id) < fsslFile->fiSnapShotLinks.size()) fsslFile->fiSnapShotLinks[size_t(id)] = nullptr;
  TzfChain<TzfFileSnapShotLink, &TzfFileSnapShotLink::fsslFileNext, &TzfFileSnapShotLink::fsslFilePrev>::Unlink(
      fsslFile->fiSnapShotLinkHead, fsslFile->fiSnapShotLinkTail, this);
  TzfChain<TzfFileSnapShotLink, &TzfFileSnapShotLink::fsslTransNext, &TzfFileSnapShotLink::fsslTransPrev>::Unlink(
      fsslTrans->btFileSnapShotLinksHead, fsslTrans->btFileSnapShotLinksTail, this);
}

// ---- the write-out view -----------------------------------------------------------------------

void TzfBufferManager::OpenWriteOutView(TzfBaseTransaction* aTrans, TzfFlushList* aFlushList) {
  // Collects the files first, so that no view is made when there is nothing to show;
  // aFlushList->flWriteOutView is then left as it was. A file that already has a view is passed
  // over and keeps it.
  TzfBufferManagerLock lock(this);
  std::vector<TzfBaseFile*> files;
  for (TzfBaseFile* fc = aTrans->btTransFileListHead; fc; fc = fc->fiTransNext)
    if (!zfFileIsTemporary(fc) && !zfFileIsTransWriteThrough(fc) && !fc->fiWriteOutView.load()) files.push_back(fc);
  if (files.empty()) return;
  bmRetiredViews.reserve(bmRetiredViews.size() + 1);  // the view's end cannot fail for want of room
  auto* view = new TzfWriteOutView(this);
  // The view is handed to the flush list and the files only after every link has been made, so a
  // failure here leaves no file pointing to a deleted view.
  try {
    for (TzfBaseFile* f : files) new TzfFileSnapShotLink(f, view);
  } catch (...) {
    delete view;
    throw;
  }
  aFlushList->flWriteOutView = view;
  // The lock-free readers are kept out: none of them reads a file's committed content from here on.
  for (TzfBaseFile* f : files) f->fiWriteOutView.store(view, std::memory_order_release);
}

// Takes the view off its files so that new readers no longer find it, then retires it, or leaves
// that to the last UnpinWriteOutView.
void TzfBufferManager::EndWriteOutView(TzfWriteOutView* aView) {
  TzfBufferManagerLock lock(this);
  // The chain can also hold files linked by PinWriteOutView for a list, which may carry no view or
  // another one; the comparison leaves those alone.
  for (TzfFileSnapShotLink* l = aView->btFileSnapShotLinksHead; l; l = l->fsslTransNext)
    if (l->fsslFile->fiWriteOutView.load() == aView) l->fsslFile->fiWriteOutView.store(nullptr, std::memory_order_release);
  // Set before the pins are looked at, because the last unpin retires the view only if it finds
  // this flag.
  aView->wovEnded = true;
  // A walk that pinned the view reads it to its end: its last unpin retires it.
  if (aView->wovPins > 0) return;
  RetireWriteOutView(aView);
  // The commit's transaction has ended for the cache only now: the memory of the pre-images that
  // went is not kept as spares (as CommitOutermost's end keeps none).
  FreeSpareMemory();
}

// File links go at once, block links when FreeRetiredViews finds their blocks unreferenced. The
// caller holds the manager's lock and must not touch aView afterwards, as it may already be
// deleted.
void TzfBufferManager::RetireWriteOutView(TzfWriteOutView* aView) {
  while (TzfFileSnapShotLink* l = aView->btFileSnapShotLinksHead) delete l;
  bmRetiredViews.push_back(aView);
  FreeRetiredViews();
}

// Returns the view aTrans must read aFile through, pinned, or null when it reads the file
// directly. Each non-null result needs one UnpinWriteOutView.
TzfWriteOutView* TzfBufferManager::PinWriteOutView(TzfBaseFile* aFile, TzfBaseTransaction* aTrans) {
  // A cheap test without the lock for the usual case. The view may end before the lock is taken,
  // so ReadView decides again under it.
  if (!aFile->fiWriteOutView.load(std::memory_order_acquire)) return nullptr;
  TzfBufferManagerLock lock(this);
  TzfBaseTransaction* reader = ReadView(aFile, aTrans);
  if (!reader || reader == aTrans) return nullptr;
  // ReadView returns either aTrans or the file's view, so a result other than aTrans is a
  // TzfWriteOutView.
  auto* view = static_cast<TzfWriteOutView*>(reader);
  ++view->wovPins;
  return view;
}

// Pins one view for a walk over several files, using the first that ReadView gives for a file in
// the list. An empty list pins nothing.
TzfWriteOutView* TzfBufferManager::PinWriteOutView(const std::vector<TzfBaseFile*>& aFiles,
                                                   TzfBaseTransaction* aTrans) {
  const auto viewed = [](TzfBaseFile* aFile) { return aFile->fiWriteOutView.load(std::memory_order_acquire) != nullptr; };
  if (std::none_of(aFiles.begin(), aFiles.end(), viewed)) return nullptr;
  TzfBufferManagerLock lock(this);
  TzfWriteOutView* view = nullptr;
  for (TzfBaseFile* f : aFiles)
    if (TzfBaseTransaction* reader = ReadView(f, aTrans); reader && reader != aTrans) {
      view = static_cast<TzfWriteOutView*>(reader);
      break;
    }
  if (!view) return nullptr;
  // A file the commit did not write is read by the view as a snapshot reads a file for the first
  // time; linked now, not at the walk's first read of it, which may come after the view ended.
  for (TzfBaseFile* f : aFiles)
    if (!zfFileIsTemporary(f) && !zfFileIsTransWriteThrough(f) && !zfFileSnapShotFlag(f, view->btSnapshotID))
      LinkSnapshot(f, view);
  // Pinned only after the linking, so an exception from LinkSnapshot leaves no pin behind.
  ++view->wovPins;
  return view;
}

// With two pins on a view that has ended, the first call leaves one and returns, and the second
// retires the view. If the view has not ended, EndWriteOutView retires it later.
void TzfBufferManager::UnpinWriteOutView(TzfWriteOutView* aView) {
  TzfBufferManagerLock lock(this);
  ZF_ASSERT(aView->wovPins > 0, kUnit);
  if (--aView->wovPins > 0 || !aView->wovEnded) return;
  RetireWriteOutView(aView);
  FreeSpareMemory();
}

// Tries again to free the retired views; one with block links left stays in the list for the next
// call.
void TzfBufferManager::FreeRetiredViews() {
  TzfBufferManagerLock lock(this);
  // The index moves on only past a view that is kept, since erase shifts the next view into the
  // current place.
  for (size_t i = 0; i < bmRetiredViews.size();) {
    TzfWriteOutView* view = bmRetiredViews[i];
    // A referenced block may be read in its pre-image: that one waits for a later pass (no reader
    // takes a reference while the padlock is held).
    for (TzfBlockSnapShotLink* l = view->btBlockSnapShotLinksHead; l;) {
      // Read before the delete, which frees l.
      TzfBlockSnapShotLink* next = l->bsslTransNext;
      if (!l->bsslBlock->IsReferenced()) delete l;
      l = next;
    }
    if (view->btBlockSnapShotLinksHead) {
      ++i;
      continue;
    }
    bmRetiredViews.erase(bmRetiredViews.begin() + std::ptrdiff_t(i));
    delete view;
  }
}

// FView is obtained through FManager, so FManager must be declared before it in the class.
TzfWriteOutViewPin::TzfWriteOutViewPin(TzfBaseFile* aFile, TzfBaseTransaction* aTrans)
    : FManager(aFile->fiBufMgr), FTrans(aTrans), FView(FManager->PinWriteOutView(aFile, aTrans)) {}

TzfWriteOutViewPin::TzfWriteOutViewPin(TzfBufferManager* aManager, const std::vector<TzfBaseFile*>& aFiles,
                                       TzfBaseTransaction* aTrans)
    : FManager(aManager), FTrans(aTrans), FView(aManager->PinWriteOutView(aFiles, aTrans)) {}

TzfWriteOutViewPin::~TzfWriteOutViewPin() {
  if (FView) FManager->UnpinWriteOutView(FView);
}

// Without a pinned view the walk reads as its own transaction, which may be null.
TzfBaseTransaction* TzfWriteOutViewPin::Reader() const { return FView ? FView : FTrans; }

// A snapshot reads as itself. Otherwise a file being written out is read through its view, except
// by the file's own transaction, which sees its own changes; a null aTrans also gets the view.
TzfBaseTransaction* TzfBufferManager::ReadView(TzfBaseFile* aFile, TzfBaseTransaction* aTrans) {
  if (aTrans && aTrans->IsSnapshot()) return aTrans;
  TzfBaseTransaction* view = aFile->fiWriteOutView.load(std::memory_order_acquire);
  return view && (!aTrans || aFile->fiTrans != aTrans) ? view : aTrans;
}

// Links a snapshot to a file unless it is linked already, so repeated calls do no harm. The lock
// is taken again when PinWriteOutView calls this with it held, so it has to nest.
void TzfBufferManager::LinkSnapshot(TzfBaseFile* aFile, TzfBaseTransaction* aSnapshot) {
  TzfBufferManagerLock lock(this);
  const int32_t id = aSnapshot->btSnapshotID;
  if (TzfBaseTransaction* view = aFile->fiWriteOutView.load(); view && view != aSnapshot) {
    // Begun while a commit writes the file out, the snapshot reads every file of that commit as it
    // was before it, whatever the write-out's end.
    for (TzfFileSnapShotLink* vl = view->btFileSnapShotLinksHead; vl; vl = vl->fsslTransNext) {
      TzfBaseFile* f = vl->fsslFile;
      // Already linked, so its block links and block count must stay as they are.
      if (zfFileSnapShotFlag(f, id)) continue;
      auto* own = new TzfFileSnapShotLink(f, aSnapshot);
      own->fsslUsedBlocks = vl->fsslUsedBlocks;
      // The snapshot gets its own links to the view's pre-images, which raises their link counts
      // and keeps them after the view is retired. The new links join aSnapshot's chain, so this
      // walk does not meet them.
      for (TzfBlockSnapShotLink* bl = view->btBlockSnapShotLinksHead; bl; bl = bl->bsslTransNext) {
        TzfReadOnlyBlock* b = bl->bsslBlock;
        if (b->robFile == f && (size_t(id) >= b->robSnapShotLinks.size() || !b->robSnapShotLinks[size_t(id)]))
          new TzfBlockSnapShotLink(bl->bsslBlockSnapShot, aSnapshot);
      }
    }
  }
  // Covers a file without a view and the view linking a file itself; a file linked by the loop
  // above already has its flag set.
  if (!zfFileSnapShotFlag(aFile, id)) new TzfFileSnapShotLink(aFile, aSnapshot);
}

}  // namespace zf

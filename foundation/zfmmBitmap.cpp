/*
 * Changes to an element load its data word, work out the new value and publish it through
 * ExchangeWord, loading again whenever another thread got in first. The summary flips follow as
 * separate atomic steps, so data and summaries can disagree briefly. Searches therefore use the
 * summary only to pick a word and let the data word decide. Clear and RecomputeSummaries use plain
 * stores and need the bitmap to themselves.
 */
#include "foundation/zfmmBitmap.h"

namespace zf::mm {

namespace {

// v must not be 0, for which __builtin_clz is undefined; callers test first. 0x90 has 24 leading
// zeros, giving 7.
inline int HighestBit(uint32_t v) { return 31 - __builtin_clz(v); }

}  // namespace

void TzfBitmap1024::Clear() {
  NonEmpty = 0;
  Full = 0;
  for (auto& d : Data) d = 0;
}

// Later flips only toggle, so a summary that starts out wrong would stay wrong.
void TzfBitmap1024::RecomputeSummaries() {
  uint32_t nonEmpty = 0, full = 0;
  for (int w = 0; w < 32; ++w) {
    if (Data[w] != 0) nonEmpty |= 1u << w;
    if (Data[w] == 0xFFFFFFFFu) full |= 1u << w;
  }
  NonEmpty = nonEmpty;
  Full = full;
}

// The answer is a snapshot: another thread may clear the element before the caller acts on it.
int TzfBitmap1024::FindHighest() const {
  for (;;) {
    uint32_t summary = __atomic_load_n(&NonEmpty, __ATOMIC_ACQUIRE);
    if (summary == 0) return -1;
    int w = HighestBit(summary);
    uint32_t d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
    if (d != 0) return w * 32 + HighestBit(d);
    // The word was emptied and its summary bit not yet flipped: read again.
    __builtin_ia32_pause();
  }
}

bool TzfBitmap1024::ExchangeWord(int w, uint32_t aExpected, uint32_t aNew, bool& aWasEmpty, bool& aNowEmpty) {
  aWasEmpty = aNowEmpty = false;
  // aExpected is a by-value copy, so after a failure the caller must reload the word itself. No
  // summary has been touched then.
  if (!__atomic_compare_exchange_n(&Data[w], &aExpected, aNew, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return false;
  uint32_t bit = 1u << w;
  if ((aExpected == 0) != (aNew == 0)) {
    // The flips of two exchanges of one word (emptied by one thread, refilled by another) land in
    // either order, so a flip may empty the summary although its exchange filled the word: what
    // this flip did is read from the flip itself.
    uint32_t before = __atomic_fetch_xor(&NonEmpty, bit, __ATOMIC_ACQ_REL);
    // With w = 3 the bit is 8: before = 0 means the flip set the only summary bit, before = 8 that
    // it removed the last one.
    aWasEmpty = before == 0;
    aNowEmpty = before == bit;
  }
  if ((aExpected == 0xFFFFFFFFu) != (aNew == 0xFFFFFFFFu)) __atomic_fetch_xor(&Full, bit, __ATOMIC_ACQ_REL);
  return true;
}

void TzfBitmap1024::OrWord(int w, uint32_t aBits, bool& aWasEmpty) {
  aWasEmpty = false;
  uint32_t d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
  bool nowEmpty;
  while (!ExchangeWord(w, d, d | aBits, aWasEmpty, nowEmpty)) d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
  aWasEmpty = aWasEmpty || nowEmpty;
}

int TzfBitmap1024::TakeHighestReportEmpty(bool& aEmpty) {
  aEmpty = false;
  for (;;) {
    uint32_t summary = __atomic_load_n(&NonEmpty, __ATOMIC_ACQUIRE);
    if (summary == 0) {
      aEmpty = true;
      return -1;
    }
    int w = HighestBit(summary);
    uint32_t d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
    // Retries stay on this word while it has bits, even if a higher word fills meanwhile.
    while (d != 0) {
      int b = HighestBit(d);
      bool wasEmpty;
      if (ExchangeWord(w, d, d & ~(1u << b), wasEmpty, aEmpty)) {
        aEmpty = aEmpty || wasEmpty;
        return w * 32 + b;
      }
      d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
    }
    __builtin_ia32_pause();  // the word emptied meanwhile: start again from the summary
  }
}

bool TzfBitmap1024::SetBitReportWasEmpty(int n, bool& aWasEmpty) {
  aWasEmpty = false;
  // n must be 0 to 1023, unchecked; 70 gives word 2, bit 6.
  int w = n >> 5;
  uint32_t bit = 1u << (n & 31);
  uint32_t d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
  bool nowEmpty;
  for (;;) {
    // Tested again after each reload, so of two threads racing to set one element only one gets
    // true.
    if (d & bit) return false;
    if (ExchangeWord(w, d, d | bit, aWasEmpty, nowEmpty)) {
      aWasEmpty = aWasEmpty || nowEmpty;
      return true;
    }
    d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
  }
}

bool TzfBitmap1024::ClearBit(int n) {
  int w = n >> 5;
  uint32_t bit = 1u << (n & 31);
  uint32_t d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
  bool wasEmpty, nowEmpty;
  for (;;) {
    if (!(d & bit)) return false;
    if (ExchangeWord(w, d, d & ~bit, wasEmpty, nowEmpty)) return true;
    d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
  }
}

void TzfBitmap1024::ToggleBit(int n) {
  int w = n >> 5;
  uint32_t bit = 1u << (n & 31);
  uint32_t d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
  bool wasEmpty, nowEmpty;
  while (!ExchangeWord(w, d, d ^ bit, wasEmpty, nowEmpty)) d = __atomic_load_n(&Data[w], __ATOMIC_ACQUIRE);
}

// Not atomic as a whole: bits in transit are briefly in neither bitmap, and bits set in a source
// word already passed stay there.
void TzfBitmap1024::MoveAll(TzfBitmap1024& aSource, TzfBitmap1024& aTarget) {
  for (int w = 0; w < 32; ++w) {
    uint32_t d = __atomic_load_n(&aSource.Data[w], __ATOMIC_ACQUIRE);
    bool wasEmpty, nowEmpty;
    while (d != 0 && !aSource.ExchangeWord(w, d, 0, wasEmpty, nowEmpty)) d = __atomic_load_n(&aSource.Data[w], __ATOMIC_ACQUIRE);
    if (d != 0) aTarget.OrWord(w, d, wasEmpty);
  }
}

}  // namespace zf::mm

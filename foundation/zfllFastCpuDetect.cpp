/*
 * Finds out the vendor, family, cache sizes and instruction sets of the processors the process may
 * run on, and picks a code target from the first of them. zfReadCpuId collects the raw CPUID
 * answers in a record, and zfDetectCpu and zfClassifyCpu work from their arguments alone, so they
 * can also be run on recorded answers. On Linux, Detect repeats reading and decoding for each
 * allowed processor among the first 32. The result is stored in gDetection and reached through
 * zfCpuDetection, which triggers the detection; the unit's initialization calls it so that the
 * work is done at start-up.
 */
#include "foundation/zfllFastCpuDetect.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ZF_HAS_CPUID 1
#else
// On such processors zfReadCpuId returns its record as constructed, and kOSSupportsSSE is false.
#define ZF_HAS_CPUID 0
#endif

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "platform/os/osSystem.h"

namespace zf {

namespace {

// The position of an entry is its vendor number, so the order must match the cpv constants. The
// search in zfCpuVendorIndex stops at entry 1.
constexpr std::string_view kVendorIds[] = {
    "",             "AuthenticAMD", "CentaurHauls", "CyrixInstead", "GenuineIntel", "GenuineTMx86",
    "NexGenDriven", "RiseRiseRise", "UMC UMC UMC ", "Geode by NSC", "SiS SiS SiS",
};

// Applies one leaf-2 cache descriptor.
void ApplyCacheDescriptor(TzfCpuInfo& aInfo, uint8_t aDescriptor) {
  // Two descriptors depend on this: 0x70 is ignored for these vendors, and 0x80 counts for them
  // alone.
  const bool cyrixLike = aInfo.Vendor == cpvCyrix || aInfo.Vendor == cpvNSC;
  switch (aDescriptor) {
    // Level-1 code cache.
    case 0x06: aInfo.CodeL1CacheSize = 8; break;
    case 0x08: case 0x71: aInfo.CodeL1CacheSize = 16; break;
    case 0x30: case 0x72: aInfo.CodeL1CacheSize = 32; break;
    case 0x70: if (!cyrixLike) aInfo.CodeL1CacheSize = 12; break;
    // Level-1 data cache.
    case 0x0A: case 0x66: aInfo.DataL1CacheSize = 8; break;
    case 0x0C: case 0x60: case 0x67: aInfo.DataL1CacheSize = 16; break;
    case 0x2C: case 0x68: aInfo.DataL1CacheSize = 32; break;
    // Unified 8 KB level-1 cache of the Cyrix-like processors.
    case 0x80:
      if (cyrixLike) {
        aInfo.CodeL1CacheSize = 8;
        aInfo.DataL1CacheSize = 8;
      }
      break;
    // Level-2 cache.
    case 0x39: case 0x3B: case 0x41: case 0x79: aInfo.L2CacheSize = 128; break;
    case 0x3C: case 0x42: case 0x7A: case 0x82: aInfo.L2CacheSize = 256; break;
    case 0x43: case 0x7B: case 0x7F: case 0x83: case 0x86: aInfo.L2CacheSize = 512; break;
    case 0x44: case 0x78: case 0x7C: case 0x84: case 0x87: aInfo.L2CacheSize = 1024; break;
    case 0x45: case 0x7D: case 0x85: aInfo.L2CacheSize = 2048; break;
    // Level-3 cache.
    case 0x22: aInfo.L3CacheSize = 512; break;
    case 0x23: aInfo.L3CacheSize = 1024; break;
    case 0x25: aInfo.L3CacheSize = 2048; break;
    case 0x29: aInfo.L3CacheSize = 4096; break;
    // "No level-3 cache" (or no level-2 when none is known yet).
    case 0x40: if (aInfo.L2CacheSize != 0) aInfo.L3CacheSize = 0; break;
    // Unlisted descriptors, including the zero bytes of unused slots, change nothing. Where two
    // descriptors set the same field, the later one wins.
    default: break;
  }
}

inline bool Bit(uint32_t aValue, int aBit) { return ((aValue >> aBit) & 1u) != 0; }

}  // namespace

uint8_t zfCpuVendorIndex(const std::string& aVendorId) {
  for (int i = cpvSiS; i >= 1; --i)
    if (aVendorId == kVendorIds[i]) return static_cast<uint8_t>(i);
  return cpvNone;
}

TzfCpuInfo zfDetectCpu(const TzfCpuIdRecord& aRecord, bool aOSSupportsSSE) {
  TzfCpuInfo info{};
  // Without CPUID the presence of an FPU is all that can be reported; the other fields keep their
  // initial values.
  if (!aRecord.HasCpuId) {
    if (aRecord.HasFpu) info.InstructionSet = cpiFPU;
    return info;
  }

  const uint32_t maxLeaf = aRecord.Leaf0.Eax;
  // CPUID spreads the vendor text over EBX, EDX and ECX, in that order: "Genu", "ineI", "ntel".
  // Copying them in the order EBX, ECX, EDX would match no known vendor.
  char vendor[12];
  std::memcpy(vendor, &aRecord.Leaf0.Ebx, 4);
  std::memcpy(vendor + 4, &aRecord.Leaf0.Edx, 4);
  std::memcpy(vendor + 8, &aRecord.Leaf0.Ecx, 4);
  info.Vendor = zfCpuVendorIndex(std::string(vendor, 12));
  const bool intel = info.Vendor == cpvIntel;

  if (maxLeaf >= 1) {
    const uint32_t sig = aRecord.Leaf1.Eax;
    info.Signature = sig;
    uint32_t family = (sig >> 8) & 0xF;
    uint32_t model = (sig >> 4) & 0xF;
    // Base family 15 means that the extended fields count as well. Signature 0x00100F42 has base
    // family 15 and extended family 1, giving 16, and model 4 with extended model 0, giving 4.
    if (family == 15) {
      family += (sig >> 20) & 0xFF;
      model += 16 * ((sig >> 16) & 0xF);
    }
    info.EffFamily = static_cast<uint8_t>(family);
    info.EffModel = static_cast<uint8_t>(model);

    const uint32_t edx = aRecord.Leaf1.Edx, ecx = aRecord.Leaf1.Ecx;
    static constexpr int kEdxBits[] = {0, 4, 8, 11, 15, 23, 24, 25, 26};  // FPU .. SSE2
    static constexpr int kEcxBits[] = {0, 3, 13};                         // SSE3, MONITOR, CX16
    uint16_t set = 0;
    // Runs on through both loops, packing the nine EDX flags into bits 0 to 8 and the three ECX
    // flags into bits 9 to 11. SSE2, for example, moves from EDX bit 26 to bit 8. The order of the
    // two tables must therefore match the cpi constants.
    int out = 0;
    for (int b : kEdxBits) set |= static_cast<uint16_t>(Bit(edx, b) << out++);
    for (int b : kEcxBits) set |= static_cast<uint16_t>(Bit(ecx, b) << out++);
    // Early family-6 Intel parts report SYSENTER without supporting it.
    if (intel && (sig & 0x0FFF3FFF) < 0x633) set &= static_cast<uint16_t>(~cpiSEP);
    if (!intel) set &= static_cast<uint16_t>(~cpiMONITOR);
    info.InstructionSet = set;
  }

  if (maxLeaf > 1) {
    for (const TzfCpuIdRegs& regs : aRecord.Leaf2) {
      uint8_t bytes[16];
      std::memcpy(bytes, &regs.Eax, 4);
      std::memcpy(bytes + 4, &regs.Ebx, 4);
      std::memcpy(bytes + 8, &regs.Ecx, 4);
      std::memcpy(bytes + 12, &regs.Edx, 4);
      // Starts at 1 because byte 0 is the low byte of EAX, which tells how often leaf 2 has to be
      // run and is no cache descriptor.
      for (int i = 1; i < 16; ++i) ApplyCacheDescriptor(info, bytes[i]);
    }
  }

  const uint32_t extMax = aRecord.Ext0.Eax;
  // EAX of leaf 0x80000000 is the highest extended leaf, so anything above that number means leaf
  // 0x80000001 exists. The zero that zfReadCpuId stores for an implausible answer fails this test
  // and the later one for leaf 0x80000006.
  if (extMax > 0x80000000u) {
    const uint32_t edx = aRecord.Ext1.Edx;
    if (Bit(edx, 29)) info.InstructionSet |= cpiX64;
    if (Bit(edx, 22)) info.InstructionSet |= cpiExMMX;
    if (Bit(edx, 30)) info.InstructionSet |= cpi3DNowEx;
    if (Bit(edx, 31)) info.InstructionSet |= cpi3DNow;
  }

  // The processor's flags are not enough: SSE registers are usable only if the system saves them
  // when it switches threads.
  if (info.Has(cpiSSE) && !aOSSupportsSSE)
    info.InstructionSet &= static_cast<uint16_t>(~(cpiSSE | cpiSSE2 | cpiSSE3));

  if (extMax >= 0x80000006u) {
    // For other vendors the extended leaf replaces the level-1 sizes found through descriptors.
    // The top byte of each register is the size in KB, so 0x40 there means 64.
    if (info.Vendor != cpvCyrix && info.Vendor != cpvIntel) {
      info.CodeL1CacheSize = static_cast<uint16_t>(aRecord.Ext5.Edx >> 24);
      info.DataL1CacheSize = static_cast<uint16_t>(aRecord.Ext5.Ecx >> 24);
    }
    // Replaces the level-2 size for every vendor, Intel included. Normally the upper 16 bits are
    // the size in KB: 0x02006140 gives 0x0200, or 512. The Centaur models singled out below use
    // the top 8 bits alone.
    const uint32_t ecx6 = aRecord.Ext6.Ecx;
    if (info.Vendor == cpvAMD && (info.Signature & 0xFFF) == 0x630)
      info.L2CacheSize = 64;  // that part reports its level-2 size wrongly
    else if (info.Vendor == cpvCentaur && info.EffFamily == 6 && (info.EffModel == 7 || info.EffModel == 8))
      info.L2CacheSize = static_cast<uint16_t>(ecx6 >> 24);
    else
      info.L2CacheSize = static_cast<uint16_t>(ecx6 >> 16);
  }
  return info;
}

TzfCpuTarget zfClassifyCpu(const TzfCpuInfo& aInfo, bool aOSSupportsSSE) {
  if (!aInfo.Has(cpiFPU) || !aInfo.Has(cpiCMOV) || !aInfo.Has(cpiMMX)) return cptIA32;
  // Applies to every vendor, so without system support even cptAmdFamily6, which asks for no SSE
  // flag, is not chosen.
  if (!aOSSupportsSSE) return cptMMX;
  const uint8_t family = aInfo.EffFamily, model = aInfo.EffModel;
  if (aInfo.Vendor == cpvIntel) {
    if (family == 6 && model >= 7) return (model == 9 || model == 13) ? cptIntelFamily6M : cptIntelFamily6;
    if (family == 15) {
      // Tested before SSE3, so a processor with both flags gets the X64 target.
      if (aInfo.Has(cpiX64)) return cptIntelFamily15X64;
      return aInfo.Has(cpiSSE3) ? cptIntelFamily15SSE3 : cptIntelFamily15;
    }
  } else if (aInfo.Vendor == cpvAMD) {
    if (family == 6) return aInfo.Has(cpiSSE) ? cptAmdFamily6SSE : cptAmdFamily6;
    if (family == 15) return aInfo.Has(cpiSSE3) ? cptAmdFamily15SSE3 : cptAmdFamily15;
  }
  // Takes whatever has FPU, CMOV and MMX but matched no case above: other vendors, Intel family 6
  // below model 7, or an AMD processor of effective family 16.
  return cptMMX;
}

// Major versions up to 3 fail and those from 5 on pass on any platform. For version 4 on platform
// 1, minor 10 passes and minor 0 does not.
bool zfOSSupportsSSEFor(uint32_t aPlatformId, uint32_t aMajor, uint32_t aMinor) {
  if (aMajor <= 3) return false;
  if (aMajor > 4) return true;
  return aPlatformId == 1 && aMinor > 9;  // version 4: only the 9x line after 95
}

TzfCpuIdRecord zfReadCpuId() {
  TzfCpuIdRecord r;
#if ZF_HAS_CPUID
  r.HasCpuId = true;
  r.HasFpu = true;
  __cpuid(0, r.Leaf0.Eax, r.Leaf0.Ebx, r.Leaf0.Ecx, r.Leaf0.Edx);
  const uint32_t maxLeaf = r.Leaf0.Eax;
  if (maxLeaf >= 1) __cpuid(1, r.Leaf1.Eax, r.Leaf1.Ebx, r.Leaf1.Ecx, r.Leaf1.Edx);
  if (maxLeaf > 1) {
    TzfCpuIdRegs first;
    __cpuid(2, first.Eax, first.Ebx, first.Ecx, first.Edx);
    r.Leaf2.push_back(first);
    // The low byte counts the runs needed in total and one is already done: 3 leads to two more, 0
    // or 1 to none.
    for (uint32_t n = first.Eax & 0xFF; n > 1; --n) {
      TzfCpuIdRegs more;
      __cpuid(2, more.Eax, more.Ebx, more.Ecx, more.Edx);
      r.Leaf2.push_back(more);
    }
  }
  __cpuid(0x80000000u, r.Ext0.Eax, r.Ext0.Ebx, r.Ext0.Ecx, r.Ext0.Edx);
  const uint32_t extMax = r.Ext0.Eax;
  // Processors without extended leaves may answer 0x80000000 with unrelated data, hence the upper
  // limit. Leaves that are not queried keep the initial values of the record.
  if (extMax >= 0x80000001u && extMax < 0x8000FFFFu)
    __cpuid(0x80000001u, r.Ext1.Eax, r.Ext1.Ebx, r.Ext1.Ecx, r.Ext1.Edx);
  if (extMax >= 0x80000006u && extMax < 0x8000FFFFu) {
    __cpuid(0x80000005u, r.Ext5.Eax, r.Ext5.Ebx, r.Ext5.Ecx, r.Ext5.Edx);
    __cpuid(0x80000006u, r.Ext6.Eax, r.Ext6.Ebx, r.Ext6.Ecx, r.Ext6.Edx);
  } else if (extMax >= 0x8000FFFFu) {
    r.Ext0.Eax = 0;  // not an extended-leaf answer
  }
#endif
  return r;
}

namespace {

// The kernel saves the SSE state of every thread on every processor this build can run on.
constexpr bool kOSSupportsSSE = ZF_HAS_CPUID != 0;

// Filled by Detect under the once flag in zfCpuDetection; reading it directly could see it before
// that.
TzfCpuDetection gDetection;

// Detects processor aCpu on a short-lived helper thread bound to it, so that the process itself
// is never pinned to one processor. When the binding fails, the record is that of whatever
// processor the helper ran on.
TzfCpuInfo DetectOn(int aCpu) {
  TzfCpuInfo info{};
  std::thread helper([&info, aCpu] {
    // A new thread inherits the signal mask of its creator, so fault signals blocked there are
    // unblocked before the work begins.
    os::UnblockFaultSignals();
    const os::TSignalStack signalStack;
#if defined(__linux__)
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(aCpu, &one);
    // Has to come before the CPUID read, which answers for the processor that executes it.
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
#endif
    info = zfDetectCpu(zfReadCpuId(), kOSSupportsSSE);
  });
  // The helper writes to the local info by reference, so it must have ended before info is
  // returned.
  helper.join();
  return info;
}

void Detect() {
  TzfCpuDetection d;
  d.OSSupportsSSE = kOSSupportsSSE;
  // Bit i stands for processor i, so processors from 32 up are not looked at. The mask stays 0
  // outside Linux, when the query fails, or when the allowed processors all lie above 31; the
  // current processor alone is then examined.
  uint32_t mask = 0;
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
    for (int i = 0; i < 32; ++i)
      if (CPU_ISSET(i, &allowed)) mask |= 1u << i;
#endif
  if (mask != 0) {
    d.ProcessorCount = 0;
    d.SystemMask = mask;
    for (int i = 0; i < 32; ++i) {
      // Processors holds the allowed ones without gaps: mask 0b101 puts processor 2 at index 1, so
      // an index there is not a processor number.
      if ((mask & (1u << i)) == 0) continue;
      d.Processors.push_back(DetectOn(i));
      ++d.ProcessorCount;
    }
  } else {
    d.ProcessorCount = 1;
    d.SystemMask = 1;
    d.Processors.push_back(zfDetectCpu(zfReadCpuId(), kOSSupportsSSE));
  }
  // Both branches add at least one entry, so front is valid. The target rests on this entry alone,
  // the lowest-numbered allowed processor when the mask is known.
  d.First = d.Processors.front();
  d.Target = zfClassifyCpu(d.First, d.OSSupportsSSE);
  // Stored as the last step, so an exception on the way leaves gDetection untouched, and call_once
  // lets the next caller try again.
  gDetection = std::move(d);
}

}  // namespace

const TzfCpuDetection& zfCpuDetection() {
  static std::once_flag once;
  // Threads that call at the same time wait here until Detect has finished, so each gets a
  // complete result.
  std::call_once(once, Detect);  // detection runs once per process, at the first start
  return gDetection;
}

namespace {
void InitCpuDetect() { zfCpuDetection(); }
}  // namespace

rtl::TUnitInit& zfllFastCpuDetectUnit() {
  // There is no finalizer, as the result stays valid until the process ends.
  static rtl::TUnitInit unit("zfllFastCpuDetect", InitCpuDetect, nullptr);
  return unit;
}

}  // namespace zf

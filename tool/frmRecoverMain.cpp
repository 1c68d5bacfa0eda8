#include "tool/frmRecoverMain.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/zflgEventLog.h"
#include "foundation/zfllConst.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "foundation/zfllUtils.h"
#include "platform/db/dbConsts.h"
#include "platform/os/osSystem.h"
#include "platform/rtl/rtlException.h"
#include "platform/rtl/rtlFormat.h"
#include "platform/rtl/rtlText.h"
#include "storage/zfseHeaderAccess.h"
#include "storage/zfsrBlock.h"
#include "storage/zfsrFileImpl.h"
#include "tool/zfRecoverRenames.h"

namespace zf {

namespace {

// Orders the failed table's doubted memos and BLOBs (reference, field) by reference alone.
struct TDoubtedByRef {
  bool operator()(const std::pair<int64_t, int32_t>& aItem, int64_t aRef) const { return aItem.first < aRef; }
  bool operator()(int64_t aRef, const std::pair<int64_t, int32_t>& aItem) const { return aRef < aItem.first; }
};

// An engine text about the source that tells the user to recover it with this tool (a
// half-written table's, say), met while this run goes on to recover it: in this tool's log it
// says that the run recovers it. A text that ends the run keeps the engine's remedy: it says what
// the user must do.
UnicodeString WithoutRecoverRemedy(UnicodeString aText) {
  static const UnicodeString kRemedy = u"Recover the table with the recovery tool (zfRecover \"";
  const size_t at = aText.find(kRemedy);
  if (at == UnicodeString::npos) return aText;
  const size_t end = aText.find(u"\").", at + kRemedy.size());
  if (end == UnicodeString::npos) return aText;
  return aText.replace(at, end + 3 - at, u"This run of the recovery tool recovers it.");
}

// The message of the exception being handled (inside a catch block).
UnicodeString CurrentMessage() {
  try {
    throw;
  } catch (const rtl::Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return rtl::u16(e.what());
  } catch (...) {
    return u"Unknown exception";
  }
}

// The same, of a failure about the source that the run goes on past to recover it.
UnicodeString CurrentSourceMessage() { return WithoutRecoverRemedy(CurrentMessage()); }

// Who holds a lock on aFile, for a refusal the user must clear: "process N (its program)" as the
// system lists the lock, "another process" where it does not say.
UnicodeString LockHolderText(const UnicodeString& aFile) {
  int32_t pid = 0;
  try {
    pid = TzfExclusiveFileLocks::Holder(aFile);
  } catch (...) {
  }
  if (pid <= 0) return u"another process";
  std::string program;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), program);
  if (program.empty()) return rtl::Format(u"process %d", {int64_t(pid)});
  return rtl::Format(u"process %d (%s)", {int64_t(pid), rtl::u16(program)});
}

// The engine code of the exception being handled (inside a catch block); 0 when it carries none.
uint32_t CurrentCode() {
  try {
    throw;
  } catch (const std::exception& e) {
    if (const auto* b = dynamic_cast<const IzfBaseException*>(&e)) return b->GetErrorCode();
  } catch (...) {
  }
  return 0;
}

// Whether an engine refusal says the table's stored structures cannot be read (its file header,
// dictionary or index header is damaged or unreadable): only then may the tool move a table's
// files itself. Locks, existing names, missing tables and file-system refusals are no such case.
bool IsUnreadableTableCode(uint32_t aCode) {
  if (aCode <= UINT16_MAX && zfErrorCategory(static_cast<uint16_t>(aCode)) == zfErrCatCorruption) return true;
  switch (aCode) {
    case zfErrReadErr:
    case zfErrCantOpenFile:
    case zfErrInvalidRecStruct:
    case zfErrInvalidDesc:
    case zfErrInvalidIndexStruct:
    case zfErrFileInvalidData:
    case zfErrBlockNumberOutOfRange:
    case zfErrNotADataBlock:
    case zfErrNotAHeapBlock:
    case zfErrNotAStreamBlock:
    case zfErrNotAnIndexBlock:
    case zfErrIndexNumberOutOfRange:
    case zfErrIncompatibleStream:
    case zfErrUnsupportedDescriptor:
      return true;
    default:
      return false;
  }
}

// Whether a refused insert of a failed record says the record itself cannot be put back (a key,
// a validation, a value or a size the recovered table cannot take): the record then stays in the
// failed table and the put-back goes on. Every other failure (a write of the files, the disk, the
// transaction, memory) says nothing about the record and stops the put-back.
bool IsRecordRefusalCode(uint32_t aCode) {
  if (aCode <= UINT16_MAX && zfErrorCategory(static_cast<uint16_t>(aCode)) == zfErrorCategory(zfErrKeyViol))
    return true;  // key violations, minimum, maximum, required, master, blank, expression
  switch (aCode) {
    case zfErrOutOfRange:
    case zfErrInvalidFieldXForm:
    case zfErrInvalidBlobLen:
    case zfErrBlobTooLarge:
    case zfErrMaxKeySizeExceeded:
    case zfErrMaxRecordSizeExceeded:
    case zfErrDuplicateAutoInc:
      return true;
    default:
      return false;
  }
}

// Whether the failure being handled (inside a catch block) is the refusal of the record being put
// back: the engine's refusal of its values (IsRecordRefusalCode), or, from its post (aByThePost),
// the dataset's own check of them before they reach the engine (a required field without a value,
// say), which carries no engine code. A dataset's failure elsewhere (a dataset that cannot be
// written, say) is no record's.
bool IsRecordRefusal(bool aByThePost) {
  const uint32_t code = CurrentCode();
  if (code != 0) return IsRecordRefusalCode(code);
  if (!aByThePost) return false;
  try {
    throw;
  } catch (const db::EDatabaseError&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The failed records put back in one transaction: its commit's journal and syncs are shared by
// that many records (a commit each 64 records made the put-back of 13,885 records twice as slow
// as one commit each record without a journal; each 256, a fifth slower), a failure takes back no
// more than that many, and their blocks stay in memory until the commit.
constexpr int32_t kPutBackGroup = 256;

int32_t ToBarValue(uint32_t aValue) { return aValue > INT32_MAX ? INT32_MAX : static_cast<int32_t>(aValue); }

// The first parameter as a full path; empty stays empty. Its ".." parts are left to ResolveLinks,
// which takes them as the system does, after the link before them: dropped by their text here,
// "LINK/../T" would name a T beside the link instead of the one beside the link's target.
UnicodeString ExpandFileName(const std::string& aName) {
  if (aName.empty()) return {};
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(aName, ec);
  if (ec) p = aName;
  return rtl::u16(p.string());
}

// The real file a name stands for, every symbolic link on its way resolved, so that the tables are
// made and renamed beside the file itself rather than beside a link to it (a link then names the
// recovered table). A link whose file is missing (a run stopped between its renames leaves no table
// under the name) stands for the file where its target would be: its folder resolved, the name
// its target's. A name whose folder does not resolve stays as it is.
UnicodeString ResolveLinks(const UnicodeString& aName) {
  if (aName.empty()) return aName;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path real = fs::canonical(rtl::u8(aName), ec);
  if (!ec) return rtl::u16(real.string());
  fs::path path = rtl::u8(aName);
  // A chain of links ends within as many steps as the system follows.
  for (int step = 0; step < 40 && fs::is_symlink(path, ec); ++step) {
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return aName;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  // The folder must resolve whole: a ".." after a link that leads nowhere names no folder the
  // system can open, however the name reads once the ".." is dropped by its text.
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec || path.filename().empty()) return aName;
  return rtl::u16((folder / path.filename()).lexically_normal().string());
}

// A BeginUpdate/EndUpdate pair of a list around a scope.
class TListUpdate {
 public:
  explicit TListUpdate(gui::TListView& aList) : FList(aList) { FList.BeginUpdate(); }
  ~TListUpdate() { FList.EndUpdate(); }
  TListUpdate(const TListUpdate&) = delete;
  TListUpdate& operator=(const TListUpdate&) = delete;

 private:
  gui::TListView& FList;
};

bool FileExists(const UnicodeString& aName) {
  if (aName.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(rtl::u8(aName), ec);
}

// The table file of table aName in aFolder (which ends with '/').
UnicodeString TableFile(const UnicodeString& aFolder, const UnicodeString& aName) {
  return aFolder + aName + u"." + zfRecoverTableExtension;
}

// The tables of aFolder whose names are aName + "_Backup_" + something, sorted.
std::vector<UnicodeString> BackupTables(const UnicodeString& aFolder, const UnicodeString& aName) {
  std::vector<UnicodeString> names;
  const std::string prefix = rtl::u8(aName) + "_Backup_";
  const std::string extension = "." + rtl::u8(zfRecoverTableExtension);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(rtl::u8(aFolder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() > prefix.size() + extension.size() && file.compare(0, prefix.size(), prefix) == 0 &&
        file.compare(file.size() - extension.size(), extension.size(), extension) == 0)
      names.push_back(rtl::u16(file.substr(0, file.size() - extension.size())));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The bytes of one block of table file aName: 4096 shifted by the size code its header gives, when
// the file begins with a table header's signature and a valid code; else the smallest block.
uint32_t TableBlockBytes(const UnicodeString& aName) {
  uint8_t header[kzfHdrBlockSizeCode + 1] = {};
  std::ifstream file(rtl::u8(aName), std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return kzfMinBlockSizeBytes;
  const bool signature = std::memcmp(header, "ZF!1", 4) == 0 || std::memcmp(header, "ZF!2", 4) == 0;
  const uint8_t code = header[kzfHdrBlockSizeCode];
  if (!signature || !zfIsValidBlockSizeCode(code)) return kzfMinBlockSizeBytes;
  return zfBlockBytes(static_cast<TzfBlockSize>(code));
}

// The blocks of a layout donor (a sound table of the same kind as aTable) that stand in for
// aTable's own header and dictionary while the walk reads aTable: the donor's block 0 and every
// block of its dictionary stream, at their offsets. The donor is read raw (it is no table of the
// run's folder); one that is no sound, unenciphered table is refused, and so is one whose
// dictionary is not aTable's: of the 512-byte sectors its dictionary's bytes take (the stream's
// chain words and data, not the blocks' LSN), aTable must hold the same bytes at the same places
// in at least one and in no fewer than it holds other bytes (a damaged sector differs, a table of
// other fields differs in every sector).
std::vector<std::pair<int64_t, std::vector<uint8_t>>> LayoutStandIns(const UnicodeString& aTable,
                                                                      const UnicodeString& aDonor) {
  std::ifstream donor(rtl::u8(aDonor), std::ios::binary);
  std::ifstream table(rtl::u8(aTable), std::ios::binary);
  const auto refuse = [&](const UnicodeString& aWhy) {
    throw rtl::Exception(rtl::Format(u"The layout donor \"%s\" can not be used: %s", {aDonor, aWhy}));
  };
  if (!donor) refuse(u"it can not be read");
  const uint32_t bytes = TableBlockBytes(aDonor);
  const auto readBlock = [&](std::ifstream& aFile, int64_t aBlock) {
    std::vector<uint8_t> b(bytes);
    aFile.clear();
    aFile.seekg(std::streamoff(aBlock * bytes));
    aFile.read(reinterpret_cast<char*>(b.data()), std::streamsize(bytes));
    b.resize(size_t(aFile.gcount()));
    return b;
  };
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> blocks;
  blocks.emplace_back(0, readBlock(donor, 0));
  const std::vector<uint8_t>& header = blocks.front().second;
  const bool v2 = header.size() == bytes && std::memcmp(header.data(), "ZF!2", 4) == 0;
  if (!v2 && !(header.size() == bytes && std::memcmp(header.data(), "ZF!1", 4) == 0))
    refuse(u"it is no table file (its header is not a table's)");
  if (header[kzfHdrEncryptionName] != 0) refuse(u"it is enciphered");
  const uint32_t usable = zfGetLE32(header.data() + kzfHdrUsableSize);
  if (usable <= 32 || usable > bytes) refuse(u"its header is damaged");
  uint32_t dict = 0;
  try {
    const uint16_t section = v2 ? zf2xFindHeaderSection(header.data(), usable, "Stream", 8)
                                : zf1xHeaderSectionOffset("Stream");
    dict = zfGetLE32(header.data() + section);
  } catch (...) {
    refuse(u"its header names no dictionary");
  }
  std::error_code ec;
  const uintmax_t donorBlocks = std::filesystem::file_size(rtl::u8(aDonor), ec) / bytes;
  int64_t left = -1;  // the stream's bytes not yet met, from its first block's length word
  int32_t same = 0, other = 0;
  for (uint32_t n = dict; n != 0xFFFFFFFFu && left != 0; ) {
    if (n == 0 || n >= donorBlocks || blocks.size() > donorBlocks) refuse(u"its dictionary is damaged");
    std::vector<uint8_t> b = readBlock(donor, n);
    if (b.size() != bytes || std::memcmp(b.data(), "ZFSH", 4) != 0 || zfGetLE32(b.data() + 4) != n)
      refuse(u"its dictionary is damaged");
    if (left < 0) left = zfGetLE32(b.data() + 24);
    const int64_t data = std::min<int64_t>(left, usable - 32);
    left -= data;
    // The table's bytes at the same place, sector by sector, from the chain words to the data's end.
    const std::vector<uint8_t> own = readBlock(table, n);
    for (uint32_t sector = 0; sector * 512 < 32 + data; ++sector) {
      const size_t from = std::max<size_t>(16, sector * 512), to = size_t(std::min<int64_t>(32 + data, (sector + 1) * 512));
      const bool equal = own.size() >= to && std::memcmp(own.data() + from, b.data() + from, to - from) == 0;
      ++(equal ? same : other);
    }
    const uint32_t next = zfGetLE32(b.data() + 16);
    blocks.emplace_back(int64_t(n) * bytes, std::move(b));
    n = next;
  }
  if (left != 0) refuse(u"its dictionary is damaged");
  if (same == 0 || same < other)
    throw rtl::Exception(rtl::Format(u"The layout donor \"%s\" is no table of the same kind as \"%s\": its dictionary "
                                     u"(its fields) is not the one the table holds; no record was read.",
                                     {aDonor, aTable}));
  return blocks;
}

// Whether aPath (a file or a folder) is marked immutable or append-only: no rename takes such a
// file away, and in such a folder none of its files is renamed or deleted. False where the file
// system keeps no such marks or the flags cannot be read.
bool MarkedImmutableOrAppendOnly(const UnicodeString& aPath) {
  const int fd = ::open(rtl::u8(aPath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  int flags = 0;
  const bool marked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
  ::close(fd);
  return marked;
}

// The stamp "yyyy_mm_dd_hh_nn_ss" of the run's backup and failed tables, aName + "_Backup_" + stamp
// and aName + "_Failed_" + stamp: the second of aNow, or, where a file of aFolder bears either name
// already (an earlier run in the same second, say), the first later second whose two names are
// free. A file bears a table's name when it is that name, a dot and any extension, letter case
// aside (the engine finds a table's file in another case, and a rename never replaces a file).
UnicodeString FreeStamp(const UnicodeString& aFolder, const UnicodeString& aName, TDateTime aNow) {
  std::vector<UnicodeString> files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(rtl::u8(aFolder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    files.push_back(rtl::u16(it->path().filename().string()));
  const auto taken = [&](const UnicodeString& aTable) {
    const UnicodeString prefix = aTable + u".";
    return std::any_of(files.begin(), files.end(), [&](const UnicodeString& aFile) {
      return aFile.size() > prefix.size() && rtl::SameText(UnicodeStringView(aFile).substr(0, prefix.size()), prefix);
    });
  };
  int64_t second = rtl::TimeStampToMSecs(rtl::DateTimeToTimeStamp(aNow));
  second -= second % 1000;
  // Each second skipped has a file of its own: the search ends within one more than the files.
  for (;; second += 1000) {
    const UnicodeString stamp =
        rtl::FormatDateTime(u"yyyy_mm_dd_hh_nn_ss", rtl::TimeStampToDateTime(rtl::MSecsToTimeStamp(second)));
    if (!taken(aName + u"_Backup_" + stamp) && !taken(aName + u"_Failed_" + stamp)) return stamp;
  }
}

// Whether aFolder holds table aTable: a table file of that name (its name, a dot and the tables'
// extension, letter case aside, as the engine finds a table's file). Other files that bear the name
// (a copy "<table>.bak", the record of a run on a table of that name) are no table.
bool TableNameTaken(const UnicodeString& aFolder, const UnicodeString& aTable) {
  const UnicodeString file = aTable + u"." + zfRecoverTableExtension;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(rtl::u8(aFolder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (rtl::SameText(rtl::u16(it->path().filename().string()), file)) return true;
  return false;
}

// Why aName cannot be a table's name (the engine's checks of a table name: length, characters,
// spaces at its ends); "" when it can.
UnicodeString InvalidTableName(const UnicodeString& aName) {
  const uint32_t code = zfCheckTableName(aName, false, false);
  // The engine's tables refuse a few characters more than its identifiers (a dot among them).
  if (code == 0 && !zfIsValidTableName(aName))
    return u"a table name holds none of the characters \" * . / : < > ? \\ |";
  if (code == 0) return {};
  UnicodeString text = zfLastCodeText(code);
  // The engine tells a character by its 16-bit unit: one outside that range by the first half of
  // its pair alone, which shows as no character. The text names the whole character.
  const auto bad = std::find_if(aName.begin(), aName.end(), [](char16_t c) { return !zfIsIdentifierChar(c); });
  const size_t i = size_t(bad - aName.begin());
  if (i + 1 < aName.size() && aName[i] >= 0xD800 && aName[i] <= 0xDBFF && aName[i + 1] >= 0xDC00 &&
      aName[i + 1] <= 0xDFFF) {
    const size_t at = text.find(u"\"" + aName.substr(i, 1) + u"\" is not");
    if (at != UnicodeString::npos) text.replace(at + 1, 1, aName.substr(i, 2));
  }
  return text;
}

}  // namespace

gui::TFormResource zfRecoverFormResource() {
  gui::TFormResource r;
  r.Caption = u"zfRecover";
  r.ClientWidth = 744;
  r.ClientHeight = 572;
  r.Columns = {u"Name", u"Value"};
  r.TimerInterval = 1000;
  r.DialogFilter = u"Dravolt 7 Log File (*.dvl7)|*.dvl7";
  r.DialogDefaultExt = zfRecoverTableExtension;
  return r;
}

UnicodeString TfrmMain::ProgramPath() { return rtl::u16(os::ProcessPath()); }

TfrmMain::TfrmMain(gui::TApplication& aApp, TzfRecoverEngine& aEngine, const gui::TFormResource& aResource)
    : FApp(aApp), FEngine(aEngine), FForm(aApp.CreateForm(aResource)) {
  FForm.OnCloseQuery = [this](bool& aCanClose) { FormCloseQuery(aCanClose); };
  FForm.OnDestroy = [this] { FormDestroy(); };
  FForm.Timer().OnTimer = [this] { tmrUpdateTimer(); };
  FormCreate();
}

TfrmMain::~TfrmMain() {
  FForm.OnCloseQuery = nullptr;
  FForm.OnDestroy = nullptr;
  FForm.Timer().OnTimer = nullptr;
}

void TfrmMain::Log(TzfLogPriority aPriority, const UnicodeString& aText, bool aBox) {
  try {
    FEngine.Log(aPriority, aText);
  } catch (...) {
    // The log's own failure must not hide the step it reports: the line still goes out below.
  }
  FApp.LogLine(TzfBaseLogDataFormatter::PriorityToStr(aPriority) + u" " + aText);
  // A window run on a file given as its parameter asks nothing and closes itself at its end: a
  // failure or a refusal is still shown, in a box the user sees before the window goes.
  // After a close that cancelled the run no box waits for the user who asked the window to go.
  if (aBox && !FCloseAsked && (FApp.Params().empty() || (aPriority == lpError && !FApp.Headless())))
    FForm.ShowMessage(aText);
}

void TfrmMain::DropStandIns() {
  if (!FStandIns) return;
  FStandIns = false;
  // The walk's open of the table, which read the donor's header and dictionary, is closed with the
  // folder's inactive tables: the table is read as its file holds it again (counted, renamed).
  FEngine.CloseInactiveTables();
  zfSetReadStandIns(UnicodeString(), {});
}

void TfrmMain::CountThroughDonorDictionary() {
  if (!FStandIns || FStandInBlocks.size() < 2) return;
  // The donor's block 0 stood in whole for the walk, its record count with it. The table's own
  // block 0 is read again with only the donor's dictionary standing in: where a sector of it is
  // damaged the open refuses it, or the count fails the bounds of the record engine's count (and
  // Finalize's: no fewer than the records recovered and failed), and the count stays unknown.
  // A count that cannot be taken is logged by Finalize, whose own attempt fails as well.
  try {
    FEngine.CloseInactiveTables();
    zfSetReadStandIns(FStandInPath, {FStandInBlocks.begin() + 1, FStandInBlocks.end()});
    FOwnCount = FEngine.Source().CountByRecordEngine();
  } catch (...) {
    FOwnCount = -1;
  }
}

void TfrmMain::End(int aExitCode) {
  DropStandIns();
  FForm.Timer().SetEnabled(false);
  FExitCode = aExitCode;
  FState = rsEnding;
  FForm.Release();
}

void TfrmMain::FormCreate() {
  try {
    FEngine.SetLogFileName(rtl::ChangeFileExt(ProgramPath(), u"") + u"Event.log");
    FEngine.Start();
    PrepareStats();
    RefreshStats();
  } catch (...) {
    Log(lpError, rtl::Format(u"Server engine could not be started: %s", {CurrentMessage()}), true);
    End(zfRecoverExitFailure);
    return;
  }
  FState = rsWaiting;
  FForm.Timer().SetEnabled(true);
  // Headless there is no window to show before the work starts: the first tick comes at once.
  // A window keeps its whole first interval.
  if (FApp.Headless()) FForm.Timer().TickSoon();
}

void TfrmMain::FormCloseQuery(bool& aCanClose) {
  aCanClose = FTask == nullptr && FState != rsFinalising;
  if (FTask) {
    // Said once, at the request; the run's end says it was cancelled (see CompletionPass).
    if (!FCloseAsked)
      Log(lpWarn, u"Recover operation cancelled on request (the window closed, or an interrupt): the walk stops and "
                  u"the source table is not changed.",
          false);
    FCloseAsked = true;
    FTask->Cancel();
  }
  if (aCanClose && FState == rsWaiting) {
    // Closed (or interrupted) before the first tick: no table was touched. The user's own cancel
    // is no error.
    Log(lpWarn, u"Recover operation was cancelled before it started: nothing has been changed.", false);
    FForm.Timer().SetEnabled(false);
    FExitCode = zfRecoverExitFailure;
    FState = rsEnding;
  }
}

void TfrmMain::FormDestroy() {
  FState = rsEnding;
  FEngine.FlushLog();
  FApp.SetExitCode(FExitCode);
}

void TfrmMain::PrepareStats() {
  gui::TListView& list = FForm.ListView();
  const TListUpdate update(list);
  list.Clear();
  std::vector<UnicodeString> captions;
  FEngine.GetStatsCaptions(captions);
  for (const UnicodeString& c : captions) list.AddItem(c);
}

void TfrmMain::RefreshStats() {
  gui::TListView& list = FForm.ListView();
  const TListUpdate update(list);
  std::vector<UnicodeString> values;
  FEngine.GetStatsCaptions(values);
  if (static_cast<int32_t>(values.size()) != list.Count()) {
    PrepareStats();
    return;
  }
  values.clear();
  FEngine.GetStatsValues(values);
  // A value list shorter than the rows leaves the rest as they are.
  const int32_t n = std::min<int32_t>(list.Count(), static_cast<int32_t>(values.size()));
  for (int32_t k = 0; k < n; ++k) list.SetValue(k, values[static_cast<size_t>(k)]);
}

void TfrmMain::tmrUpdateTimer() {
  if (FState == rsEnding) return;
  if (!FEngine.DatabaseActive()) FirstTick();
  else PollingTick();
}

void TfrmMain::FirstTick() {
  FForm.Timer().SetEnabled(false);
  UnicodeString fileName;
  if (!FApp.Params().empty()) fileName = ExpandFileName(FApp.Params().front());
  else if (FForm.OpenDialog().Execute()) fileName = FForm.OpenDialog().FileName();
  const UnicodeString given = fileName;
  fileName = ResolveLinks(fileName);
  // A folder (".", say) names no table: the engine would take its name for a table file's.
  {
    std::error_code ec;
    if (!fileName.empty() && std::filesystem::is_directory(rtl::u8(fileName), ec)) {
      Log(lpError,
          rtl::Format(u"\"%s\" can not be recovered: it is a folder, not a table file; name the table's file "
                      u"(NAME.%s) to recover it",
                      {fileName, zfRecoverTableExtension}),
          true);
      End(zfRecoverExitNoTable);
      return;
    }
  }

  const bool tableExtension = rtl::ExtractFileExt(fileName) == UnicodeString(u".") + zfRecoverTableExtension;
  if (!FileExists(fileName)) {
    // A name whose ".." and "." parts alone made it differ went through no link.
    if (!given.empty() && fileName != given &&
        fileName != rtl::u16(std::filesystem::path(rtl::u8(given)).lexically_normal().string()))
      Log(lpInfo, rtl::Format(u"Table \"%s\" is a symbolic link to \"%s\"", {given, fileName}), false);
    if (tableExtension && FinishEarlierRenames(fileName)) return;
    Log(lpError, rtl::Format(u"Table \"%s\" can not be found.", {fileName}), true);
    if (tableExtension) LogTablesOfEarlierRecover(fileName);
    End(zfRecoverExitNoTable);
    return;
  }
  // The engine opens the table by its name with its own extension: a file of another extension
  // would have another file of the folder recovered in its place.
  if (!tableExtension) {
    Log(lpError,
        rtl::Format(u"Table \"%s\" can not be recovered: its extension is not \"%s\".",
                    {fileName, zfRecoverTableExtension}),
        true);
    End(zfRecoverExitNoTable);
    return;
  }
  // An empty file holds no table (not even a damaged one's header): nothing to recover.
  std::error_code sizeError;
  const uintmax_t size = std::filesystem::file_size(rtl::u8(fileName), sizeError);
  if (size == 0 && !sizeError) {
    Log(lpError, rtl::Format(u"Table \"%s\" can not be recovered: the file is empty, it holds no table.", {fileName}),
        true);
    End(zfRecoverExitNoTable);
    return;
  }
  // Block 0 is the file's header; the table's dictionary, and every record, lie in later blocks.
  // A file shorter than two blocks has no dictionary to read the records by and no record in a
  // whole block: nothing to recover either.
  const uint32_t block = TableBlockBytes(fileName);
  if (!sizeError && size < 2 * uintmax_t(block)) {
    Log(lpError,
        rtl::Format(u"Table \"%s\" can not be recovered: the file is too short to be a table: its %d bytes are fewer "
                    u"than the two blocks of %d bytes that a table's header and dictionary take.",
                    {fileName, int32_t(size), int32_t(block)}),
        true);
    End(zfRecoverExitNoTable);
    return;
  }

  const UnicodeString name = rtl::ChangeFileExt(rtl::ExtractFileName(fileName), u"");
  const UnicodeString folder = rtl::ExtractFilePath(fileName);
  // The names the backup and the failed table will take are chosen now, free of the folder's
  // files, rather than found taken after the walk; every name the run will give a table is
  // checked now as a table's name, rather than refused after the walk and the put-back.
  const UnicodeString stamp = FreeStamp(folder, name, Now());
  const struct {
    const char16_t* What;
    UnicodeString Name;
  } made[] = {{u"the table", name},
              {u"the recovered table", name + u"_Recovered"},
              {u"the failed table", name + u"_Failed"},
              {u"the backup", name + u"_Backup_" + stamp},
              {u"the stamped failed table", name + u"_Failed_" + stamp}};
  for (const auto& m : made) {
    const UnicodeString why = InvalidTableName(m.Name);
    if (why.empty()) continue;
    Log(lpError,
        rtl::Format(u"Table \"%s\" can not be recovered: the name \"%s\" of %s is no valid table name: %s",
                    {fileName, m.Name, UnicodeString(m.What), why}),
        true);
    End(zfRecoverExitNoTable);
    return;
  }

  // A run stopped after its last rename, before it ended: its recovered table is under the name,
  // and is never taken for a source to recover again.
  if (FinishEarlierLastRename(fileName)) return;
  Log(lpInfo, rtl::Format(u"Trying to recover table %s", {fileName}), false);
  // The run renames the file and makes, renames and deletes its own files beside it: a read-only
  // file system or a mark that forbids it refuses the run before anything is made, rather than at
  // the end of a whole walk (or as a header the engine could not open).
  struct statvfs volume {};
  if (::statvfs(rtl::u8(folder).c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
    Log(lpError,
        rtl::Format(u"Table \"%s\" can not be recovered: its folder \"%s\" is on a file system mounted read-only, so "
                    u"the run could not make its tables beside it or rename the table's file; copy the table into a "
                    u"writable folder and recover it there",
                    {fileName, folder}),
        true);
    Log(lpWarn, rtl::Format(u"The source table is kept as %s", {name}), false);
    End(zfRecoverExitFailure);
    return;
  }
  for (const bool ofFolder : {false, true}) {
    if (!MarkedImmutableOrAppendOnly(ofFolder ? folder : fileName)) continue;
    Log(lpError,
        rtl::Format(u"Table \"%s\" can not be recovered: %s marked immutable or append-only, so the run could not "
                    u"rename the table's file or make and delete its own files beside it; clear the mark (chattr -i "
                    u"-a) and run again",
                    {fileName, ofFolder ? rtl::Format(u"its folder \"%s\" is", {folder}) : UnicodeString(u"its file is")}),
        true);
    Log(lpWarn, rtl::Format(u"The source table is kept as %s", {name}), false);
    End(zfRecoverExitFailure);
    return;
  }
  FFolder = folder;
  // A record of renames beside a table under the name is no run's that stopped between its
  // renames: a run stopped before them (whose recovered and failed tables it names go now, see
  // DropStoppedRunTables), or one whose last rename was done; were it kept, a later run that finds
  // the name missing would take it for its own.
  // One whose tables could not all be deleted (another process holds the folder: a run walking
  // into them) stays, so that a later run knows them.
  UnicodeString running;
  if (DropStoppedRunTables(fileName, running)) RemoveRenamesRecord(zfRecoverRenamesFile(FFolder, name));
  if (!running.empty()) {
    Log(lpError,
        rtl::Format(u"Table \"%s\" can not be recovered: another recover of it is running and holds %s; run again "
                    u"once that recover has ended",
                    {fileName, running}),
        true);
    End(zfRecoverExitFailure);
    return;
  }
  // The recover builds the recovered and the failed table under these names: a table of the
  // folder that bears one is not this run's, and is never replaced.
  for (const UnicodeString& table : {name + u"_Recovered", name + u"_Failed"}) {
    if (!TableNameTaken(FFolder, table)) continue;
    Log(lpError,
        rtl::Format(u"Table \"%s\" can not be recovered: its folder holds a table %s, which the recover would "
                    u"replace with the table it builds under that name; rename or move that table first",
                    {fileName, table}),
        true);
    End(zfRecoverExitFailure);
    return;
  }
  // The run ends by renaming the source to its backup name, which a process that holds its file
  // (a backup program reading it, say) refuses: such a holder refuses the run before the walk,
  // rather than after it.
  bool sourceHeld = false;
  try {
    sourceHeld = TzfExclusiveFileLocks::IsLocked(fileName);
  } catch (...) {
  }
  if (sourceHeld) {
    Log(lpError,
        rtl::Format(u"Table \"%s\" can not be recovered: %s holds its file (it is locked), and the run would "
                    u"rename it. Close that program, or wait until it has ended, then run the recovery tool again.",
                    {fileName, LockHolderText(fileName)}),
        true);
    Log(lpWarn, rtl::Format(u"The source table is kept as %s", {name}), false);
    End(zfRecoverExitFailure);
    return;
  }
  FStamp = stamp;
  const UnicodeString record = zfRecoverRenamesFile(FFolder, name);
  bool recorded = false;
  bool damaged = false;  // the table's header or dictionary could not be read
  try {
    if (!FEngine.DatabaseActive()) FEngine.OpenDatabase(FFolder);
    FEngine.Source().SetTableName(name);
    FEngine.Failed().SetTableName(name + u"_Failed");
    FEngine.Recovered().SetTableName(name + u"_Recovered");
    // The record names the tables before they are built, so that a later run knows them for this
    // run's (and deletes them) should this one be stopped while it builds them.
    try {
      zfWriteRecoverRenames(record, RunRecord(UnicodeString()));
      recorded = true;
    } catch (...) {
      Log(lpWarn, CurrentMessage(), false);
    }
    try {
      FTask = FEngine.RecoverTable(FEngine.Source().TableName(), u"");
    } catch (...) {
      // The walk reads the records with the layout the table's own header and dictionary give;
      // where they cannot be read, a layout donor's stand in for them, when the user named one.
      damaged = IsUnreadableTableCode(CurrentCode());
      if (!damaged || LayoutDonor.empty()) throw;
      Log(lpWarn, rtl::Format(u"Table %s could not be opened: %s", {fileName, CurrentSourceMessage()}), false);
      const UnicodeString donor = ResolveLinks(ExpandFileName(LayoutDonor));
      FStandInPath = fileName;
      FStandInBlocks = LayoutStandIns(fileName, donor);
      zfSetReadStandIns(fileName, FStandInBlocks);
      FStandIns = true;
      Log(lpWarn,
          rtl::Format(u"The table's header/dictionary is damaged; its records are read with the layout of %s", {donor}),
          false);
      FTask = FEngine.RecoverTable(FEngine.Source().TableName(), u"");
    }
  } catch (...) {
    DropStandIns();
    const bool unreadable = damaged || IsUnreadableTableCode(CurrentCode());
    Log(lpError, rtl::Format(u"Recover operation could not be initiated: %s", {CurrentMessage()}), true);
    // The engine opens a folder another program holds for reading only: that program must let go.
    const UnicodeString config = FFolder + u"zfTrans.cfg";
    bool folderHeld = false;
    if (CurrentCode() == zfErrReadOnlyDb) {
      try {
        folderHeld = TzfExclusiveFileLocks::IsLocked(config);
      } catch (...) {
      }
    }
    if (folderHeld)
      Log(lpError,
          rtl::Format(u"Table \"%s\" can not be recovered while another program has its folder open: %s holds the "
                      u"folder's \"zfTrans.cfg\". Close that program, or wait until it has ended, then run the "
                      u"recovery tool again.",
                      {fileName, LockHolderText(config)}),
          true);
    // A refusal for the damage of the table's header or dictionary is said plainly, with what the
    // user can do.
    if (unreadable) {
      Log(lpError, u"The table's header/dictionary is damaged; no record was read.", true);
      if (LayoutDonor.empty())
        Log(lpInfo,
            u"Its records can be read with the layout of a sound table of the same kind: name that table with "
            u"--layout FILE.dvl7.",
            false);
    }
    // A start that failed made no table (the engine deletes what it built) and changed none.
    Log(lpWarn, rtl::Format(u"The source table is kept as %s", {name}), false);
    if (recorded) RemoveRenamesRecord(record, true);
    End(zfRecoverExitFailure);
    return;
  }
  // The tables are built: the record names their files too, so that only they are taken for this
  // run's.
  try {
    zfWriteRecoverRenames(record, RunRecord(UnicodeString()));
  } catch (...) {
    Log(lpWarn, CurrentMessage(), false);
  }
  FForm.SetCaption(u"zfRecover - " + fileName);
  FState = rsRunning;
  FForm.Timer().SetEnabled(true);
  // The end of the task brings the next tick forward, so the completion pass need not wait for
  // the rest of an interval; the polling itself stays with the ticks.
  gui::TTimer& timer = FForm.Timer();
  FTask->SetOnFinished([&timer] { timer.TickSoon(); });
}

void TfrmMain::PollingTick() {
  RefreshStats();
  // No task: a tick while a box of the completion pass is open.
  if (!FTask) return;
  bool completed = false;
  TzfTaskStatus status;
  try {
    zfRaiseIfError(FTask->GetStatus(completed, status));
  } catch (...) {
    FForm.Timer().SetEnabled(false);
    Log(lpError, rtl::Format(u"Task status could not be queried: %s", {CurrentMessage()}), true);
    FTask.reset();
    End(zfRecoverExitFailure);
    return;
  }
  // The recover task counts blocks walked of all blocks.
  FForm.ProgressBar().SetUnit("blocks");
  FForm.ProgressBar().SetMax(ToBarValue(status.tsTotalRecs));
  FForm.ProgressBar().SetPosition(ToBarValue(status.tsRecsRead));
  if (!completed) return;
  CompletionPass(status);
}

void TfrmMain::CompletionPass(const TzfTaskStatus& aStatus) {
  // The user's cancel (a close, SIGINT, SIGTERM): the engine ends the task with 13062 ("Update
  // aborted."), which is no error of the run; a task past the point where it can stop ends
  // without one, and its tables go all the same, as the cancel's line said. Any other code, also
  // one met while the cancel was on its way, is the task's failure.
  if (FCloseAsked && (aStatus.tsErrorCode == 0 || aStatus.tsErrorCode == zfErrUpdateAborted)) {
    FForm.Timer().SetEnabled(false);
    FTask.reset();
    DropStandIns();
    DeletePartialTables();
    Log(lpWarn, u"Recover operation has been cancelled.", false);
    End(zfRecoverExitFailure);
    return;
  }
  try {
    zfRaiseIfError(aStatus.tsErrorCode);
  } catch (...) {
    FForm.Timer().SetEnabled(false);
    Log(lpError, rtl::Format(u"Recover operation terminated with error: %s", {CurrentMessage()}), true);
    FTask.reset();
    DropStandIns();
    DeletePartialTables();
    End(zfRecoverExitFailure);
    return;
  }
  FLostBlobRecords = FTask->LostBlobRecords();
  FUntrustedRecords = FTask->UntrustedRecords();
  FDoubtedBlobs = FTask->DoubtedBlobs();
  FTask.reset();
  CountThroughDonorDictionary();
  DropStandIns();
  FState = rsFinalising;
  Log(lpInfo, u"Recover operation completed.", false);
  // The renames take the source's name from it: the record is named by it.
  const UnicodeString name = FEngine.Source().TableName();
  bool namesRight = false;
  try {
    namesRight = Finalize();
  } catch (...) {
    FForm.Timer().SetEnabled(false);
    Log(lpError, rtl::Format(u"Finalization of recover operation could not be completed: %s", {CurrentMessage()}),
        true);
    LogWhereTablesAre();
    End(zfRecoverExitFailure);
    return;
  }
  if (!namesRight) {
    LogWhereTablesAre();
    LogRunAgain(name);
    End(zfRecoverExitFailure);
    return;
  }
  if (!RemoveRecordOfDoneRun(zfRecoverRenamesFile(FFolder, name), name)) return;
  Log(lpInfo, u"Recover operation has been finalized successfully. Terminating...", true);
  End(zfRecoverExitSuccess);
}

void TfrmMain::DeletePartialTables() {
  try {
    Log(lpWarn, rtl::Format(u"The source table is kept as %s", {FEngine.Source().TableName()}), false);
  } catch (...) {
  }
  bool kept = false;
  for (TzfRecoverTable* table : {&FEngine.Recovered(), &FEngine.Failed()}) {
    UnicodeString name;
    try {
      name = table->TableName();
      // A table the task never made (or that is gone already) is no part of this run.
      if (!FileExists(TableFile(FFolder, name))) continue;
      table->Close();
      table->DeleteTable();
      Log(lpInfo, rtl::Format(u"Partial table %s has been deleted", {name}), false);
    } catch (...) {
      Log(lpWarn, rtl::Format(u"Partial table %s could not be deleted and is kept: %s", {name, CurrentMessage()}),
          false);
      kept = true;
    }
  }
  // A table kept is still named by the record, so that the next run knows it for this run's.
  try {
    if (!kept) RemoveRenamesRecord(zfRecoverRenamesFile(FFolder, FEngine.Source().TableName()), true);
  } catch (...) {
  }
}

bool TfrmMain::MatchEarlierRun(const UnicodeString& aFileName, bool aUnderTheName, TzfRecoverRenames& aRenames,
                               bool& aStale) {
  aStale = false;
  const UnicodeString folder = rtl::ExtractFilePath(aFileName);
  const UnicodeString name = rtl::ChangeFileExt(rtl::ExtractFileName(aFileName), u"");
  if (!zfReadRecoverRenames(zfRecoverRenamesFile(folder, name), aRenames)) return false;
  // Only the two tables the record names, named as a run on this table names them, are the earlier
  // run's pair: a record that names any other table is no run's of this one.
  const UnicodeString backupPrefix = name + u"_Backup_";
  if (aRenames.Recovered != name + u"_Recovered" || aRenames.Backup.size() <= backupPrefix.size() ||
      aRenames.Backup.compare(0, backupPrefix.size(), backupPrefix) != 0)
    return false;
  // The two tables must be the files the run named (by the identities a rename keeps and a copy
  // or a restore does not), not others that came to bear their names.
  const UnicodeString backupId = zfRecoverFileId(TableFile(folder, aRenames.Backup));
  const UnicodeString recoveredId =
      zfRecoverFileId(aUnderTheName ? aFileName : TableFile(folder, aRenames.Recovered));
  aStale = backupId.empty() || recoveredId.empty() || backupId != aRenames.BackupId ||
           recoveredId != aRenames.RecoveredId;
  return !aStale;
}

bool TfrmMain::TakeOverEarlierRun(const UnicodeString& aFileName, const TzfRecoverRenames& aRenames,
                                  const UnicodeString& aLine) {
  if (RefusedWhileFolderHeld(aFileName)) return false;
  Log(lpWarn, aLine, false);
  const UnicodeString folder = rtl::ExtractFilePath(aFileName);
  if (!aRenames.Failed.empty() && !aRenames.FailedId.empty() &&
      zfRecoverFileId(TableFile(folder, aRenames.Failed)) == aRenames.FailedId)
    Log(lpWarn, rtl::Format(u"The failed table of that recover is kept as %s", {aRenames.Failed}), false);
  FFolder = folder;
  return true;
}

bool TfrmMain::FinishEarlierRenames(const UnicodeString& aFileName) {
  const UnicodeString folder = rtl::ExtractFilePath(aFileName);
  const UnicodeString name = rtl::ChangeFileExt(rtl::ExtractFileName(aFileName), u"");
  const UnicodeString record = zfRecoverRenamesFile(folder, name);
  TzfRecoverRenames renames;
  bool stale = false;
  if (!MatchEarlierRun(aFileName, false, renames, stale)) {
    // A record whose pair is no longer there goes.
    if (stale) RemoveRenamesRecord(record);
    return false;
  }
  if (!TakeOverEarlierRun(
          aFileName, renames,
          rtl::Format(u"An earlier recover of table %s stopped between its renames: the source table is kept as %s",
                      {aFileName, renames.Backup})))
    return true;
  TzfRecoverTable& recovered = FEngine.Recovered();
  try {
    FEngine.OpenDatabase(folder);
    recovered.SetTableName(renames.Recovered);
    RenameRunTable(recovered, name);
  } catch (...) {
    // A rename whose files moved although it failed (its name waits for a journal's replay) keeps
    // the record: the next run finds the recovered table under the name and ends that run.
    Log(lpError,
        rtl::Format(u"Recovered table %s could not be renamed to %s: %s", {renames.Recovered, name, CurrentMessage()}),
        true);
    End(zfRecoverExitFailure);
    return true;
  }
  Log(lpInfo, rtl::Format(u"Recovered table has been renamed to %s", {name}), false);
  EndEarlierRun(folder, name, renames, record);
  return true;
}

bool TfrmMain::FinishEarlierLastRename(const UnicodeString& aFileName) {
  const UnicodeString folder = rtl::ExtractFilePath(aFileName);
  const UnicodeString name = rtl::ChangeFileExt(rtl::ExtractFileName(aFileName), u"");
  TzfRecoverRenames renames;
  bool stale = false;
  // The file under the name is the run's recovered table, and its backup the file it renamed.
  if (!MatchEarlierRun(aFileName, true, renames, stale)) return false;
  if (!TakeOverEarlierRun(aFileName, renames,
                          rtl::Format(u"An earlier recover of table %s stopped after its last rename: the recovered "
                                      u"table is under the name and the source table is kept as %s",
                                      {aFileName, renames.Backup})))
    return true;
  // The write of the table's name may wait for its journal: the open of the folder replays it, and
  // the table's own open refuses while a journal naming it is left.
  TzfRecoverTable& recovered = FEngine.Recovered();
  try {
    FEngine.OpenDatabase(folder);
    recovered.SetTableName(name);
    recovered.Open();
    recovered.Close();
  } catch (...) {
    // The record stays, so that a later run ends that run once the table opens.
    Log(lpError, rtl::Format(u"Recovered table %s could not be opened: %s", {name, CurrentMessage()}), true);
    try {
      recovered.Close();
    } catch (...) {
    }
    End(zfRecoverExitFailure);
    return true;
  }
  EndEarlierRun(folder, name, renames, zfRecoverRenamesFile(folder, name));
  return true;
}

bool TfrmMain::PutBackupNameRight(const UnicodeString& aBackup, bool aSayDamage) {
  try {
    FEngine.PutStoredTableName(aBackup);
    return true;
  } catch (...) {
    // The backup is the damaged input, which the engine may not open: it stays as it is (a program
    // that verifies table names cannot open it either way).
    if (IsUnreadableTableCode(CurrentCode())) {
      if (aSayDamage)
        Log(lpWarn,
            rtl::Format(u"The name stored in the backup %s could not be put right: %s", {aBackup, CurrentMessage()}),
            false);
      return true;
    }
    Log(lpError,
        rtl::Format(u"The name stored in the backup %s could not be put right: %s", {aBackup, CurrentMessage()}), true);
  }
  return false;
}

bool TfrmMain::PutTableNameRight(const UnicodeString& aName) {
  try {
    FEngine.PutStoredTableName(aName);
    return true;
  } catch (...) {
    Log(lpError, rtl::Format(u"The name stored in table %s could not be put right: %s", {aName, CurrentMessage()}),
        true);
  }
  return false;
}

void TfrmMain::LogRunAgain(const UnicodeString& aName) {
  Log(lpWarn,
      rtl::Format(u"The record of the renames of %s is kept: once the cause is mended (a file without its write "
                  u"permission, a full disk, another process holding a table), run the recovery tool on table %s "
                  u"again; it puts the names right and ends this recover",
                  {aName, aName}),
      true);
}

bool TfrmMain::RefusedWhileFolderHeld(const UnicodeString& aFileName) {
  bool held = false;
  try {
    held = TzfExclusiveFileLocks::IsLocked(rtl::ExtractFilePath(aFileName) + u"zfTrans.cfg");
  } catch (...) {
    held = true;  // a lock that cannot be looked at may be held
  }
  if (!held) return false;
  Log(lpError,
      rtl::Format(u"Table \"%s\" can not be recovered: %s holds its folder (its \"zfTrans.cfg\" is locked), which "
                  u"may be a recover of it that is still running. Close that program, or wait until it has ended, "
                  u"then run the recovery tool again.",
                  {aFileName, LockHolderText(rtl::ExtractFilePath(aFileName) + u"zfTrans.cfg")}),
      true);
  End(zfRecoverExitFailure);
  return true;
}

void TfrmMain::AdoptEarlierConfig(const UnicodeString& aFolder, const TzfRecoverRenames& aRenames) {
  // The "zfTrans.cfg" the stopped run's open made goes as this run's own would; only that file
  // (its identity, where the record has it), never one a user's program made since.
  if (!aRenames.ConfigMade) return;
  UnicodeString folder = aFolder;
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  if (!aRenames.ConfigId.empty() && zfRecoverFileId(folder + u"zfTrans.cfg") != aRenames.ConfigId) return;
  FEngine.AdoptFolderConfig(folder);
}

void TfrmMain::EndEarlierRun(const UnicodeString& aFolder, const UnicodeString& aName,
                             const TzfRecoverRenames& aRenames, const UnicodeString& aRecord) {
  // A kill before the journal of a rename's write of the name was complete leaves the old name in
  // the table (the recovered table's, or the source's in the backup), which no replay puts right;
  // so does a rename whose write of the name could not be made. The record stays until both are
  // right, so that a later run puts them right.
  if (!PutTableNameRight(aName) || !PutBackupNameRight(aRenames.Backup, true)) {
    LogRunAgain(aName);
    End(zfRecoverExitFailure);
    return;
  }
  AdoptEarlierConfig(aFolder, aRenames);
  if (!RemoveRecordOfDoneRun(aRecord, aName)) return;
  Log(lpInfo, u"Recover operation has been finalized successfully. Terminating...", true);
  End(zfRecoverExitSuccess);
}

void TfrmMain::LogTablesOfEarlierRecover(const UnicodeString& aFileName) {
  const UnicodeString folder = rtl::ExtractFilePath(aFileName);
  const UnicodeString name = rtl::ChangeFileExt(rtl::ExtractFileName(aFileName), u"");
  const UnicodeString recovered = name + u"_Recovered";
  const std::vector<UnicodeString> backups = BackupTables(folder, name);
  if (backups.empty() || !FileExists(TableFile(folder, recovered))) return;
  UnicodeString list;
  for (const UnicodeString& b : backups) list += (list.empty() ? u"" : u", ") + b;
  Log(lpWarn,
      rtl::Format(u"Its folder holds the recovered table %s and the backup %s of an earlier recover that may have "
                  u"stopped between its renames: renaming %s to %s puts the recovered table in place",
                  {recovered, list, recovered, name}),
      true);
}

void TzfRecoverEngine::RemoveRecordAtEnd(const UnicodeString& aRecord) { zfRemoveRecoverRenames(aRecord); }

bool TfrmMain::RemoveRenamesRecord(const UnicodeString& aRecord, bool aAtEnd, TzfLogPriority aPriority) {
  try {
    if (aAtEnd) {
      // No tick reaches the engine once it is gone (a box of the run's end runs the event loop).
      FForm.Timer().SetEnabled(false);
      FEngine.RemoveRecordAtEnd(aRecord);
    } else {
      zfRemoveRecoverRenames(aRecord);
    }
    return true;
  } catch (...) {
    Log(aPriority, CurrentMessage(), aPriority == lpError);
    return false;
  }
}

bool TfrmMain::RemoveRecordOfDoneRun(const UnicodeString& aRecord, const UnicodeString& aName) {
  if (RemoveRenamesRecord(aRecord, true, lpError)) return true;
  Log(lpWarn,
      rtl::Format(u"Every table of the recover of %s is in place, but its record of the renames is left: once the "
                  u"cause is mended, run the recovery tool on table %s again; it removes the record and ends this "
                  u"recover",
                  {aName, aName}),
      true);
  End(zfRecoverExitFailure);
  return false;
}

void TfrmMain::LogWhereTablesAre() {
  try {
    Log(lpWarn, rtl::Format(u"The source table is kept as %s", {FEngine.Source().TableName()}), false);
    Log(lpWarn, rtl::Format(u"The recovered table is kept as %s", {FEngine.Recovered().TableName()}), false);
    if (!FFailedDeleted)
      Log(lpWarn, rtl::Format(u"The failed table is kept as %s", {FEngine.Failed().TableName()}), false);
  } catch (...) {
    // A name that cannot be told must not hide the failure already logged.
  }
}

int32_t TfrmMain::PutBackFailedRecords(int32_t aRecovered, int32_t aFailed, int32_t& aWithoutBlobs) {
  TzfRecoverTable& failed = FEngine.Failed();
  TzfRecoverTable& recovered = FEngine.Recovered();
  gui::TProgressBar& bar = FForm.ProgressBar();
  // Records go back in groups, each in a transaction of its own whose commit goes through the
  // journal, and each record in a level of its own within it: a record the table refuses takes
  // back its level only, and any other failure takes back the group. The table then holds every
  // record whole or not at all, also when a write of a commit fails.
  int32_t committed = 0, pending = 0;
  int32_t withoutBlobs = 0, pendingWithoutBlobs = 0;  // of those, records that lost a memo or BLOB
  aWithoutBlobs = 0;
  int32_t levels = 0;  // transaction levels started and not yet ended
  try {
    failed.First();
    for (;;) {
      const bool eof = failed.Eof();
      if (levels > 0 && (eof || pending >= kPutBackGroup)) {
        FEngine.Commit();
        levels = 0;
        committed += pending;
        withoutBlobs += pendingWithoutBlobs;
        pending = pendingWithoutBlobs = 0;
      }
      if (eof) break;
      if (std::binary_search(FUntrustedRecords.begin(), FUntrustedRecords.end(), failed.RecordRef())) {
        failed.Next();
        continue;
      }
      if (levels == 0) {
        FEngine.StartTransaction();
        levels = 1;
      }
      FEngine.StartTransaction();
      levels = 2;
      const int64_t ref = failed.RecordRef();
      // The memos and BLOBs of this record that may be another record's: (ref, field) pairs.
      const auto doubted = std::equal_range(FDoubtedBlobs.begin(), FDoubtedBlobs.end(), ref,
                                            TDoubtedByRef{});
      const bool withoutBlob =
          doubted.first != doubted.second ||
          (!FLostBlobRecords.empty() && std::binary_search(FLostBlobRecords.begin(), FLostBlobRecords.end(), ref));
      bool posting = false;
      try {
        recovered.Insert();
        const int32_t fields = failed.FieldCount();
        for (int32_t k = 0; k < fields; ++k)
          if (!recovered.FieldReadOnly(k)) recovered.AssignField(k, failed);
        for (auto it = doubted.first; it != doubted.second; ++it)
          if (it->second >= 0 && it->second < fields && !recovered.FieldReadOnly(it->second))
            recovered.ClearField(it->second);
        bar.StepIt();
        posting = true;
        recovered.Post();
        posting = false;
        FEngine.Commit();
        levels = 1;
        ++pending;
        if (withoutBlob) ++pendingWithoutBlobs;
      } catch (...) {
        if (!IsRecordRefusal(posting)) throw;
        recovered.Cancel();
        FEngine.Rollback();
        levels = 1;
      }
      failed.Next();
    }
  } catch (...) {
    // Not a record's own refusal (a full disk, a failed write, a broken transaction): the put-back
    // stops and the pass ends with every table where it is; the failed table still holds every
    // failed record. What was put back is counted from the recovered table.
    const std::exception_ptr error = std::current_exception();
    try {
      recovered.Cancel();
    } catch (...) {
    }
    for (; levels > 0; --levels) {
      try {
        FEngine.Rollback();
      } catch (...) {
      }
    }
    LogRecordsPutBack(aRecovered, aFailed, committed);
    std::rethrow_exception(error);
  }
  aWithoutBlobs = withoutBlobs;
  return committed;
}

void TfrmMain::LogRecordsPutBack(int32_t aRecovered, int32_t aFailed, int32_t aCommitted) {
  TzfRecoverTable& recovered = FEngine.Recovered();
  int32_t added = aCommitted;
  try {
    recovered.Close();
    added = recovered.CountByRecordEngine() - aRecovered;
  } catch (...) {
    Log(lpWarn,
        rtl::Format(u"Recovered table %s could not be counted: %s", {recovered.TableName(), CurrentMessage()}),
        false);
  }
  Log(lpWarn,
      rtl::Format(u"%d of %d failed records had been added back to recovered records when adding back failed.",
                  {added, aFailed}),
      false);
}

bool TfrmMain::Finalize() {
  TzfRecoverTable& source = FEngine.Source();
  TzfRecoverTable& failed = FEngine.Failed();
  TzfRecoverTable& recovered = FEngine.Recovered();

  // The source is damaged: its records are counted by its record engine, so that the count takes
  // no key of its indexes (the open reads their headers, as the walk's open does); when it cannot
  // be opened or counted at all its count is unknown, and the recovered table still takes its place.
  // Read through a layout donor, the table could be counted only while the donor's dictionary
  // stood in for its own (CountThroughDonorDictionary).
  bool sourceCounted = false;
  int32_t s = 0;
  try {
    s = FOwnCount >= 0 ? int32_t(FOwnCount) : source.CountByRecordEngine();
    sourceCounted = true;
  } catch (...) {
    Log(lpWarn, rtl::Format(u"Source table %s could not be counted: %s", {source.TableName(), CurrentSourceMessage()}),
        false);
  }
  failed.Open();
  recovered.Open();
  // Records put back from the failed table keep what they hold: no default values on insert.
  recovered.SetCursorOption(u"INSERT_OPTIONS_SETDEFAULT", u"False");
  const int32_t r = recovered.RecordCount();
  const int32_t f = failed.RecordCount();
  // Every record recovered or failed is one of the source's: a stored count below their sum is a
  // damaged word, not a count.
  if (sourceCounted && int64_t(s) < int64_t(r) + f) {
    Log(lpWarn,
        rtl::Format(u"Source table %s could not be counted: its stored record count %d is below the %d records "
                    u"recovered and failed",
                    {source.TableName(), s, int32_t(std::min<int64_t>(int64_t(r) + f, INT32_MAX))}),
        false);
    sourceCounted = false;
  }
  // The counts line is the system's own text, which readers of the log look for as it stands; the
  // records the walk placed in the failed table without a memo or BLOB it could not read whole are
  // counted on a line of their own.
  if (sourceCounted)
    Log(r == s && f <= 0 ? lpInfo : lpWarn,
        rtl::Format(u"Out of %d records %d have been recovered and %d have failed.", {s, r, f}), true);
  else
    Log(lpWarn, rtl::Format(u"Out of an unknown number of records %d have been recovered and %d have failed.", {r, f}),
        true);
  // What the table counted and no block the walk could read gave back (a block zeroed whole, say,
  // cannot be told from a free one): its own line.
  if (sourceCounted && int64_t(s) > int64_t(r) + f)
    Log(lpWarn,
        rtl::Format(u"%d of the records the table counted were found in no block the walk could read.",
                    {int32_t(int64_t(s) - r - f)}),
        true);
  const int32_t lost = static_cast<int32_t>(std::min<size_t>(FLostBlobRecords.size(), INT32_MAX));
  if (lost > 0)
    Log(lpWarn, rtl::Format(u"%d of the failed records lost a memo or BLOB that could not be read whole.", {lost}),
        false);
  // The format keeps no check of a BLOB's bytes: of a table file left half-written, a memo or BLOB
  // in a block that a commit wrote none of whose records reached the disk, or one that two records
  // name, may be one that a commit gave to another record. The failed table keeps it; the record
  // comes back without it.
  if (!FDoubtedBlobs.empty())
    Log(lpWarn,
        rtl::Format(u"%d memos or BLOBs of failed records may be another record's: a commit that did not reach "
                    u"the disk whole may have given their place to another record (the failed table keeps them).",
                    {static_cast<int32_t>(std::min<size_t>(FDoubtedBlobs.size(), INT32_MAX))}),
        false);

  if (!FUntrustedRecords.empty())
    Log(lpWarn,
        rtl::Format(u"%d slots of damaged blocks held no record that could be read back; the failed table keeps them",
                    {static_cast<int32_t>(std::min<size_t>(FUntrustedRecords.size(), INT32_MAX))}),
        true);

  const UnicodeString& stamp = FStamp;
  const UnicodeString n = source.TableName();

  // Between the source's and the recovered table's renames no table has the name: the record of
  // the renames, durable before the renames begin, lets the next run finish the second when this
  // one stops in between, and names the failed table under its stamped name.
  const UnicodeString record = zfRecoverRenamesFile(FFolder, n);
  const bool anyFailed = !failed.IsEmpty();
  const UnicodeString failedName = failed.TableName() + u"_" + stamp;
  if (anyFailed) {
    gui::TProgressBar& bar = FForm.ProgressBar();
    bar.SetUnit("records");
    bar.SetPosition(0);
    bar.SetMax(failed.RecordCount());
    int32_t withoutBlobs = 0;
    const int32_t i = PutBackFailedRecords(r, f, withoutBlobs);
    // The put-back line is the system's own text; a record that lost a memo or BLOB comes back
    // without it, and a line of its own says how many: the failed table keeps them, as every
    // failed record, so that it can be told which.
    Log(lpInfo, rtl::Format(u"%d failed records could be added back to recovered records.", {i}), true);
    if (withoutBlobs > 0)
      Log(lpWarn,
          rtl::Format(u"%d of the records added back came back without a memo or BLOB they had (the failed table "
                      u"keeps them).",
                      {withoutBlobs}),
          true);
  }
  failed.Close();
  source.Close();
  recovered.Close();
  // The walk's and the put-back's commits leave their blocks to the system's cache: the recovered
  // table, and the failed one that keeps records, go on the device, names and all, before the
  // first rename, so that a power loss after any rename finds them whole.
  // The empty failed table is deleted, not kept: a write of it that failed is still this run's
  // failure, told before the first rename.
  FEngine.SyncTableFiles(recovered.TableName());
  if (anyFailed) FEngine.SyncTableFiles(failed.TableName());
  else FEngine.CheckTableWrites(failed.TableName());
  zfWriteRecoverRenames(record, RunRecord(anyFailed ? failedName : UnicodeString()));
  if (anyFailed) {
    RenameRunTable(failed, failedName);
    Log(lpWarn, rtl::Format(u"Failed table has been renamed to %s", {failed.TableName()}), false);
  } else {
    failed.DeleteTable();
    FFailedDeleted = true;
    Log(lpInfo, rtl::Format(u"Empty table %s has been deleted", {failed.TableName()}), false);
  }

  const UnicodeString backup = n + u"_Backup_" + stamp;
  bool moved = false;  // the source's files moved by the tool, its dictionary unreadable
  try {
    try {
      RenameRunTable(source, backup);
    } catch (...) {
      // The engine renames a table through its dictionary and opens its indexes, which a damaged
      // source may not give: only then are its files moved as the recovered table's dictionary
      // (the source's) names them, so that the recovered table can still take the name. Any other
      // refusal (the files held by another process, the new name taken, ...) ends the pass with
      // every table where it is.
      if (!IsUnreadableTableCode(CurrentCode()) || source.TableName() != n) throw;
      Log(lpWarn, rtl::Format(u"Source table %s could not be renamed by the engine: %s", {n, CurrentSourceMessage()}),
          false);
      FEngine.MoveTableFiles(n, backup, recovered.TableName());
      source.SetTableName(backup);
      moved = true;
    }
  } catch (...) {
    // The record stays: with the source under its name it tells the next run that the recovered
    // and failed tables are this run's (it makes them anew); with a source whose files moved
    // although its rename failed (its name waits for a journal's replay) it finishes the renames.
    throw;
  }
  Log(lpInfo, rtl::Format(u"Source table has been renamed to %s", {source.TableName()}), false);

  try {
    RenameRunTable(recovered, n);
  } catch (...) {
    // The record stays: the next run on the table's name finishes this rename.
    if (recovered.TableName() != n)
      Log(lpWarn, rtl::Format(u"The next run on table %s renames the recovered table to %s", {n, n}), false);
    throw;
  }
  Log(lpInfo, rtl::Format(u"Recovered table has been renamed to %s", {n}), false);
  // A write of the name that failed at a sync may be taken back by its journal's replay while the
  // rename is answered as done: the name stored in the table is read back and put right. One that
  // cannot be put right fails the run with the record kept (the next run does it).
  if (!PutTableNameRight(n)) return false;
  // So is the backup's, which the engine's rename leaves as it was where it could not write it (its
  // file without a write bit, say). A backup the engine cannot open for its damage (the tool moved
  // its files) stays as the rename left it: the rename's line in the event log says why.
  return moved || PutBackupNameRight(backup, false);
}

TzfRecoverRenames TfrmMain::RunRecord(const UnicodeString& aFailedName) {
  const UnicodeString n = FEngine.Source().TableName();
  TzfRecoverRenames record;
  record.Backup = n + u"_Backup_" + FStamp;
  record.BackupId = zfRecoverFileId(TableFile(FFolder, n));
  record.Recovered = FEngine.Recovered().TableName();
  record.RecoveredId = zfRecoverFileId(TableFile(FFolder, record.Recovered));
  record.Failed = aFailedName.empty() ? FEngine.Failed().TableName() : aFailedName;
  record.FailedId = zfRecoverFileId(TableFile(FFolder, FEngine.Failed().TableName()));
  record.ConfigMade = FEngine.MadeFolderConfig();
  if (record.ConfigMade) record.ConfigId = zfRecoverFileId(FFolder + u"zfTrans.cfg");
  return record;
}

void TfrmMain::RenameRunTable(TzfRecoverTable& aTable, const UnicodeString& aNewName) {
  const UnicodeString id = zfRecoverFileId(TableFile(FFolder, aTable.TableName()));
  try {
    aTable.RenameTable(aNewName);
  } catch (...) {
    // A rename the engine could not finish may have moved the files all the same (the write of
    // the table's name waits for its journal's replay): the table is where its file is.
    if (!id.empty() && zfRecoverFileId(TableFile(FFolder, aNewName)) == id) {
      try {
        aTable.SetTableName(aNewName);
      } catch (...) {
      }
    }
    throw;
  }
}

bool TfrmMain::DropStoppedRunTables(const UnicodeString& aFileName, UnicodeString& aRunning) {
  const UnicodeString folder = rtl::ExtractFilePath(aFileName);
  const UnicodeString name = rtl::ChangeFileExt(rtl::ExtractFileName(aFileName), u"");
  TzfRecoverRenames renames;
  if (!zfReadRecoverRenames(zfRecoverRenamesFile(folder, name), renames)) return true;
  // Only a run stopped before the source's rename: the table under the name is the file the record
  // names as the source it was to rename to its backup name.
  const UnicodeString sourceId = zfRecoverFileId(aFileName);
  if (sourceId.empty() || renames.BackupId != sourceId) return true;
  // Another process holds the folder (its "zfTrans.cfg" locked): the run that wrote the record may
  // still be running, building its tables or walking into them. Nothing of it is touched.
  bool held = false;
  try {
    held = TzfExclusiveFileLocks::IsLocked(folder + u"zfTrans.cfg");
  } catch (...) {
    held = true;  // a lock that cannot be looked at may be held: nothing of that run is touched
  }
  if (held) {
    aRunning = u"its folder";
    Log(lpWarn, rtl::Format(u"The folder of %s is held by another process, which may be a recover of it that is "
                            u"still running: its tables %s and %s are kept",
                            {name, renames.Recovered, renames.Failed}),
        false);
    return false;
  }
  bool all = true;
  std::vector<UnicodeString> candidates;
  for (const UnicodeString& t : {renames.Recovered, renames.Failed, name + u"_Recovered", name + u"_Failed"})
    if (!t.empty() && !rtl::SameText(t, name) &&
        std::none_of(candidates.begin(), candidates.end(), [&](const UnicodeString& c) { return rtl::SameText(c, t); }))
      candidates.push_back(t);
  // A table the record names without its file's identity was not yet built when the record was
  // written: one under that name made since is the stopped run's (the run refused to start beside
  // a table under it).
  const auto unbuilt = [&](const UnicodeString& aTable) {
    return (rtl::SameText(aTable, renames.Recovered) && renames.RecoveredId.empty()) ||
           (!renames.Failed.empty() && rtl::SameText(aTable, renames.Failed) && renames.FailedId.empty());
  };
  for (const UnicodeString& t : candidates) {
    const UnicodeString file = TableFile(folder, t);
    const UnicodeString id = zfRecoverFileId(file);
    if (id.empty() || id == sourceId) continue;
    if (id != renames.RecoveredId && id != renames.FailedId &&
        !(unbuilt(t) && zfRecoverFileNotOlder(file, renames.ReadFrom)))
      continue;
    try {
      if (!FEngine.DatabaseActive()) FEngine.OpenDatabase(folder);
      TzfRecoverTable& table = FEngine.Recovered();
      table.SetTableName(t);
      table.Close();
      try {
        table.DeleteTable();
      } catch (...) {
        // A table whose build was stopped may not open: its files go as the source's dictionary
        // names them (it was built with it), unless another process holds them.
        FEngine.DeleteTableFiles(t, name);
      }
      Log(lpInfo,
          rtl::Format(u"Table %s of an earlier recover of %s that stopped before its renames has been deleted",
                      {t, name}),
          false);
    } catch (...) {
      // Files another process holds: that recover has not stopped, it runs.
      if (CurrentCode() == zfErrFileLocked) {
        aRunning = u"its table " + t;
        Log(lpWarn,
            rtl::Format(u"Table %s is held by another recover of %s that is still running: it is kept", {t, name}),
            false);
      } else {
        Log(lpWarn,
            rtl::Format(
                u"Table %s of an earlier recover of %s that stopped before its renames could not be deleted: %s",
                {t, name, CurrentMessage()}),
            false);
      }
      all = false;
    }
  }
  if (all) AdoptEarlierConfig(folder, renames);
  return all;
}

}  // namespace zf

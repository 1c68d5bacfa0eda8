/*
 * Turns an error code, a text or a failed system call into an exception with one finished message.
 * The constructors fill the fields, take the information blocks out of the text, let
 * zfApplySpecialCustomInfos read the two special names, and end in Finish, which composes the
 * message. A thread-local pair carries a text from zfSetMessage to a later construction with the
 * same code on the same thread. The exception-data hooks are shared by all threads and guarded by
 * a mutex.
 */
#include "foundation/zfllException.h"

#include <mutex>
#include <utility>

namespace zf {

namespace {

// Length of zfOrgMarker in UTF-16 units; it must change together with that marker.
constexpr size_t kOrgMarkerLen = 10;
// Serves the start and the end marker alike, so both must stay 6 units long.
constexpr size_t kInfoMarkerLen = 6;

// The thread's pending message, which is also its last converted exception.
struct TPendingPair {
  // Finish clears only the text, so the code outlives a raise and GetLastConvertedException can
  // then answer it with an empty text.
  uint32_t Code = 0;
  UnicodeString Text;
};
thread_local TPendingPair tPending;

std::mutex gHooksLock;
TzfExceptionDataHooks gHooks;

}  // namespace

// "A<[--!þX=1þ!--]>B" gives "AB" and stores X=1. Each round searches again from the start and
// removes at least the start marker, so the loop ends. aAnyStored is never set to false here; the
// caller initialises it.
UnicodeString zfExtractCustomInfoBlocks(UnicodeStringView aText, TzfCustomInfos& aInfos, bool& aAnyStored) {
  UnicodeString text(aText);
  const UnicodeStringView start(zfCustomInfoStart), stop(zfCustomInfoEnd);
  for (;;) {
    const size_t b = text.find(start);
    if (b == UnicodeString::npos) break;
    const size_t contentStart = b + kInfoMarkerLen;
    const size_t e = text.find(stop, contentStart);
    const size_t contentEnd = e == UnicodeString::npos ? text.size() : e;
    const size_t blockEnd = e == UnicodeString::npos ? text.size() : e + kInfoMarkerLen;
    const UnicodeString content = text.substr(contentStart, contentEnd - contentStart);
    text.erase(b, blockEnd - b);
    // The first "=" splits the block, so a value may contain more of them: "a=b=c" stores "b=c"
    // under "a".
    const size_t eq = content.find(u'=');
    const UnicodeString name = eq == UnicodeString::npos ? content : content.substr(0, eq);
    const UnicodeString value = eq == UnicodeString::npos ? UnicodeString() : content.substr(eq + 1);
    // SetValue treats an empty value as a removal, so without this check a block "X=" would delete
    // an X stored earlier.
    if (!name.empty() && !value.empty()) {
      aInfos.SetValue(name, value);
      aAnyStored = true;
    }
  }
  return text;
}

// With a marker, the table text goes in its place, then a "." unless the result already ends in
// one, then the rest: "Open: " + marker + " Retry" becomes "Open: <table text>. Retry". Only the
// first marker is replaced.
UnicodeString zfProcessErrorString(UnicodeStringView aText, uint32_t aErrorCode) {
  const UnicodeString t = rtl::Trim(aText);
  const size_t pos = t.find(zfOrgMarker);
  if (pos == UnicodeString::npos && !t.empty()) return t;
  UnicodeString r = pos == UnicodeString::npos ? UnicodeString() : t.substr(0, pos);
  r += EzfBaseException::ErrorCodeToText(aErrorCode);
  if (pos != UnicodeString::npos) {
    if (r.size() > 1 && r.back() != u'.') r += u'.';
    r += t.substr(pos + kOrgMarkerLen);
  }
  return r;
}

void zfSetExceptionDataHooks(const TzfExceptionDataHooks& aHooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gHooks = aHooks;
}

TzfExceptionDataHooks zfGetExceptionDataHooks() {
  std::lock_guard<std::mutex> g(gHooksLock);
  return gHooks;
}

// A malformed value is ignored rather than allowed to fail the construction: the exception must
// still report the failure it was raised for.
void zfApplySpecialCustomInfos(TzfCustomInfos& aInfos, uint32_t& aOSError, TzfExceptionDataRef& aData) {
  const UnicodeString osText = aInfos.Value(zfCustomInfoOSError);
  if (!osText.empty()) {
    int64_t v = 0;
    // Unreadable, negative or too large numbers, such as 4294967296, give 0. Without an OSError
    // entry aOSError keeps its value.
    aOSError = rtl::TryStrToInt64(osText, v) && v >= 0 && v <= int64_t(UINT32_MAX) ? static_cast<uint32_t>(v) : 0;
  }
  const int dataIndex = aInfos.IndexOfName(zfCustomInfoExceptionData);
  if (dataIndex >= 0) {
    // Copied before Delete, because operator[] returns a reference into the vector that the erase
    // would invalidate.
    const UnicodeString encoded = aInfos[dataIndex].second;
    aInfos.Delete(dataIndex);
    aData.reset();
    // A block is decoded once: an exception raised while this thread decodes one (the decoder's
    // own failure, whose construction may meet the same pending block) drops any block it carries.
    thread_local bool tDecoding = false;
    // Works on a copy, so the mutex is free while the decoder runs. A decoder that raises an
    // engine exception may come back here, and std::mutex must not be locked twice by one thread.
    const TzfExceptionDataHooks hooks = zfGetExceptionDataHooks();
    if (hooks.Decode && !tDecoding) {
      tDecoding = true;
      try {
        aData = hooks.Decode(encoded);
      } catch (...) {
        aData.reset();  // a damaged block is dropped; the message stands
      }
      tDecoding = false;
    }
  }
}

// ---- TzfCustomInfos ----

int TzfCustomInfos::IndexOfName(UnicodeStringView aName) const {
  for (size_t i = 0; i < FLines.size(); ++i)
    if (rtl::SameText(FLines[i].first, aName)) return static_cast<int>(i);
  return -1;
}

UnicodeString TzfCustomInfos::Value(UnicodeStringView aName) const {
  const int i = IndexOfName(aName);
  return i < 0 ? UnicodeString() : FLines[static_cast<size_t>(i)].second;
}

// Replacing keeps the line's position and the spelling of its name; a new name goes to the end.
// Names thus stay unique, and IndexOfName can stop at the first match.
void TzfCustomInfos::SetValue(UnicodeStringView aName, UnicodeStringView aValue) {
  const int i = IndexOfName(aName);
  if (aValue.empty()) {
    if (i >= 0) Delete(i);
  } else if (i >= 0) {
    FLines[static_cast<size_t>(i)].second = UnicodeString(aValue);
  } else {
    FLines.emplace_back(UnicodeString(aName), UnicodeString(aValue));
  }
}

std::vector<UnicodeString> TzfCustomInfos::Lines() const {
  std::vector<UnicodeString> r;
  r.reserve(FLines.size());
  for (const auto& [n, v] : FLines) r.push_back(n + u"=" + v);
  return r;
}

// ---- EzfBaseException ----

EzfBaseException::EzfBaseException(uint32_t aErrorCode) : beErrorCode(aErrorCode) {
  if (tPending.Code == aErrorCode && !tPending.Text.empty()) {
    // Taken before it is worked on: an exception raised meanwhile on this thread (by the data
    // block's decoder, say) finds no pending text, whatever its code.
    const UnicodeString text = std::move(tPending.Text);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    tPending.Text.clear();
    beErrorString = zfExtractCustomInfoBlocks(text, beCustomInfos, beHasCustomInfos);
    beExtendedMsg = true;
    ApplyCustomInfos();
  }
  Finish(true);
}

EzfBaseException::EzfBaseException(uint32_t aErrorCode, UnicodeStringView aAltMsg) : beErrorCode(aErrorCode) {
  ExtractCustomInfos(aAltMsg);
  Finish(true);
}

EzfBaseException::EzfBaseException(uint32_t aErrorCode, UnicodeStringView aFormat, rtl::FormatArgs aArgs)
    : beErrorCode(aErrorCode) {
  ExtractCustomInfos(rtl::Format(aFormat, aArgs));
  Finish(true);
}

EzfBaseException::EzfBaseException(UnicodeStringView aMsg) {
  ExtractCustomInfos(aMsg);
  Finish(false);
}

EzfBaseException::EzfBaseException(UnicodeStringView aFormat, rtl::FormatArgs aArgs) {
  ExtractCustomInfos(rtl::Format(aFormat, aArgs));
  Finish(false);
}

EzfBaseException::EzfBaseException(TzfOSErrorTag, uint32_t aErrorCode, UnicodeStringView aAction)
    : beErrorCode(aErrorCode != 0 ? aErrorCode : zfErrOSUnknown) {
  // The failing call's error, read before anything here can change it.
  const int osError = zf::os::GetLastError();
  beOSError = static_cast<uint32_t>(osError);
  beHasCustomInfos = true;
  // Kept as decimal text because zfApplySpecialCustomInfos parses it back into beOSError when
  // ExtractCustomInfos runs below.
  beCustomInfos.SetValue(zfCustomInfoOSError, rtl::UIntToStr(beOSError));
  beCustomInfos.SetValue(zfCustomInfoAction, aAction);
  const UnicodeString action = zfExtractCustomInfoBlocks(aAction, beCustomInfos, beHasCustomInfos);

  UnicodeString text;
  if (beOSError != 0) {
    const UnicodeString sysText = rtl::u16(zf::os::SysErrorMessage(osError));
    if (!action.empty())
      text = rtl::Format(u"Operating system error in %s: %s ($%x/%d)", {action, sysText, beOSError, beOSError});
    else
      text = rtl::Format(u"Operating system error: %s ($%x/%d)", {sysText, beOSError, beOSError});
  } else if (!action.empty()) {
    text = rtl::Format(u"A call to an OS function failed in %s", {action});
  } else {
    text = u"A call to an OS function failed.";
  }
  ExtractCustomInfos(text);
  Finish(true);
}

void EzfBaseException::ExtractCustomInfos(UnicodeStringView aText) {
  beErrorString = zfExtractCustomInfoBlocks(aText, beCustomInfos, beHasCustomInfos);
  beExtendedMsg = true;
  ApplyCustomInfos();
}

void EzfBaseException::ApplyCustomInfos() {
  if (beHasCustomInfos) zfApplySpecialCustomInfos(beCustomInfos, beOSError, beExceptionData);
}

// Must come last in each constructor, since it reads the finished beErrorString and code.
// beErrorString itself keeps any table-text marker; only the message has it replaced.
void EzfBaseException::Finish(bool aHasCode) {
  const UnicodeString text = zfTidyMessage(zfProcessErrorString(beErrorString, beErrorCode));
  if (aHasCode)  // "ZofrinDB: %s [$%x/%d]", put together directly: every raise passes here
    SetMessage(u"ZofrinDB: " + text + u" [$" + rtl::IntToHex(beErrorCode, 0) + u"/" + rtl::UIntToStr(beErrorCode) +
               u"]");
  else
    SetMessage(u"ZofrinDB: " + rtl::Format(u"%s [no error code]", {text}));
  // Dropped even if it belonged to another code, so a stale text cannot attach itself to a later
  // exception.
  tPending.Text.clear();
}

UnicodeString EzfBaseException::GetProcessedErrorString() const {
  return zfProcessErrorString(beErrorString, beErrorCode);
}

TzfCustomInfos& EzfBaseException::GetCustomInfos() {
  beHasCustomInfos = true;
  return beCustomInfos;
}

// The container is created on the first request. While no Create hook is set the result is null,
// and the next call tries again.
TzfExceptionDataRef EzfBaseException::GetExceptionData() {
  if (!beExceptionData) {
    const TzfExceptionDataHooks hooks = zfGetExceptionDataHooks();
    if (hooks.Create) beExceptionData = hooks.Create(u"ExceptionData");
  }
  return beExceptionData;
}

// Replaces whatever was pending and hands the code back, so a caller can set the text and return
// the code in one statement.
uint32_t EzfBaseException::zfSetMessage(uint32_t aErrorCode, UnicodeStringView aAltMsg) {
  tPending.Code = aErrorCode;
  tPending.Text = UnicodeString(aAltMsg);
  return aErrorCode;
}

uint32_t EzfBaseException::zfSetMessage(uint32_t aErrorCode, UnicodeStringView aFormat, rtl::FormatArgs aArgs) {
  tPending.Code = aErrorCode;
  tPending.Text = rtl::Format(aFormat, aArgs);
  return aErrorCode;
}

void EzfBaseException::SetLastConvertedException(uint32_t aErrorCode, UnicodeStringView aCustomMessage) {
  tPending.Code = aErrorCode;
  tPending.Text = UnicodeString(aCustomMessage);
}

void EzfBaseException::GetLastConvertedException(uint32_t& aErrorCode, UnicodeString& aCustomMessage) {
  aErrorCode = tPending.Code;
  aCustomMessage = tPending.Text;
}

// ---- free routines ----

void zfRaiseIfError(uint32_t aErrorCode) {
  if (aErrorCode != 0) throw EzfBaseException(aErrorCode);
}

// The inverse of zfExtractCustomInfoBlocks. Nothing is escaped: an "=" in the name or an end
// marker in the value would split the block elsewhere when it is read.
UnicodeString zfEncodeCustomInfo(UnicodeStringView aName, UnicodeStringView aValue) {
  UnicodeString r(zfCustomInfoStart);
  r += aName;
  r += u'=';
  r += aValue;
  r += zfCustomInfoEnd;
  return r;
}

// "A", LF, "B", LF becomes "A", CR LF, "B", CR LF, CR LF. Blank lines between texts stay.
UnicodeString zfTidyMessage(UnicodeStringView aText) {
  // One line (the common case): only its trailing blanks go.
  if (aText.find_first_of(u"\r\n") == UnicodeStringView::npos) return rtl::TrimRight(aText);
  std::vector<UnicodeString> lines;
  size_t i = 0;
  for (;;) {
    size_t j = i;
    while (j < aText.size() && aText[j] != u'\r' && aText[j] != u'\n') ++j;
    lines.emplace_back(aText.substr(i, j - i));
    if (j >= aText.size()) break;
    // CR LF counts as one break; a lone CR or LF counts too.
    i = j + ((aText[j] == u'\r' && j + 1 < aText.size() && aText[j + 1] == u'\n') ? 2 : 1);
  }
  while (!lines.empty() && rtl::Trim(lines.back()).empty()) lines.pop_back();
  if (lines.empty()) return UnicodeString();
  if (lines.size() == 1) return rtl::TrimRight(lines[0]);
  UnicodeString r;
  for (const auto& l : lines) r += l + u"\r\n";
  r += u"\r\n";
  return r;
}

void zfRaiseLastOSError(UnicodeStringView aAction, uint32_t aErrorCode) {
  throw zfCreateOSErrorException<EzfBaseException>(aErrorCode, aAction);
}

void zfRaiseLastOSErrorUnknown() { zfRaiseLastOSError(u"[unknown]", 0); }

bool zfWin32Check(bool aResult, UnicodeStringView aAction) {
  // The thread's last OS error is read only after this point, so callers must make no other system
  // call between the failing one and this check.
  if (!aResult) zfRaiseLastOSError(aAction, 0);
  return aResult;
}

// ---- unit ----

namespace {
// Resets the pair of the thread that runs the finalizer; other threads keep theirs.
void FinalizeException() { tPending = TPendingPair{}; }
}  // namespace

rtl::TUnitInit& zfllExceptionUnit() {
  static rtl::TUnitInit unit("zfllException", nullptr, FinalizeException);
  return unit;
}

// Reads the pending text without consuming it. The extracted informations land in a local list and
// are discarded, so no exception data is decoded.
UnicodeString zfLastCodeText(uint32_t aCode) {
  uint32_t code = 0;
  UnicodeString text;
  EzfBaseException::GetLastConvertedException(code, text);
  if (code != aCode) text.clear();
  TzfCustomInfos infos;
  bool stored = false;
  return zfProcessErrorString(zfExtractCustomInfoBlocks(text, infos, stored), aCode);
}

}  // namespace zf

/*
 * Converts text field values between three storage forms: a length byte with bytes,
 * zero-terminated bytes, and zero-terminated UTF-16 units. A creator looks up the pair of field
 * types in one table and builds the mapper, whose constructor fixes rooms, code pages and the trim
 * flag once and hands back through aMapper the method that serves the records. That method reads
 * the source text, drops trailing blanks only when a fixed target takes text from a source that is
 * not fixed, then copies, decodes or encodes it. Best-fit methods cut text that is too long, while
 * check methods return zfErrInvalidFieldXForm.
 */
#include "mapping/zfsdStringMapper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dictionary/zfsdFieldDescriptor.h"
#include "foundation/zfllErrors.h"
#include "foundation/zfllException.h"
#include "mapping/zfsdMapperText.h"
#include "platform/locale/locCodePages.h"
#include "platform/os/osSystem.h"

namespace zf {

namespace {

// Decoding limits in UTF-16 units, handed out by TzfTextSource::FromField. A length byte can count
// at most 255 bytes, so short strings get the small limit.
constexpr size_t kShortStringDecodeRoom = 256;
constexpr size_t kNullStringDecodeRoom = 65536;

// Only the plain space counts as a blank; tabs and other white space at the end of a text are
// kept.
bool IsBlank(char16_t c) { return c == u' '; }

size_t TrimmedLength(std::string_view aText) {
  size_t n = aText.size();
  while (n > 0 && aText[n - 1] == ' ') --n;
  return n;
}

void TrimWide(rtl::UnicodeString& aText) {
  while (!aText.empty() && IsBlank(aText.back())) aText.pop_back();
}

// The room of a decoding buffer: none, or the given one.
size_t DecodeRoom(size_t aLimit) { return aLimit == 0 ? SIZE_MAX : aLimit; }

// Decodes aText or raises the conversion error.
void DecodeOrRaise(uint16_t aCodePage, std::string_view aText, rtl::UnicodeString& aResult, size_t aMaxUnits,
                   const char16_t* aAction) {
  // zfDecodeText also returns false when the text exceeds aMaxUnits. It sets the last OS error to
  // ENOBUFS in that case, so the error raised here still tells the two causes apart.
  if (!zfDecodeText(aCodePage, aText, aResult, aMaxUnits)) zfRaiseConversionError(aAction, u"MultiByteToWideChar");
}

}  // namespace

// ---- Text fields ------------------------------------------------------------------------------

int32_t zfTextFieldRoom(const TzfFieldDescriptor& aField) {
  // The result counts characters of storage, not bytes of the field: one length byte, one zero
  // byte or one zero unit is taken off. A short or null string of 21 bytes has room for 20 bytes,
  // a wide string of 42 bytes for 42 / 2 - 1 = 20 units. Lengths too small for even that give 0,
  // as do other field types.
  switch (aField.fdType) {
    case zftShortString:
    case zftNullString: return std::max(aField.fdLength - 1, 0);
    case zftWideString: return std::max(aField.fdLength / 2 - 1, 0);
    default: return 0;
  }
}

// The source's and the target's answer together decide smTrim, so this test controls whether
// trailing blanks survive a mapping.
bool zfIsFixedTextField(const TzfFieldDescriptor& aField) { return aField.fdDecPl > 0; }

// Returns a view into the field itself, without copying, so it is valid only as long as the record
// buffer is unchanged. A negative aUnits is taken as 0.
std::string_view zfAnsiFieldText(TzfFieldType aType, const uint8_t* aField, int32_t aUnits) {
  const size_t room = static_cast<size_t>(std::max(aUnits, 0));
  const char* text = reinterpret_cast<const char*>(aField);
  // The length byte is clamped to the field's room, so a damaged count cannot lead the reader into
  // the next field: a count of 30 in a field with room for 20 yields 20 bytes.
  if (aType == zftShortString) return {text + 1, std::min<size_t>(aField[0], room)};
  // The search stops at the room, so a text that fills the field without a terminator is still
  // read, at its full room.
  const void* end = std::memchr(text, 0, room);
  return {text, end ? static_cast<size_t>(static_cast<const char*>(end) - text) : room};
}

rtl::UnicodeString zfWideFieldText(const uint8_t* aField, int32_t aUnits) {
  rtl::UnicodeString text;
  // Reads little-endian units up to the first zero unit or up to aUnits, whichever comes first. A
  // zero or negative aUnits gives an empty text.
  for (int32_t i = 0; i < aUnits; ++i) {
    const auto unit = static_cast<char16_t>(zfLoadLE<uint16_t>(aField + 2 * static_cast<size_t>(i)));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// Writes aCount text bytes plus the length byte or terminator and leaves the rest of the field as
// it was. The caller must have checked aCount against the target's room, which for a short string
// also has to fit the one length byte. Source and target must not overlap.
void zfStoreAnsiText(TzfFieldType aType, uint8_t* aField, const char* aText, size_t aCount) {
  if (aType == zftShortString) {
    aField[0] = static_cast<uint8_t>(aCount);
    // StoreEmpty passes a null aText with a count of 0, which must not reach memcpy.
    if (aCount) std::memcpy(aField + 1, aText, aCount);
  } else {
    if (aCount) std::memcpy(aField, aText, aCount);
    aField[aCount] = 0;
  }
}

// Writes aCount + 1 units, the last being the terminator, so aCount may be at most the room given
// by zfTextFieldRoom.
void zfStoreWideText(uint8_t* aField, const char16_t* aText, size_t aCount) {
  for (size_t i = 0; i < aCount; ++i) zfStoreLE<uint16_t>(aField + 2 * i, aText[i]);
  zfStoreLE<uint16_t>(aField + 2 * aCount, 0);
}

// ---- Code-page conversion ---------------------------------------------------------------------

bool zfDecodeText(uint16_t aCodePage, std::string_view aText, rtl::UnicodeString& aResult, size_t aMaxUnits) {
  // The first call has no buffer and only asks for the size. An empty text yields no size and
  // would count as a failure, which is why the mapper methods deal with empty text before they
  // decode.
  const int32_t needed = locale::MultiByteToWideChar(aCodePage, 0, aText, nullptr, 0);
  if (needed <= 0) return false;
  if (static_cast<size_t>(needed) > aMaxUnits) {
    // ENOBUFS is the only sign that separates a text that is too long from one that cannot be
    // decoded. AnsiToWideCheck reads it straight after the call, so nothing that changes the last
    // OS error may come between.
    os::SetLastError(ENOBUFS);
    return false;
  }
  aResult.resize(static_cast<size_t>(needed));
  const int32_t got = locale::MultiByteToWideChar(aCodePage, 0, aText, aResult.data(), needed);
  if (got <= 0) return false;
  aResult.resize(static_cast<size_t>(got));
  return true;
}

TzfEncodeResult zfEncodeText(uint16_t aCodePage, rtl::UnicodeStringView aText, std::string& aResult, int32_t aRoom) {
  // aRoom counts encoded bytes without length byte or terminator. As with decoding, an empty text
  // ends as erFailed, so callers must filter it out first.
  const int32_t needed = locale::WideCharToMultiByte(aCodePage, 0, aText, nullptr, 0);
  if (needed <= 0) return TzfEncodeResult::erFailed;
  // Returns before aResult is touched; zfEncodeTextCut relies on this to keep the last part that
  // fitted.
  if (needed > aRoom) return TzfEncodeResult::erNoRoom;
  aResult.resize(static_cast<size_t>(needed));
  const int32_t got = locale::WideCharToMultiByte(aCodePage, 0, aText, aResult.data(), needed);
  if (got <= 0) return TzfEncodeResult::erFailed;
  aResult.resize(static_cast<size_t>(got));
  return TzfEncodeResult::erOk;
}

// Encodes as much of aText as fits into aRoom bytes. False means a conversion failure; a text of
// which nothing fits gives True with an empty result.
bool zfEncodeTextCut(uint16_t aCodePage, rtl::UnicodeStringView aText, std::string& aResult, int32_t aRoom) {
  aResult.clear();
  if (aText.empty()) return true;
  // The whole text is tried first, so the search below costs nothing for texts that fit.
  switch (zfEncodeText(aCodePage, aText, aResult, aRoom)) {
    case TzfEncodeResult::erOk: return true;
    case TzfEncodeResult::erFailed: return false;
    case TzfEncodeResult::erNoRoom: break;
  }
  // The encoded length grows with the part encoded, so the longest part that fits is found by
  // halving. The encoding of the last part that fitted is the result.
  bool failed = false;
  std::string encoded;
  // The whole text is already known not to fit, so the search starts one unit below it. With room
  // for 5 bytes and four characters of two bytes each, the limit is min(3, 5) = 3; three
  // characters need 6 bytes, two need 4, so two are kept.
  const size_t limit = std::min(aText.size() - 1, static_cast<size_t>(std::max(aRoom, 0)));  // a unit takes a byte at least
  zfLongestFittingPrefix(aText, limit, [&](size_t n) {
    switch (zfEncodeText(aCodePage, aText.substr(0, n), encoded, aRoom)) {
      case TzfEncodeResult::erOk: aResult = encoded; return true;
      case TzfEncodeResult::erNoRoom: return false;
      case TzfEncodeResult::erFailed: break;
    }
    // The callback can only answer fits or does not fit, so a conversion failure is carried out of
    // the search by this flag.
    failed = true;
    return false;
  });
  if (failed) {
    // An earlier try may have left a shorter part in aResult; a failure must not hand it out.
    aResult.clear();
    return false;
  }
  return true;
}

void zfRaiseConversionError(const char16_t* aAction, const char16_t* aCall) {
  // Raises the last OS error under a label such as
  // "TzfNullStringToNullStringMapper.ToNullStringConvertCheck/GetCPInfo" in form, so no other
  // system call may run between the failure and this one.
  zfRaiseLastOSError(rtl::UnicodeString(aAction) + u"/" + aCall);
}

// ---- TzfTextSource ----------------------------------------------------------------------------

TzfTextSource TzfTextSource::FromField(TzfFieldDescriptor& aField) {
  // Wide text needs no decoding, so it carries code page 0, which Choose8Bit takes as no code
  // page.
  const bool ansi = aField.fdType != zftWideString;
  return {aField.fdType,
          zfTextFieldRoom(aField),
          aField.fdLength,
          ansi ? aField.GetStorageCodePage() : uint16_t{0},
          zfIsFixedTextField(aField),
          aField.fdType == zftShortString ? kShortStringDecodeRoom : kNullStringDecodeRoom};
}

// ---- TzfStringMapperBase ----------------------------------------------------------------------

TzfStringMapperBase::TzfStringMapperBase(const TzfTextSource& aSource, TzfFieldDescriptor& aTargetField,
                                         const char16_t* aAction)
    : smSource(aSource),
      smTargetType(aTargetField.fdType),
      smTargetLength(aTargetField.fdLength),
      smTargetRoom(zfTextFieldRoom(aTargetField)),
      smSourceCodepage(aSource.Codepage),
      smTargetCodepage(aTargetField.fdType == zftWideString ? uint16_t{0} : aTargetField.GetStorageCodePage()),
      smTrim(!aSource.Fixed && zfIsFixedTextField(aTargetField)),
      smAction(aAction) {}

// The view points into aSource, so it must be used up before the record buffer changes.
std::string_view TzfStringMapperBase::SourceAnsi(const uint8_t* aSource) const {
  return zfAnsiFieldText(smSource.Type, aSource, smSource.Units);
}

rtl::UnicodeString TzfStringMapperBase::SourceWide(const uint8_t* aSource) const {
  return zfWideFieldText(aSource, smSource.Units);
}

// Stores a text of length zero in the target's own form: a zero length byte, a zero byte or a zero
// unit.
void TzfStringMapperBase::StoreEmpty(uint8_t* aTarget) const {
  if (smTargetType == zftWideString)
    zfStoreWideText(aTarget, nullptr, 0);
  else
    zfStoreAnsiText(smTargetType, aTarget, nullptr, 0);
}

// Last stage for all text that reaches an 8-bit target as UTF-16. A text without room returns an
// error code after emptying the target, while a failed conversion raises.
uint32_t TzfStringMapperBase::StoreEncoded(rtl::UnicodeString aText, uint8_t* aTarget, bool aBestFit) {
  // Each unit takes at least one byte, so units beyond the room can never fit. Cutting comes
  // before trimming, so blanks that the cut leaves at the end go too: with room 5, "abcd  ef"
  // becomes "abcd " and then "abcd".
  if (aBestFit && aText.size() > static_cast<size_t>(smTargetRoom)) aText.resize(static_cast<size_t>(smTargetRoom));
  if (smTrim) TrimWide(aText);
  // Trimming may have removed everything, and zfEncodeText would report an empty text as a
  // failure.
  if (aText.empty()) {
    StoreEmpty(aTarget);
    return 0;
  }
  std::string bytes;
  if (aBestFit) {
    if (!zfEncodeTextCut(smTargetCodepage, aText, bytes, smTargetRoom))
      zfRaiseConversionError(smAction, u"WideCharToMultiByte");
  } else {
    switch (zfEncodeText(smTargetCodepage, aText, bytes, smTargetRoom)) {
      case TzfEncodeResult::erOk: break;
      case TzfEncodeResult::erNoRoom: StoreEmpty(aTarget); return zfErrInvalidFieldXForm;
      case TzfEncodeResult::erFailed: zfRaiseConversionError(smAction, u"WideCharToMultiByte");
    }
  }
  zfStoreAnsiText(smTargetType, aTarget, bytes.data(), bytes.size());
  return 0;
}

// Goes through UTF-16 so that the text can change code page and be cut between characters instead
// of between bytes. StoreEncoded does the trimming, the cutting and the room check.
uint32_t TzfStringMapperBase::Convert(const uint8_t* aSource, uint8_t* aTarget, bool aBestFit) {
  const std::string_view text = SourceAnsi(aSource);
  if (text.empty()) {
    StoreEmpty(aTarget);
    return 0;
  }
  rtl::UnicodeString wide;
  // A DecodeLimit of 0 means no limit. A text beyond the limit raises here, even for best fit.
  DecodeOrRaise(smSourceCodepage, text, wide, DecodeRoom(smSource.DecodeLimit), smAction);
  return StoreEncoded(std::move(wide), aTarget, aBestFit);
}

uint32_t TzfStringMapperBase::ConvertBestFit(const uint8_t* aSource, uint8_t* aTarget) {
  return Convert(aSource, aTarget, true);
}

uint32_t TzfStringMapperBase::ConvertCheck(const uint8_t* aSource, uint8_t* aTarget) {
  return Convert(aSource, aTarget, false);
}

uint32_t TzfStringMapperBase::CopyBestFit(const uint8_t* aSource, uint8_t* aTarget) {
  const std::string_view text = SourceAnsi(aSource);
  size_t n = std::min(text.size(), static_cast<size_t>(smTargetRoom));
  // Blanks are counted after the cut: with room 5, "abc  xyz" is cut to "abc  " and stored as
  // "abc".
  if (smTrim) n = TrimmedLength(text.substr(0, n));
  zfStoreAnsiText(smTargetType, aTarget, text.data(), n);
  return 0;
}

uint32_t TzfStringMapperBase::CopyCheck(const uint8_t* aSource, uint8_t* aTarget) {
  const std::string_view text = SourceAnsi(aSource);
  // Trimming comes before the check, so trailing blanks do not make a text too long: "abc" with
  // five blanks after it fits a room of 5. When the text is refused, the target is not written.
  const size_t n = smTrim ? TrimmedLength(text) : text.size();
  if (n > static_cast<size_t>(smTargetRoom)) return zfErrInvalidFieldXForm;
  zfStoreAnsiText(smTargetType, aTarget, text.data(), n);
  return 0;
}

uint32_t TzfStringMapperBase::CopyWhole(const uint8_t* aSource, uint8_t* aTarget) {
  // Chosen only where the target holds every text the source can: the length byte, clamped to
  // the source's room, and the text bytes.
  return CopyBestFit(aSource, aTarget);
}

uint32_t TzfStringMapperBase::WideToAnsiBestFit(const uint8_t* aSource, uint8_t* aTarget) {
  return StoreEncoded(SourceWide(aSource), aTarget, true);
}

uint32_t TzfStringMapperBase::WideToAnsiCheck(const uint8_t* aSource, uint8_t* aTarget) {
  return StoreEncoded(SourceWide(aSource), aTarget, false);
}

// Decodes straight into the target's room first, which serves every text that fits in one pass.
// The blanks are dropped from the bytes, before decoding.
uint32_t TzfStringMapperBase::AnsiToWideBestFit(const uint8_t* aSource, uint8_t* aTarget) {
  std::string_view text = SourceAnsi(aSource);
  if (smTrim) text = text.substr(0, TrimmedLength(text));
  if (text.empty()) {
    StoreEmpty(aTarget);
    return 0;
  }
  rtl::UnicodeString wide;
  // Any failure leads to the second decode. A text that was only too long succeeds there and is
  // cut, for example from 14 units to a room of 10; a text that cannot be decoded fails again and
  // raises.
  if (!zfDecodeText(smSourceCodepage, text, wide, static_cast<size_t>(smTargetRoom))) {
    // No room in the target: decode in full and keep the first C units.
    DecodeOrRaise(smSourceCodepage, text, wide, DecodeRoom(smSource.DecodeLimit), smAction);
    wide.resize(std::min(wide.size(), static_cast<size_t>(smTargetRoom)));
  }
  zfStoreWideText(aTarget, wide.data(), wide.size());
  return 0;
}

uint32_t TzfStringMapperBase::AnsiToWideCheck(const uint8_t* aSource, uint8_t* aTarget) {
  std::string_view text = SourceAnsi(aSource);
  if (smTrim) text = text.substr(0, TrimmedLength(text));
  if (text.empty()) {
    StoreEmpty(aTarget);
    return 0;
  }
  rtl::UnicodeString wide;
  if (!zfDecodeText(smSourceCodepage, text, wide, static_cast<size_t>(smTargetRoom))) {
    // Only a text that is too long is a mapping error the caller gets as a code; any other failure
    // raises.
    if (os::GetLastError() != ENOBUFS) zfRaiseConversionError(smAction, u"MultiByteToWideChar");
    StoreEmpty(aTarget);
    return zfErrInvalidFieldXForm;
  }
  zfStoreWideText(aTarget, wide.data(), wide.size());
  return 0;
}

uint32_t TzfStringMapperBase::WideToWideBestFit(const uint8_t* aSource, uint8_t* aTarget) {
  rtl::UnicodeString text = SourceWide(aSource);
  // Cut first and trim second, as in StoreEncoded, so the stored text does not end in blanks
  // exposed by the cut.
  if (text.size() > static_cast<size_t>(smTargetRoom)) text.resize(static_cast<size_t>(smTargetRoom));
  if (smTrim) TrimWide(text);
  zfStoreWideText(aTarget, text.data(), text.size());
  return 0;
}

uint32_t TzfStringMapperBase::WideToWideCheck(const uint8_t* aSource, uint8_t* aTarget) {
  rtl::UnicodeString text = SourceWide(aSource);
  // Here trimming comes first, so that only the text that will be stored is measured against the
  // room.
  if (smTrim) TrimWide(text);
  if (text.size() > static_cast<size_t>(smTargetRoom)) return zfErrInvalidFieldXForm;
  zfStoreWideText(aTarget, text.data(), text.size());
  return 0;
}

// ---- The 8-bit pairs ----------------------------------------------------------------------------

namespace {

// The method of an 8-bit to 8-bit mapper: convert (best fit or check) when the code pages ask for
// it, else copy the bytes (whole, cut, or checked).
void Choose8Bit(TzfStringMapperBase& aSelf, const TzfFieldMapperDescriptor* aMapperDesc, bool aWholeCopy,
                const char16_t* aClassName, TzfMappingMethod& aMethod) {
  bool multiByte = false;
  if (aSelf.smTargetCodepage != 0) {
    locale::TCPInfo info;
    // The code page is looked up when the mapper is created, so an unknown one raises before the
    // first record is mapped.
    if (!locale::GetCPInfo(aSelf.smTargetCodepage, info))
      zfRaiseConversionError((rtl::UnicodeString(aClassName) + u".Create").c_str(), u"GetCPInfo");
    multiByte = info.MaxCharSize > 1;
  }
  // Whole field lengths can be compared even between a short and a null string, since both spend
  // exactly one byte on the length or the terminator.
  const bool shorter = aSelf.smTargetLength < aSelf.smSource.Length;
  // Equal code pages still convert when the page is multi-byte and the target shorter, because a
  // byte copy could cut a character in half. If either page is 0 the bytes are copied. For
  // example, 21 to 11 bytes in one single-byte page copies, but in a two-byte page converts.
  const bool convert = aSelf.smSourceCodepage != 0 && aSelf.smTargetCodepage != 0 &&
                       (aSelf.smSourceCodepage != aSelf.smTargetCodepage || (multiByte && shorter));
  const bool bestFit = zfIsBestFit(aMapperDesc);
  using B = TzfStringMapperBase;
  // When the target is not shorter and no conversion is needed, the copy cannot run out of room,
  // so the descriptor's best-fit setting makes no difference.
  if (convert)
    aMethod = bestFit ? zfMapperMethod<&B::ConvertBestFit>(&aSelf) : zfMapperMethod<&B::ConvertCheck>(&aSelf);
  else if (!shorter)
    aMethod = aWholeCopy ? zfMapperMethod<&B::CopyWhole>(&aSelf) : zfMapperMethod<&B::CopyBestFit>(&aSelf);
  else
    aMethod = bestFit ? zfMapperMethod<&B::CopyBestFit>(&aSelf) : zfMapperMethod<&B::CopyCheck>(&aSelf);
}

// This name and those from the two functions below serve only as the label of a conversion error;
// the method that runs is chosen separately.
const char16_t* ShortToShortAction(const TzfFieldMapperDescriptor* aMapperDesc) {
  return zfIsBestFit(aMapperDesc) ? u"TzfShortStringToShortStringMapper.ToShortStringConvert"
                                  : u"TzfShortStringToShortStringMapper.ToShortStringConvertCheck";
}

const char16_t* WideToAnsiAction(TzfFieldType aTarget, const TzfFieldMapperDescriptor* aMapperDesc) {
  const bool bestFit = zfIsBestFit(aMapperDesc);
  if (aTarget == zftNullString)
    return bestFit ? u"TzfWideStringToAnsiStringMapper.ToNullStringConvert"
                   : u"TzfWideStringToAnsiStringMapper.ToNullStringConvertCheck";
  return bestFit ? u"TzfWideStringToAnsiStringMapper.ToShortStringConvert"
                 : u"TzfWideStringToAnsiStringMapper.ToShortStringConvertCheck";
}

const char16_t* AnsiToWideAction(TzfFieldType aSource, const TzfFieldMapperDescriptor* aMapperDesc) {
  const bool bestFit = zfIsBestFit(aMapperDesc);
  if (aSource == zftNullString)
    return bestFit ? u"TzfAnsiStringToWideStringMapper.FromNullStringConvert"
                   : u"TzfAnsiStringToWideStringMapper.FromNullStringConvertCheck";
  return bestFit ? u"TzfAnsiStringToWideStringMapper.FromShortStringConvert"
                 : u"TzfAnsiStringToWideStringMapper.FromShortStringConvertCheck";
}

}  // namespace

TzfShortStringToShortStringMapper::TzfShortStringToShortStringMapper(const TzfTextSource& aSource,
                                                                     TzfFieldDescriptor& aTargetField,
                                                                     const TzfFieldMapperDescriptor* aMapperDesc,
                                                                     TzfMappingMethod& aMapper)
    : TzfStringMapperBase(aSource, aTargetField, ShortToShortAction(aMapperDesc)) {
  // The only pair that asks for CopyWhole; the other 8-bit pairs get CopyBestFit in the same case,
  // with the same result.
  Choose8Bit(*this, aMapperDesc, true, u"TzfShortStringToShortStringMapper", aMapper);
}

TzfShortStringToNullStringMapper::TzfShortStringToNullStringMapper(const TzfTextSource& aSource,
                                                                   TzfFieldDescriptor& aTargetField,
                                                                   const TzfFieldMapperDescriptor* aMapperDesc,
                                                                   TzfMappingMethod& aMapper)
    : TzfStringMapperBase(aSource, aTargetField, u"TzfShortStringToNullStringMapper.ToNullStringConvertCheck") {
  Choose8Bit(*this, aMapperDesc, false, u"TzfShortStringToNullStringMapper", aMapper);
}

TzfNullStringToNullStringMapper::TzfNullStringToNullStringMapper(const TzfTextSource& aSource,
                                                                 TzfFieldDescriptor& aTargetField,
                                                                 const TzfFieldMapperDescriptor* aMapperDesc,
                                                                 TzfMappingMethod& aMapper)
    : TzfStringMapperBase(aSource, aTargetField, u"TzfNullStringToNullStringMapper.ToNullStringConvertCheck") {
  Choose8Bit(*this, aMapperDesc, false, u"TzfNullStringToNullStringMapper", aMapper);
}

TzfNullStringToShortStringMapper::TzfNullStringToShortStringMapper(const TzfTextSource& aSource,
                                                                   TzfFieldDescriptor& aTargetField,
                                                                   const TzfFieldMapperDescriptor* aMapperDesc,
                                                                   TzfMappingMethod& aMapper)
    : TzfStringMapperBase(aSource, aTargetField, u"TzfNullStringToShortStringMapper.ToShortStringConvertCheck") {
  // The copy methods write the length byte from the counted text, so the change of storage form
  // needs no method of its own.
  Choose8Bit(*this, aMapperDesc, false, u"TzfNullStringToShortStringMapper", aMapper);
}

TzfWideStringToAnsiStringMapper::TzfWideStringToAnsiStringMapper(const TzfTextSource& aSource,
                                                                 TzfFieldDescriptor& aTargetField,
                                                                 const TzfFieldMapperDescriptor* aMapperDesc,
                                                                 TzfMappingMethod& aMapper)
    : TzfStringMapperBase(aSource, aTargetField, WideToAnsiAction(aTargetField.fdType, aMapperDesc)) {
  using B = TzfStringMapperBase;
  // There is no plain copy between these forms, so the descriptor's best-fit setting alone
  // decides, whatever the lengths. The class serves both 8-bit targets; StoreEncoded picks the
  // form by smTargetType.
  aMapper = zfIsBestFit(aMapperDesc) ? zfMapperMethod<&B::WideToAnsiBestFit>(static_cast<B*>(this))
                                     : zfMapperMethod<&B::WideToAnsiCheck>(static_cast<B*>(this));
}

TzfAnsiStringToWideStringMapper::TzfAnsiStringToWideStringMapper(const TzfTextSource& aSource,
                                                                 TzfFieldDescriptor& aTargetField,
                                                                 const TzfFieldMapperDescriptor* aMapperDesc,
                                                                 TzfMappingMethod& aMapper)
    : TzfStringMapperBase(aSource, aTargetField, AnsiToWideAction(aSource.Type, aMapperDesc)) {
  using B = TzfStringMapperBase;
  // SourceAnsi reads either 8-bit form by the source's type, so one pair of methods serves both
  // source types.
  aMapper = zfIsBestFit(aMapperDesc) ? zfMapperMethod<&B::AnsiToWideBestFit>(static_cast<B*>(this))
                                     : zfMapperMethod<&B::AnsiToWideCheck>(static_cast<B*>(this));
}

TzfWideStringToWideStringMapper::TzfWideStringToWideStringMapper(const TzfTextSource& aSource,
                                                                 TzfFieldDescriptor& aTargetField,
                                                                 const TzfFieldMapperDescriptor* aMapperDesc,
                                                                 TzfMappingMethod& aMapper)
    : TzfStringMapperBase(aSource, aTargetField, u"TzfWideStringToWideStringMapper") {
  using B = TzfStringMapperBase;
  // A target at least as long takes every source text: the cutting copy never cuts.
  const bool cut = zfIsBestFit(aMapperDesc) || smTargetLength >= aSource.Length;
  // Checking remains only for a shorter target without best fit; with 42 bytes into 22, a text of
  // more than 10 units is then refused.
  aMapper = cut ? zfMapperMethod<&B::WideToWideBestFit>(static_cast<B*>(this))
                : zfMapperMethod<&B::WideToWideCheck>(static_cast<B*>(this));
}

namespace {

// The nine text pairs: the class that serves each and how it is made.
struct TStringPair {
  TzfFieldType Source, Target;
  // Held as a function, not as a reference, so the table needs no class info object while static
  // objects are still being set up; each is made on its first call.
  const TzfFieldMapperClass& (*Class)();
  std::unique_ptr<TzfStringMapperBase> (*Make)(const TzfTextSource&, TzfFieldDescriptor&,
                                               const TzfFieldMapperDescriptor*, TzfMappingMethod&);
};

template <class T>
std::unique_ptr<TzfStringMapperBase> Make(const TzfTextSource& aSource, TzfFieldDescriptor& aTargetField,
                                          const TzfFieldMapperDescriptor* aMapperDesc, TzfMappingMethod& aMapper) {
  return std::make_unique<T>(aSource, aTargetField, aMapperDesc, aMapper);
}

#define ZF_PAIR(S, T, C) {S, T, &C::ClassInfo, &Make<C>}
// Each type pair occurs once, so the order of the rows does not matter. Two classes stand in two
// rows each, since they treat both 8-bit forms alike.
const TStringPair kStringPairs[] = {
    ZF_PAIR(zftShortString, zftShortString, TzfShortStringToShortStringMapper),
    ZF_PAIR(zftShortString, zftNullString, TzfShortStringToNullStringMapper),
    ZF_PAIR(zftShortString, zftWideString, TzfAnsiStringToWideStringMapper),
    ZF_PAIR(zftNullString, zftShortString, TzfNullStringToShortStringMapper),
    ZF_PAIR(zftNullString, zftNullString, TzfNullStringToNullStringMapper),
    ZF_PAIR(zftNullString, zftWideString, TzfAnsiStringToWideStringMapper),
    ZF_PAIR(zftWideString, zftShortString, TzfWideStringToAnsiStringMapper),
    ZF_PAIR(zftWideString, zftNullString, TzfWideStringToAnsiStringMapper),
    ZF_PAIR(zftWideString, zftWideString, TzfWideStringToWideStringMapper),
};
#undef ZF_PAIR

// Returns nullptr when either type is not a text type; both creators pass that on as no mapper.
const TStringPair* PairOf(TzfFieldType aSource, TzfFieldType aTarget) {
  for (const TStringPair& p : kStringPairs)
    if (p.Source == aSource && p.Target == aTarget) return &p;
  return nullptr;
}

template <class T>
std::unique_ptr<TzfBaseFieldMapper> TryString(const TzfFieldMapperClass&, TzfFieldDescriptor& aSourceField,
                                              IzfMapperCursor*, TzfFieldDescriptor& aTargetField, IzfMapperCursor*,
                                              const TzfFieldMapperDescriptor* aMapperDesc, TzfMappingMethod& aMapper) {
  // Cleared first, so that a refusal cannot leave the method of an earlier mapper behind.
  aMapper.Clear();
  const TStringPair* pair = PairOf(aSourceField.fdType, aTargetField.fdType);
  // Each class answers only for its own pairs. Comparing addresses is enough, because ClassInfo
  // returns the same static object on every call.
  if (!pair || &pair->Class() != &T::ClassInfo()) return nullptr;
  return pair->Make(TzfTextSource::FromField(aSourceField), aTargetField, aMapperDesc, aMapper);
}

void StartUnit() {
  // Registers one entry per type pair, so a class that serves two pairs is registered twice with
  // different types.
  for (const TStringPair& p : kStringPairs) zfRegisterFieldMapper(p.Class(), p.Source, p.Target);
}

void StopUnit() {}

}  // namespace

// The way in for callers that describe the source themselves, with no source field or cursor. It
// returns nullptr and a cleared aMapper when the types are not a text pair.
std::unique_ptr<TzfStringMapperBase> zfCreateStringMapper(const TzfTextSource& aSource,
                                                          TzfFieldDescriptor& aTargetField,
                                                          const TzfFieldMapperDescriptor* aMapperDesc,
                                                          TzfMappingMethod& aMapper) {
  aMapper.Clear();
  const TStringPair* pair = PairOf(aSource.Type, aTargetField.fdType);
  return pair ? pair->Make(aSource, aTargetField, aMapperDesc, aMapper) : nullptr;
}

// Puts the u prefix on a string literal. The extra macro is needed because #T must have become a
// literal before the prefix is pasted to it.
#define ZF_U16(s) u##s
#define ZF_STRING_MAPPER_CLASS(T)                                      \
  const TzfFieldMapperClass& T::ClassInfo() {                          \
    static const TzfFieldMapperClass info{ZF_U16(#T), &TryString<T>}; \
    return info;                                                       \
  }
ZF_STRING_MAPPER_CLASS(TzfShortStringToShortStringMapper)
ZF_STRING_MAPPER_CLASS(TzfShortStringToNullStringMapper)
ZF_STRING_MAPPER_CLASS(TzfNullStringToNullStringMapper)
ZF_STRING_MAPPER_CLASS(TzfNullStringToShortStringMapper)
ZF_STRING_MAPPER_CLASS(TzfWideStringToAnsiStringMapper)
ZF_STRING_MAPPER_CLASS(TzfAnsiStringToWideStringMapper)
ZF_STRING_MAPPER_CLASS(TzfWideStringToWideStringMapper)
#undef ZF_STRING_MAPPER_CLASS
#undef ZF_U16

rtl::TUnitInit& zfsdStringMapperUnit() {
  // Made on the first call and shared by all later ones, so the unit exists once however often it
  // is asked for.
  static rtl::TUnitInit unit("zfsdStringMapper", &StartUnit, &StopUnit);
  return unit;
}

}  // namespace zf

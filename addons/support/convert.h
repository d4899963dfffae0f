#pragma once
// String-encoding conversions shared by the add-ons.
//
// The plain conversions throw std::range_error with the standard library's
// own texts ("wstring_convert: from_bytes error" / "...to_bytes error") on
// input that is not valid in its encoding. The percent-escaping ones answer
// the empty string instead. Escaping keeps what may stand in a URL as it is
// (letters, digits, - _ . ! ~ * ' ( ) ; / ? : @ & = + $ , #) and writes every
// other character as "%" and two upper-case hex digits per UTF-8 byte.
#include <string>

namespace convert {

std::wstring UTF8ToWide(const std::string& utf8);
std::string WideToUTF8(const std::wstring& wide);
std::u16string UTF8ToUTF16(const std::string& utf8);
std::string UTF16ToUTF8(const std::u16string& utf16);

std::wstring AsciiToWide(const std::string& ascii);
std::string WideToAscii(const std::wstring& wide);
std::string UTF8ToAscii(const std::string& utf8);
std::string AsciiToUTF8(const std::string& ascii);

}  // namespace convert

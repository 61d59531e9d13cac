// Credential scrambler: the stored form of the database credentials in the main
// configuration file. Obfuscation against reading at a glance, not encryption.
//
// Stored form of a plain text P: EncodeNumberList(ScrambleText(P)).
// Plain form of a stored text S: ScrambleText(DecodeNumberList(S)).
#ifndef IMGSYNC_ENVIRONMENT_SCRAMBLER_H_
#define IMGSYNC_ENVIRONMENT_SCRAMBLER_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace imgsync::environment {

// Raised by DecodeNumberList on a group that is no decimal integer.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decimal text of value, left-padded with '0' to width; a longer text is not
// cut.
[[nodiscard]] std::string PadNumber(int width, std::int64_t value);

[[nodiscard]] inline std::string IfThenStr(bool flag, std::string_view a, std::string_view b) {
  return std::string(flag ? a : b);
}

// Each byte as three decimal digits followed by ','. "abc" -> "097,098,099,".
[[nodiscard]] std::string EncodeNumberList(std::string_view text);

// Reverses EncodeNumberList: reads groups of three characters, skipping the
// character after each group whatever it is; a missing final separator is fine
// and values above 255 keep their low eight bits. Throws ConversionError on a
// group that is no decimal integer.
[[nodiscard]] std::string DecodeNumberList(std::string_view list);

// XOR of each text byte with the key byte at its position (the key repeats). A
// byte equal to its key byte is left unchanged rather than becoming NUL, so
// applying XorText twice gives back any text without NUL bytes. key must not be
// empty.
[[nodiscard]] std::string XorText(std::string_view text, std::string_view key);

// XorText with the built-in key; its own inverse.
[[nodiscard]] std::string ScrambleText(std::string_view text);

}  // namespace imgsync::environment

#endif  // IMGSYNC_ENVIRONMENT_SCRAMBLER_H_

#include "environment/scrambler.h"

#include <charconv>

namespace imgsync::environment {
namespace {

// Every stored credential, the built-in defaults included, depends on this
// value: changing it makes existing configuration files unreadable.
constexpr std::string_view kScrambleKey = "KvaRtsNebUl";
static_assert(kScrambleKey.size() == 11);

bool IsTrimmable(char c) { return static_cast<unsigned char>(c) <= 32; }

bool IsBlankText(std::string_view s) {
  for (char c : s) {
    if (!IsTrimmable(c)) return false;
  }
  return true;
}

// A decimal integer as the number-list reader accepts it: optional sign, then
// digits.
bool ParseGroup(std::string_view group, long long* value) {
  std::string_view digits = group;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return false;
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *value = negative ? -v : v;
  return true;
}

}  // namespace

std::string PadNumber(int width, std::int64_t value) {
  std::string digits = std::to_string(value);
  if (width > static_cast<int>(digits.size())) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return digits;
}

std::string EncodeNumberList(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 4);
  for (char c : text) {
    out += PadNumber(3, static_cast<unsigned char>(c));
    out += ',';
  }
  return out;
}

std::string DecodeNumberList(std::string_view list) {
  std::string out;
  // Room for every group at once: the result may be a password, and a buffer left behind
  // by growing could not be wiped by the caller.
  out.reserve((list.size() + 3) / 4);
  std::string_view rest = list;
  while (!IsBlankText(rest)) {
    std::string_view group = rest.substr(0, 3);
    long long value = 0;
    if (!ParseGroup(group, &value)) {
      throw ConversionError("'" + std::string(group) + "' is not a valid integer value");
    }
    out += static_cast<char>(static_cast<unsigned char>(value & 0xFF));
    rest = rest.size() < 5 ? std::string_view() : rest.substr(4);
  }
  return out;
}

std::string XorText(std::string_view text, std::string_view key) {
  if (key.empty()) throw std::invalid_argument("XorText: empty key");
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const char x = static_cast<char>(out[i] ^ key[i % key.size()]);
    if (x != 0) out[i] = x;
  }
  return out;
}

std::string ScrambleText(std::string_view text) { return XorText(text, kScrambleKey); }

}  // namespace imgsync::environment

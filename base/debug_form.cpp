#include "base/debug_form.h"

#include <cmath>
#include <cstdlib>

namespace vexil {

std::string float_debug_text(double value, bool is_f32) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // fmt's "{}" gives the shortest digits that read back exactly; re-lay them out so that the
  // exponent form is used only below 1e-4 or from 1e16 up, and a plain number always has a point.
  std::string shortest =
      is_f32 ? fmt::format("{}", static_cast<float>(value)) : fmt::format("{}", value);
  std::string sign;
  std::string_view s(shortest);
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  std::string digits;
  int exponent = 0;  // value = 0.digits * 10^exponent, after the loop below
  int point = -1;
  size_t i = 0;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.')
      point = static_cast<int>(digits.size());
    else
      digits.push_back(s[i]);
  }
  if (point < 0) point = static_cast<int>(digits.size());
  if (i < s.size()) exponent = std::atoi(std::string(s.substr(i + 1)).c_str());
  // Strip leading zeros (moving the point) and trailing zeros.
  size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') {
    ++lead;
    --point;
  }
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return sign + "0.0";
  int sci_exp = point + exponent - 1;  // exponent of the first digit
  if (sci_exp < -4 || sci_exp >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(sci_exp);
  }
  int int_digits = sci_exp + 1;
  std::string out = sign;
  if (int_digits <= 0) {
    out += "0." + std::string(static_cast<size_t>(-int_digits), '0') + digits;
  } else if (static_cast<size_t>(int_digits) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(int_digits) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(int_digits)) + "." +
           digits.substr(static_cast<size_t>(int_digits));
  }
  return out;
}

void debug_fmt(DebugOut& out, std::string_view value) {
  out.put('"');
  for (char c : value) {
    switch (c) {
      case '"': out.write("\\\""); break;
      case '\\': out.write("\\\\"); break;
      case '\n': out.write("\\n"); break;
      case '\r': out.write("\\r"); break;
      case '\t': out.write("\\t"); break;
      default: out.put(c);
    }
  }
  out.put('"');
}

void debug_fmt(DebugOut& out, char value) {
  out.put('\'');
  if (value == '\'' || value == '\\') out.put('\\');
  out.put(value);
  out.put('\'');
}

}  // namespace vexil

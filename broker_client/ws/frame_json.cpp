#include "broker_client/ws/frame_json.hpp"

#include <cstdint>
#include <cstdio>

#include "foundation/number_format.hpp"

namespace tarvelo::broker {
namespace {

// Masks to 16 bits and writes a lowercase four-digit escape; the buffer fits its six characters
// plus the terminator.
void append_u16(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
  out += buf;
}

// Decodes UTF-8; malformed bytes are written as their own \u00XX escape.
void write_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) append_u16(out, c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // The lead byte sets the sequence length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives
    // 4; a stray continuation byte or 0xF8 and above gives 0.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    // Reached on a bad lead byte, a non-continuation byte, or a sequence cut off by the string's
    // end; only the lead byte is escaped, and the following bytes are judged on their own.
    if (!ok) {
      append_u16(out, c);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u16(out, 0xD800 + (cp >> 10));
      append_u16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u16(out, cp);
    }
    i += static_cast<size_t>(len);
  }
  out.push_back('"');
}

template <typename J>
void write(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no inf/nan; Python's writer gives these tokens, keep them readable.
      if (d != d) out += "NaN";
      else if (d == 1.0 / 0.0) out += "Infinity";
      else if (d == -1.0 / 0.0) out += "-Infinity";
      else out += shortest_double(d);
      break;
    }
    case nlohmann::json::value_t::string: write_string(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key());
        out += ": ";
        write(out, it.value());
      }
      out.push_back('}');
      break;
    }
    // Values with no JSON text form are written as null.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::string dump_frame(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(128);
  write(out, value);
  return out;
}

// Plain json keeps object keys sorted, so keys come out sorted here, while the ordered overload
// keeps insertion order.
std::string dump_frame(const nlohmann::json& value) {
  std::string out;
  out.reserve(128);
  write(out, value);
  return out;
}

// The keys always appear in the order name, msg, request_id, and request_id is written as given,
// so a null id appears as null.
std::string dump_envelope(const std::string& name, const nlohmann::ordered_json& msg,
                          const nlohmann::ordered_json& request_id) {
  std::string out;
  out.reserve(192);
  out += "{\"name\": ";
  write_string(out, name);
  out += ", \"msg\": ";
  write(out, msg);
  out += ", \"request_id\": ";
  write(out, request_id);
  out.push_back('}');
  return out;
}

}  // namespace tarvelo::broker

#include "http/server/form.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "http/server/media_type.hpp"
#include "http/server/multipart.hpp"
#include "http/wire/text.hpp"

namespace vantrel::http {
namespace {

// The bytes of `word` equal to `byte`, each marked by its high bit. The
// lowest mark is always exact; a mark above a true one may be false.
constexpr std::uint64_t bytesEqual(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}

// Resolves "+" and "%XX"; gives nothing for a "%" without two hexadecimal
// digits after it.
std::optional<std::string> unescapeComponent(std::string_view text) {
  std::string out;
  bool valid = true;
  out.resize_and_overwrite(text.size(), [&](char* start, std::size_t) {
    char* to = start;
    const char* in = text.data();
    const char* const end = in + text.size();
    // One escape: false when it is not "%XX".
    auto unescapeAt = [&]() {
      if (*in == '+') {
        *to++ = ' ';
        ++in;
        return true;
      }
      const int hi = end - in > 2 ? hexValue(in[1]) : -1;
      const int lo = end - in > 2 ? hexValue(in[2]) : -1;
      if ((hi | lo) < 0) return false;
      *to++ = static_cast<char>(hi * 16 + lo);
      in += 3;
      return true;
    };
    if constexpr (std::endian::native == std::endian::little) {
      // Eight bytes at a time: copied whole, of which the bytes before the
      // first escape are kept. The output never runs ahead of the input, so
      // the eight bytes always fit.
      while (end - in >= 8) {
        std::uint64_t word;
        std::memcpy(&word, in, sizeof word);
        std::memcpy(to, &word, sizeof word);
        const std::uint64_t escapes = bytesEqual(word, '%') | bytesEqual(word, '+');
        if (escapes == 0) {
          in += 8;
          to += 8;
          continue;
        }
        const auto plain = static_cast<std::size_t>(std::countr_zero(escapes) / 8);
        in += plain;
        to += plain;
        if (!unescapeAt()) {
          valid = false;
          return std::size_t{0};
        }
      }
    }
    while (in != end) {
      if (*in != '%' && *in != '+') {
        *to++ = *in++;
      } else if (!unescapeAt()) {
        valid = false;
        return std::size_t{0};
      }
    }
    return static_cast<std::size_t>(to - start);
  });
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace

void parseQueryString(std::string_view text, Values& out) {
  const std::size_t first = out.size();
  while (!text.empty()) {
    if (out.size() - first == kMaxQueryPairs) {
      // Too many pairs to be a real query: give nothing rather than spend
      // memory out of all proportion to the text.
      out.resize(first);
      return;
    }
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

    const std::size_t eq = piece.find('=');
    auto name = unescapeComponent(piece.substr(0, eq));
    if (!name) continue;
    auto value =
        unescapeComponent(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
}

Values parseQueryString(std::string_view text) {
  Values out;
  parseQueryString(text, out);
  return out;
}

FormValues FormValues::parse(std::string_view method, std::string_view contentType,
                             std::string_view body, std::string_view rawQuery) {
  FormValues form;
  const std::string mediaType = mediaTypeOf(contentType);
  if (method == "POST" && mediaType == "application/x-www-form-urlencoded" &&
      body.size() <= kMaxFormBodyBytes) {
    parseQueryString(body, form.body_);
  }
  parseQueryString(rawQuery, form.url_);
  if (mediaType == "multipart/form-data") {
    if (const auto parsed = parseMediaType(contentType)) {
      if (const auto boundary = parsed->parameter("boundary")) {
        if (auto fields = parseMultipartFields(body, *boundary))
          form.multipart_ = std::move(*fields);
      }
    }
  }
  return form;
}

std::string_view FormValues::value(std::string_view name) const {
  for (const Values* values : {&body_, &url_, &multipart_}) {
    for (const auto& [key, value] : *values) {
      if (key == name) return value;
    }
  }
  return {};
}

bool FormValues::has(std::string_view name) const {
  for (const Values* values : {&body_, &url_, &multipart_}) {
    for (const auto& entry : *values) {
      if (entry.first == name) return true;
    }
  }
  return false;
}

}  // namespace vantrel::http

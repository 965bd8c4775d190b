/*
 * Turns the text of a compact JSON Web Token into decoded parts and typed claims, and reports
 * failures as errors with a kind. ParseUnverified drives the work: it splits the text at its dots,
 * decodes header and claims through DecodeSegment and ParseJsonObject, hands the claims to the
 * caller's reader, and checks the algorithm name last. Readers are built from ReadStringClaim and
 * ReadRegisteredClaims, which stop at the first claim of the wrong type. The signature is passed
 * on still encoded, for the caller to decode and verify.
 */
#include "tokens/jwt.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "common/json_type.hpp"

namespace tokens {

using common::Error;

namespace {

// Being listed only lets a token parse; a caller that verifies must narrow the choice itself, as
// HashFor does with three of these names.
constexpr std::array<std::string_view, 14> kKnownAlgorithms = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                               "RS512", "PS256", "PS384", "PS512", "ES256",
                                                               "ES384", "ES512", "EdDSA", "none"};

// The characters '+', '/' and '=' give -1, so standard base64 and padded input are refused by
// DecodeSegment.
int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

using common::JsonTypeName;

Error TypeMismatch(const nlohmann::json& v, const char* claim, const char* want) {
  return Error::New(
      fmt::format("json: cannot unmarshal {} into claim \"{}\" of type {}", JsonTypeName(v), claim, want));
}

common::Result<nlohmann::json> ParseJsonObject(const std::string& text) {
  nlohmann::json v;
  // The JSON library reports bad input by throwing; the exception becomes an Error here, so
  // callers handle one kind of failure.
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(Error::New(e.what()));
  }
  if (!v.is_object()) {
    return common::Fail(Error::New(fmt::format("json: cannot unmarshal {} into an object", JsonTypeName(v))));
  }
  return v;
}

Error ReadDate(const nlohmann::json& claims, const char* name, std::optional<NumericDate>& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_number()) return TypeMismatch(*it, name, "NumericDate");
  // Fractions round down, also below zero: 1.9 becomes 1 and -0.5 becomes -1.
  const double seconds = std::floor(it->get<double>());
  // As a double the largest int64 rounds up to 2^63, which an int64 cannot hold. The comparison
  // below must therefore be >=, so that 2^63 itself is clamped instead of reaching the cast, where
  // it would be undefined behaviour.
  constexpr double kMax = static_cast<double>(std::numeric_limits<NumericDate>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<NumericDate>::min());
  out = seconds >= kMax   ? std::numeric_limits<NumericDate>::max()
        : seconds <= kMin ? std::numeric_limits<NumericDate>::min()
                          : static_cast<NumericDate>(seconds);
  return {};
}

}  // namespace

// The cause goes into the text and is also kept as an Error of its own. A bad header gives, for
// example, "token is malformed: could not base64 decode header: illegal base64 data at input byte
// 3".
Error TokenError(const common::ErrorKind& kind, std::string_view detail, const Error& cause) {
  std::string message(kind.name);
  if (!detail.empty()) message += fmt::format(": {}", detail);
  if (cause) message += fmt::format(": {}", cause.Message());
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error::Make(&kind, std::move(message), std::move(causes));
}

common::Result<std::string> DecodeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const int v = Base64UrlValue(segment[i]);
    if (v < 0) return common::Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i)));
    // At most 6 bits are pending before this shift, so the 12 that matter fit easily and older
    // bits may fall off the top. "TQ" has the values 19 and 16: acc is 1232 with 12 bits, 1232 >>
    // 4 gives 77 ('M'), and the 4 bits left over are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A single character left over cannot encode a byte.
  if (segment.size() % 4 == 1) {
    return common::Fail(Error::New(fmt::format("illegal base64 data at input byte {}", segment.size() - 1)));
  }
  return out;
}

common::Result<ParsedToken> ParseUnverified(std::string_view token, const ClaimsReader& read_claims) {
  const auto first = token.find('.');
  // Without the test for npos, first + 1 would wrap to 0 and the search would start again at the
  // beginning.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. Empty segments pass this test; an empty header or claims
  // segment fails later as JSON, while an empty signature is left to the caller.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return common::Fail(TokenError(kTokenMalformed, "token contains an invalid number of segments"));
  }
  ParsedToken parsed;
  parsed.signing_input = token.substr(0, second);
  parsed.signature = token.substr(second + 1);

  auto header_bytes = DecodeSegment(token.substr(0, first));
  if (!header_bytes)
    return common::Fail(TokenError(kTokenMalformed, "could not base64 decode header", header_bytes.error()));
  auto header = ParseJsonObject(*header_bytes);
  if (!header) return common::Fail(TokenError(kTokenMalformed, "could not JSON decode header", header.error()));

  auto claim_bytes = DecodeSegment(token.substr(first + 1, second - first - 1));
  if (!claim_bytes)
    return common::Fail(TokenError(kTokenMalformed, "could not base64 decode claim", claim_bytes.error()));
  auto claims = ParseJsonObject(*claim_bytes);
  if (!claims) return common::Fail(TokenError(kTokenMalformed, "could not JSON decode claim", claims.error()));
  // The reader runs before the algorithm is checked, so whatever it fills may hold data even when
  // this function then fails. Callers must use it only on success.
  if (auto e = read_claims(*claims)) return common::Fail(TokenError(kTokenMalformed, "could not JSON decode claim", e));

  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return common::Fail(TokenError(kTokenUnverifiable, "signing method (alg) is unspecified"));
  }
  parsed.alg = alg->get<std::string>();
  bool known = false;
  for (auto a : kKnownAlgorithms) known = known || a == parsed.alg;
  if (!known) return common::Fail(TokenError(kTokenUnverifiable, "signing method (alg) is unavailable"));
  return parsed;
}

Error ReadStringClaim(const nlohmann::json& claims, const char* name, std::string& out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeMismatch(*it, name, "string");
  out = it->get<std::string>();
  return {};
}

Error ReadRegisteredClaims(const nlohmann::json& claims, RegisteredClaims& out) {
  if (auto e = ReadStringClaim(claims, "iss", out.Issuer)) return e;
  if (auto e = ReadStringClaim(claims, "sub", out.Subject)) return e;
  if (auto e = ReadStringClaim(claims, "jti", out.ID)) return e;
  // A single string becomes a list of one. In an array, an element that is no string ends the read
  // with the earlier elements already stored.
  if (auto it = claims.find("aud"); it != claims.end() && !it->is_null()) {
    if (it->is_string()) {
      out.Audience = {it->get<std::string>()};
    } else if (it->is_array()) {
      out.Audience.clear();
      for (const auto& a : *it) {
        if (!a.is_string()) return TypeMismatch(a, "aud", "string");
        out.Audience.push_back(a.get<std::string>());
      }
    } else {
      return TypeMismatch(*it, "aud", "string or array of strings");
    }
  }
  if (auto e = ReadDate(claims, "exp", out.ExpiresAt)) return e;
  if (auto e = ReadDate(claims, "nbf", out.NotBefore)) return e;
  if (auto e = ReadDate(claims, "iat", out.IssuedAt)) return e;
  return {};
}

}  // namespace tokens

// Feeds arbitrary text to every token reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokens/access_token.hpp"
#include "tokens/platform_token.hpp"
#include "tokens/registration_token.hpp"
#include "tokens/signer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused afterwards, because generating a 2048-bit RSA key for each
  // input would take far longer than the parsing under test.
  static const auto validator = [] {
    auto key = tokens::GenerateRsaKey(2048);
    return *tokens::NewPlatformTokenValidatorFromPem(tokens::PublicKeyPem(key.get()), tokens::AgentGroupId("g"));
  }();
  // Built with an explicit length, so zero bytes inside the input stay part of the text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)tokens::RegistrationTokenValidator().Validate(tokens::RegistrationToken(text));
  (void)tokens::ExtractClaims(tokens::AccessToken(text));
  (void)validator.Validate(text);
  (void)tokens::NewPlatformTokenValidatorFromPem(text);
  return 0;
}

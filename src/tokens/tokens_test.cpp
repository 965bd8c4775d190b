/*
 * Exercises the three kinds of token end to end, with tokens built by the signer. Registration and
 * access tokens get a meaningless signature, because their claims are read without verifying it.
 * Platform tokens are signed with real RSA keys held by the PlatformToken fixture, and go through
 * algorithm, signature, time, required-claim and group checks. Most tests run a table of cases,
 * using SCOPED_TRACE to name the failing one, and compare error texts, so a reworded message
 * breaks them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tokens/access_token.hpp"
#include "tokens/platform_token.hpp"
#include "tokens/registration_token.hpp"
#include "tokens/signer.hpp"

namespace tokens {
namespace {

using nlohmann::json;

// Builds a token with three well-formed segments whatever the header and claims contain, so a case
// can break one segment and leave the others intact.
std::string Unsigned(const std::string& header, const std::string& claims, const std::string& sig = "sig") {
  return Base64UrlEncode(header) + "." + Base64UrlEncode(claims) + "." + Base64UrlEncode(sig);
}

// ---- registration tokens ----

TEST(RegistrationToken, Validate) {
  // This header is 27 bytes, which encode to exactly 36 characters. In the "padded header" case
  // the added '=' therefore sits at offset 36, the position its error names.
  const std::string rs = R"({"alg":"RS256","typ":"JWT"})";
  struct Case {
    const char* name;
    std::string token;
    std::string want_error;  // empty: valid
  } cases[] = {
      {"meaningless signature", Unsigned(rs, R"({"url":"https://reg.example/v1"})"), ""},
      {"alg none", Unsigned(R"({"alg":"none"})", R"({"url":"http://reg.example"})"), ""},
      {"expired", Unsigned(rs, R"({"url":"https://reg.example","exp":1000})"), ""},
      {"upper-case scheme", Unsigned(rs, R"({"url":"HTTPS://reg.example"})"), ""},
      {"ftp scheme", Unsigned(rs, R"({"url":"ftp://reg.example"})"),
       "registration registrationToken has an invalid URL scheme: ftp"},
      {"no scheme", Unsigned(rs, R"({"url":"//reg.example/x"})"),
       "registration registrationToken has an invalid URL scheme: "},
      {"no host", Unsigned(rs, R"({"url":"https:///path"})"), "registration registrationToken has an invalid URL host"},
      {"no url", Unsigned(rs, R"({"sub":"x"})"), "registration registrationToken has no URL"},
      {"two segments", Base64UrlEncode(rs) + "." + Base64UrlEncode(R"({"url":"ftp://x"})"),
       "failed to parse registration registrationToken: token is malformed: token contains an invalid number of "
       "segments"},
      {"four segments", "a.b.c.d",
       "failed to parse registration registrationToken: token is malformed: token contains an invalid number of "
       "segments"},
      {"padded header", Base64UrlEncode(rs) + "=." + Base64UrlEncode(R"({"url":"https://x"})") + ".c2ln",
       "failed to parse registration registrationToken: token is malformed: could not base64 decode header: illegal "
       "base64 data at input byte 36"},
      {"header not JSON", Unsigned("not json", R"({"url":"https://x"})"),
       "failed to parse registration registrationToken: token is malformed: could not JSON decode header: "},
      {"claims not base64", Base64UrlEncode(rs) + ".*.c2ln",
       "failed to parse registration registrationToken: token is malformed: could not base64 decode claim: illegal "
       "base64 data at input byte 0"},
      {"url of wrong type", Unsigned(rs, R"({"url":5})"),
       "failed to parse registration registrationToken: token is malformed: could not JSON decode claim: json: cannot "
       "unmarshal number into claim \"url\" of type string"},
      {"exp of wrong type", Unsigned(rs, R"({"url":"https://x","exp":"soon"})"),
       "failed to parse registration registrationToken: token is malformed: could not JSON decode claim: json: cannot "
       "unmarshal string into claim \"exp\" of type NumericDate"},
      {"alg missing", Unsigned(R"({"typ":"JWT"})", R"({"url":"https://x"})"),
       "failed to parse registration registrationToken: token is unverifiable: signing method (alg) is unspecified"},
      {"alg unknown", Unsigned(R"({"alg":"XS256"})", R"({"url":"https://x"})"),
       "failed to parse registration registrationToken: token is unverifiable: signing method (alg) is unavailable"},
      {"invalid url", Unsigned(rs, R"({"url":"https://bad host/"})"),
       "registration registrationToken has an invalid URL: "},
  };
  // The "alg none" and "expired" cases must pass: this validator reads the token but judges
  // neither its signature nor its times. Rejections come from the token's form, its claim types or
  // its URL.
  RegistrationTokenValidator v;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = v.Validate(RegistrationToken(c.token));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->OriginalToken.value, c.token);
      EXPECT_FALSE(r->Url.empty());
    } else {
      ASSERT_FALSE(r.has_value());
      // Causes from the JSON and URL parsers are ours to word; the prefix is fixed.
      EXPECT_EQ(r.error().Message().substr(0, c.want_error.size()), c.want_error);
    }
  }
}

// Covers the looser claim forms: an audience given as an array, a fractional expiry and a null
// "nbf", which must read as absent instead of failing.
TEST(RegistrationToken, ClaimsAreRead) {
  const std::string token = Unsigned(
      R"({"alg":"RS256"})",
      R"({"url":"https://reg.example/r","iss":"platform","aud":["a","b"],"exp":1700000000.9,"nbf":null,"jti":"j"})");
  auto r = RegistrationTokenValidator().Validate(RegistrationToken(token));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Url, "https://reg.example/r");
  EXPECT_EQ(r->GetIssuer(), "platform");
  EXPECT_EQ(r->GetAudience(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->GetExpirationTime(), 1700000000);  // fraction truncated
  EXPECT_FALSE(r->GetNotBefore().has_value());
  EXPECT_EQ(r->ID, "j");
}

// ---- access tokens ----

TEST(AccessToken, ExtractClaims) {
  // Here "aud" is a single string, which must come out as a list of one, the same shape an array
  // gives.
  auto good = ExtractClaims(AccessToken(Unsigned(
      R"({"alg":"RS256"})",
      R"({"agentInstance":{"id":"a-1","name":"edge"},"agentGroup":{"id":"g-1","name":"dc1"},"aud":"agents"})")));
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->AgentInstance.Id.value, "a-1");
  EXPECT_EQ(good->AgentInstance.Name, "edge");
  EXPECT_EQ(good->AgentGroup.Id.value, "g-1");
  EXPECT_EQ(good->AgentGroup.Name, "dc1");
  EXPECT_EQ(good->Audience, std::vector<std::string>{"agents"});

  auto bad = ExtractClaims(AccessToken("nope"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "failed to parse access token: token is malformed: token contains an invalid number of segments");
  EXPECT_TRUE(bad.error().Is(kTokenMalformed));

  // A string where an object is expected counts as a malformed token. Only the error kind is
  // checked, not the wording.
  auto wrong_type = ExtractClaims(AccessToken(Unsigned(R"({"alg":"RS256"})", R"({"agentGroup":"g"})")));
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_TRUE(wrong_type.error().Is(kTokenMalformed));
}

// ---- platform tokens ----

class PlatformToken : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since generating 2048-bit RSA keys is slow. Tests share both
  // keys, so none may change them. other_key_ signs tokens that validators built from key_ must
  // refuse.
  static void SetUpTestSuite() {
    key_ = GenerateRsaKey(2048);
    other_key_ = GenerateRsaKey(2048);
  }
  static inline std::shared_ptr<EVP_PKEY> key_, other_key_;

  // Returns a new object on each call, so a test can change or blank claims without affecting
  // others. There is no "exp" or "nbf"; tests that need them add them.
  static json Claims() {
    return {{"agentGroupId", "g1"},        {"connectorName", "http-client"},
            {"connectorVersion", "1.2.3"}, {"organizationId", "org"},
            {"workspaceId", "ws"},         {"workflowId", "wf"},
            {"executionId", "ex"}};
  }
  // Signs with key_ unless another key is passed. For a name outside the RS and PS families,
  // SignToken ignores the key and puts fixed bytes in place of a signature.
  static std::string Sign(const json& claims, std::string_view alg = "RS256", EVP_PKEY* key = nullptr) {
    return *SignToken(alg, claims.dump(), key ? key : key_.get());
  }
  // Each call builds a new validator from the PEM, with nothing remembered. A test about
  // remembered tokens has to keep one validator for its whole run.
  static PlatformTokenValidator Validator(std::optional<AgentGroupId> group = {}) {
    return *NewPlatformTokenValidatorFromPem(PublicKeyPem(key_.get()), std::move(group));
  }
};

TEST_F(PlatformToken, AcceptsRsaPkcs1v15WithoutTimeClaims) {
  for (const char* alg : {"RS256", "RS384", "RS512"}) {
    SCOPED_TRACE(alg);
    const std::string token = Sign(Claims(), alg);
    auto r = Validator().Validate(token);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->Token, token);
    EXPECT_EQ(r->Claims.AgentGroupId.value, "g1");
    EXPECT_EQ(r->Claims.OrganizationId, "org");
    EXPECT_EQ(r->Claims.WorkspaceId, "ws");
    EXPECT_EQ(r->Claims.WorkflowId, "wf");
    EXPECT_EQ(r->Claims.ExecutionId, "ex");
  }
}

// The PS tokens carry genuine signatures by the accepted key and the rest carry placeholder bytes,
// yet all must give the same message. That shows the algorithm name alone decides, before the
// signature matters.
TEST_F(PlatformToken, RefusesEveryOtherAlgorithmBeforeVerifying) {
  const std::string gate =
      "failed to parse platform token: token is unverifiable: error while executing keyfunc: unexpected signing method";
  for (const char* alg : {"PS256", "PS384", "PS512", "HS256", "ES256", "EdDSA", "none"}) {
    SCOPED_TRACE(alg);
    auto r = Validator().Validate(Sign(Claims(), alg));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), gate);
    EXPECT_TRUE(r.error().Is(kTokenUnverifiable));
  }
}

TEST_F(PlatformToken, SignatureFailures) {
  const std::string good = Sign(Claims());
  std::string tampered = good;
  const auto dot = tampered.find('.');
  // Swaps only the middle segment, between the first and second dots. The header and the signature
  // remain those of the good token, so the signature no longer covers the claims.
  tampered.replace(dot + 1, tampered.find('.', dot + 1) - dot - 1,
                   Base64UrlEncode(R"({"agentGroupId":"evil",)"
                                   R"("connectorName":"c",)"
                                   R"("connectorVersion":"1"})"));
  // The "empty signature" token keeps its final dot, so it still has three segments and fails as
  // an invalid signature. "!!" is not base64url, so that token is malformed before any
  // verification.
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"other key", Sign(Claims(), "RS256", other_key_.get()),
       "failed to parse platform token: token signature is invalid: rsa: verification error"},
      {"tampered claims", tampered,
       "failed to parse platform token: token signature is invalid: rsa: verification error"},
      {"signature not base64", good.substr(0, good.rfind('.') + 1) + "!!",
       "failed to parse platform token: token is malformed: could not base64 decode signature: illegal base64 data at "
       "input byte 0"},
      {"empty signature", good.substr(0, good.rfind('.') + 1),
       "failed to parse platform token: token signature is invalid: rsa: verification error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Validator().Validate(c.token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(PlatformToken, TimeClaimsWithoutLeeway) {
  // A fixed clock makes the boundaries exact. A token is valid while nbf <= now < exp: at t, an
  // nbf of t passes but an exp of t is already expired. When both fail, both reasons are listed,
  // expiry first.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::int64_t t = 1'700'000'000;
  struct Case {
    const char* name;
    std::optional<std::int64_t> exp, nbf;
    std::string want;
  } cases[] = {
      {"exp one second ahead", t + 1, {}, ""},
      {"exp now", t, {}, "failed to parse platform token: token has invalid claims: token is expired"},
      {"exp one second ago", t - 1, {}, "failed to parse platform token: token has invalid claims: token is expired"},
      {"nbf now", {}, t, ""},
      {"nbf ahead", {}, t + 1, "failed to parse platform token: token has invalid claims: token is not valid yet"},
      {"both", t - 1, t + 1,
       "failed to parse platform token: token has invalid claims: token is expired, token is not valid yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json claims = Claims();
    if (c.exp) claims["exp"] = *c.exp;
    if (c.nbf) claims["nbf"] = *c.nbf;
    auto r = Validator().ValidateAt(Sign(claims), now);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_TRUE(r.error().Is(kTokenInvalidClaims));
    }
  }
  // The same error must match the general kTokenInvalidClaims, as in the loop, and the specific
  // kTokenExpired, so callers can test for either.
  json expired = Claims();
  expired["exp"] = t - 1;
  EXPECT_TRUE(Validator().ValidateAt(Sign(expired), now).error().Is(kTokenExpired));
}

TEST_F(PlatformToken, AnAcceptedTokenIsRememberedByItsWholeTextAndOnlyWhileInTime) {
  const std::int64_t t = 1'700'000'000;
  const auto at = [](std::int64_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  json claims = Claims();
  // With these claims the token is valid from t - 10 up to and including t + 9.
  claims["exp"] = t + 10;
  claims["nbf"] = t - 10;
  const std::string token = Sign(claims);
  // One validator serves the whole test, and later steps depend on what earlier ones left in its
  // memory.
  const auto v = Validator();
  EXPECT_FALSE(v.RecallAt(token, at(t)).has_value());
  ASSERT_TRUE(v.ValidateAt(token, at(t)).has_value());
  EXPECT_EQ(v.RememberedCount(), 1u);
  auto recalled = v.RecallAt(token, at(t + 1));
  ASSERT_TRUE(recalled.has_value());
  EXPECT_EQ(recalled->Claims.ExecutionId, "ex");
  // Validating the same text again must return the same result without adding a second entry.
  auto again = v.ValidateAt(token, at(t + 1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Token, token);
  EXPECT_EQ(again->Claims.ExecutionId, "ex");
  EXPECT_EQ(v.RememberedCount(), 1u);

  // Its signature under other claims is verified, and refused.
  std::string other = Sign(Claims());
  // Joins the header and claims of one token to the signature of the remembered one. If lookup
  // went by signature alone, RecallAt would find it.
  other = other.substr(0, other.rfind('.')) + token.substr(token.rfind('.'));
  EXPECT_FALSE(v.RecallAt(other, at(t)).has_value());
  auto forged = v.ValidateAt(other, at(t));
  ASSERT_FALSE(forged.has_value());
  EXPECT_TRUE(forged.error().Is(kTokenSignatureInvalid));

  // Out of its time it is refused with the reason a fresh check gives, and forgotten.
  for (const auto& [when, reason] : {std::pair{t + 10, &kTokenExpired}, std::pair{t - 11, &kTokenNotValidYet}}) {
    // The two times lie just outside the window: t + 10 equals exp, and t - 11 is one second
    // before nbf. Recall yields nothing, while ValidateAt must still give the precise reason.
    EXPECT_FALSE(v.RecallAt(token, at(when)).has_value());
    auto late = v.ValidateAt(token, at(when));
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().Is(*reason)) << late.error();
    EXPECT_EQ(v.RememberedCount(), 0u);
    // Remembers the token again, so the next turn starts from a filled memory and the loop below
    // starts with one entry.
    ASSERT_TRUE(v.ValidateAt(token, at(t)).has_value());
  }

  // Bounded: the oldest are forgotten together when the limit is reached.
  for (std::size_t i = 0; i < PlatformTokenValidator::kRemembered + 1; ++i) {
    // RS256 signing is deterministic, so equal claims would give equal text and a single entry. A
    // different "jti" makes each token distinct.
    json c = Claims();
    c["jti"] = std::to_string(i);
    ASSERT_TRUE(v.ValidateAt(Sign(c), at(t)).has_value());
  }
  // Starting from one entry, 127 new tokens fill the memory to 128. The next clears it and is
  // stored alone, and the last of the 129 makes two.
  EXPECT_EQ(v.RememberedCount(), 2u);
}

// The tokens are properly signed, so only the blank claims can fail them. With two blank,
// agentGroupId is reported first. These messages stand alone, without the "failed to parse
// platform token" prefix.
TEST_F(PlatformToken, RequiredClaimsInOrder) {
  struct Case {
    std::vector<const char*> cleared;
    std::string want;
  } cases[] = {
      {{"agentGroupId", "connectorName"}, "agentGroupId is empty"},
      {{"connectorName"}, "connectorName is empty"},
      {{"connectorVersion"}, "connectorVersion is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    json claims = Claims();
    for (const char* name : c.cleared) claims[name] = "";
    auto r = Validator().Validate(Sign(claims));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Both tokens carry valid signatures, so the bound group alone makes the difference. The last
// check shows that the refused token passes an unbound validator.
TEST_F(PlatformToken, BoundToTheAgentsOwnGroup) {
  json other = Claims();
  other["agentGroupId"] = "someone-else";
  EXPECT_TRUE(Validator(AgentGroupId("g1")).Validate(Sign(Claims())).has_value());
  auto r = Validator(AgentGroupId("g1")).Validate(Sign(other));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "agentGroupId does not match this agent's group");
  // Without a bound group only presence is required.
  EXPECT_TRUE(Validator().Validate(Sign(other)).has_value());
}

TEST_F(PlatformToken, PublicKeyForms) {
  auto ec = GenerateEcKey();
  struct Case {
    const char* name;
    std::string pem;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"SubjectPublicKeyInfo", PublicKeyPem(key_.get()), ""},
      {"PKCS#1", RsaPublicKeyPkcs1Pem(key_.get()), ""},
      {"X.509 certificate", SelfSignedCertificatePem(key_.get()), ""},
      {"label not checked",
       [] {
         std::string pem = PublicKeyPem(key_.get());
         // Renames the label in both the BEGIN and END lines, which must agree for the PEM to be
         // readable. The replacement has the same ten characters' length and does not contain the
         // searched text, so the search moves on and ends.
         for (auto pos = pem.find("PUBLIC KEY"); pos != std::string::npos; pos = pem.find("PUBLIC KEY", pos))
           pem.replace(pos, 10, "SOMETHING!");
         return pem;
       }(),
       ""},
      {"EC key", PublicKeyPem(ec.get()), "failed to parse public key: key is not a valid RSA public key"},
      {"EC certificate", SelfSignedCertificatePem(ec.get()),
       "failed to parse public key: key is not a valid RSA public key"},
      {"no PEM", "not a key", "failed to parse public key: invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key"},
      {"garbage in PEM", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "failed to parse public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = NewPlatformTokenValidatorFromPem(c.pem);
    if (c.want_error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error();
      // Parsing alone would not prove that the right key was read, so each accepted form must also
      // verify a token signed by key_.
      EXPECT_TRUE(v->Validate(Sign(Claims())).has_value());
    } else {
      ASSERT_FALSE(v.has_value());
      // Compares a prefix only, because the "garbage in PEM" case does not fix the cause that
      // follows it.
      EXPECT_EQ(v.error().Message().substr(0, c.want_error.size()), c.want_error);
    }
  }
}

// The hyphen already in the connector name stays, and only the dots of the version are replaced.
// The names build on each other: version, then name and version, then the group id at the end.
TEST(PlatformTokenClaims, ConnectorNames) {
  PlatformTokenClaims c;
  c.ConnectorName = "http-client";
  c.ConnectorVersion = "1.2.3";
  c.AgentGroupId = AgentGroupId("g1");
  EXPECT_EQ(c.UrlSafeConnectorVersion(), "1-2-3");
  EXPECT_EQ(c.ConnectorVersionedName(), "http-client-1-2-3");
  EXPECT_EQ(c.ConnectorServiceName(), "http-client-1-2-3-g1");
}

}  // namespace
}  // namespace tokens

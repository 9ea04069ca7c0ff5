// SigV4 signing: AWS's published example signatures, and the encoding rules that the
// differential test against botocore (tests/python/test_sigv4.py) explores more widely.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "s3/sigv4.hpp"

namespace nimbrook_core::s3 {
namespace {

const Credentials kDocS3Credentials{"AKIAIOSFODNN7EXAMPLE",
                                    "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};

std::string hex(const std::array<unsigned char, 32>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

struct DocExample {
  const char* name;
  const char* method;
  const char* path;
  std::vector<QueryParam> query;
  std::vector<Header> headers;  // before the x-amz-* signing headers
  std::string payload;
  const char* signature;
};

// The S3 examples of AWS's "Signature Calculations for the Authorization Header" page: bucket
// examplebucket, region us-east-1, 20130524T000000Z.
TEST(SigV4, ReproducesTheS3DocumentationExamples) {
  const std::vector<DocExample> cases = {
      {"GET Object",
       "GET",
       "/test.txt",
       {},
       {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}},
       "",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object",
       "PUT",
       "/test%24file.text",
       {},
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket Lifecycle",
       "GET",
       "/",
       {{"lifecycle", ""}},
       {{"Host", "examplebucket.s3.amazonaws.com"}},
       "",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET Bucket (List Objects)",
       "GET",
       "/",
       {{"max-keys", "2"}, {"prefix", "J"}},
       {{"Host", "examplebucket.s3.amazonaws.com"}},
       "",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const DocExample& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Header> headers = c.headers;
    const Signature sig = sign_s3(c.method, c.path, c.query, headers, sha256_hex(c.payload),
                                  kDocS3Credentials, "us-east-1", "20130524T000000Z");
    EXPECT_EQ(sig.signature, c.signature);
    EXPECT_EQ(headers.back().name, "Authorization");
    EXPECT_EQ(headers.back().value, sig.authorization);
    EXPECT_TRUE(sig.authorization.starts_with(
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
        "SignedHeaders="));
    EXPECT_TRUE(sig.authorization.ends_with(std::string(", Signature=") + c.signature));
  }
}

TEST(SigV4, GetObjectExampleCanonicalRequest) {
  std::vector<Header> headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                 {"Range", "bytes=0-9"}};
  const Signature sig = sign_s3("GET", "/test.txt", {}, headers, kEmptySha256, kDocS3Credentials,
                                "us-east-1", "20130524T000000Z");
  EXPECT_EQ(sig.canonical_request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

// The general SigV4 examples (IAM ListUsers; the derived signing key) exercise sign() for
// another service, with a header set that S3 signing would not add.
TEST(SigV4, ReproducesTheGeneralDocumentationExamples) {
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  EXPECT_EQ(hex(signing_key(creds.secret_access_key, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

  const std::vector<QueryParam> query = {{"Action", "ListUsers"}, {"Version", "2010-05-08"}};
  const std::vector<Header> headers = {
      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
      {"Host", "iam.amazonaws.com"},
      {"X-Amz-Date", "20150830T123600Z"}};
  const Signature sig = sign(SigningInput{"GET", "/", query, headers, kEmptySha256}, creds,
                             "us-east-1", "iam", "20150830T123600Z");
  EXPECT_EQ(sig.signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(sig.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, UriEncodeKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string_view text;
    bool keep_slash;
    std::string_view expected;
  };
  const Case cases[] = {
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"a b+c=d&e", false, "a%20b%2Bc%3Dd%26e"},
      {"dir/sub/file", true, "dir/sub/file"},
      {"dir/sub/file", false, "dir%2Fsub%2Ffile"},
      {"//lead/../x/", true, "//lead/../x/"},
      {"caf\xC3\xA9 \xE2\x82\xAC", true, "caf%C3%A9%20%E2%82%AC"},
      {"%2F*!'()", true, "%252F%2A%21%27%28%29"},
      {std::string_view("\x00\x7F\xFF", 3), true, "%00%7F%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uri_encode(c.text, c.keep_slash), c.expected);
  }
}

TEST(SigV4, CanonicalQuerySortsEncodedPairs) {
  struct Case {
    const char* name;
    std::vector<QueryParam> query;
    std::string_view expected;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"by name", {{"b", "1"}, {"a", "2"}}, "a=2&b=1"},
      {"repeated name by value", {{"k", "z"}, {"k", "a"}}, "k=a&k=z"},
      {"empty value keeps '='", {{"acl", ""}}, "acl="},
      // Sorting happens on the encoded text: "%20" sorts before "A".
      {"encoded order", {{"A", "1"}, {" ", "2"}, {"a+b", "c d"}}, "%20=2&A=1&a%2Bb=c%20d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_query(c.query), c.expected);
  }
}

TEST(SigV4, CanonicalHeadersAreLowerCasedTrimmedSortedAndFolded) {
  const std::vector<Header> headers = {{"Host", "h"},
                                       {"X-Multi", "  a   b\t c  "},
                                       {"x-dup", "one"},
                                       {"Content-Type", "t"},
                                       {"X-Dup", "two"}};
  const Signature sig = sign(SigningInput{"PUT", "/k", {}, headers, "UNSIGNED-PAYLOAD"},
                             kDocS3Credentials, "eu-west-1", "s3", "20240101T000000Z");
  EXPECT_EQ(sig.canonical_request,
            "PUT\n/k\n\ncontent-type:t\nhost:h\nx-dup:one,two\nx-multi:a b c\n\n"
            "content-type;host;x-dup;x-multi\nUNSIGNED-PAYLOAD");
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
  Credentials creds = kDocS3Credentials;
  creds.session_token = "FQoGZXIvYXdzEJr//////////token";
  std::vector<Header> headers = {{"Host", "b.s3.amazonaws.com"}};
  const Signature sig =
      sign_s3("HEAD", "/k", {}, headers, kEmptySha256, creds, "us-east-1", "20240101T000000Z");
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[3].name, "x-amz-security-token");
  EXPECT_EQ(headers[3].value, *creds.session_token);
  EXPECT_NE(sig.canonical_request.find("\nx-amz-security-token:FQoGZXIvYXdzEJr//////////token\n"),
            std::string::npos);
  EXPECT_NE(sig.authorization.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                                   "x-amz-security-token,"),
            std::string::npos);
}

TEST(SigV4, AmzDateIsUtc) {
  using namespace std::chrono;
  EXPECT_EQ(amz_date(system_clock::time_point(seconds(1369353600))), "20130524T000000Z");
  EXPECT_EQ(amz_date(system_clock::time_point(seconds(951868799))), "20000229T235959Z");
}

}  // namespace
}  // namespace nimbrook_core::s3
